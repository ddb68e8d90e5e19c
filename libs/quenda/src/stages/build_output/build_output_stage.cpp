/*
 * Turns the pipeline's paragraphs into the document tree stored in the context. The stage makes
 * two passes: the first rebuilds the text of paragraphs that have lines and writes it back into
 * them, the second converts each paragraph to one node in the same order. The order matters,
 * because a node copies the text as it stands when the node is made.
 */
#include "stages/stage_routines.hpp"
#include "stages/stages.hpp"

namespace quenda::stages {
namespace {

// A CJK line joins the text before it without a space (only the appended line is tested), save when it is
// the next cell of a row ("#1" beside "将著者姓名转为大写").
std::string join_lines(const std::vector<TextLine>& lines) {
    // Needs at least one line; run() calls this only for paragraphs that have some.
    std::string text = lines.front().text;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!cjk_char_regex().is_match(lines[i].text)) {
            text += ' ';
        } else {
            const auto before = line_box(lines[i - 1]);
            const auto box = line_box(lines[i]);
            // Without both boxes the cell test cannot be made, and the CJK line is joined with no
            // space.
            if (before && box && next_cell(*before, *box))
                text += ' ';
        }
        text += lines[i].text;
    }
    return text;
}

TreeNode node_of(const Paragraph& p) {
    TreeNode node;
    const auto& pos = p.positions;
    // The display rectangle is the first box only, while positions below keeps them all, so a
    // paragraph with two boxes is displayed at the first.
    if (!pos.bboxes.empty()) {
        const Box& b = pos.bboxes.front();
        node.display = DisplayInfo{b[0], b[1], b[2], b[3], pos.page_width, pos.page_height};
    } else {
        node.display = DisplayInfo{0, 0, 0, 0, pos.page_width, pos.page_height};
    }
    node.positions.page_no = pos.page_nos;
    node.positions.bbox.reserve(pos.bboxes.size());
    for (const Box& b : pos.bboxes)
        node.positions.bbox.push_back({b[0], b[1], b[2], b[3]});
    node.positions.page_height = pos.page_height;
    node.positions.page_width = pos.page_width;
    // Page 0 stands for a paragraph with no page numbers.
    node.page_no = pos.page_nos.empty() ? 0 : pos.page_nos.front();
    node.text = p.text.value_or("");
    node.base64 = p.base64;
    node.type = std::string(ParagraphType_name(p.type));
    node.stage = "unknown";
    return node;
}

class BuildOutputStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "build_output"; }

    tl::expected<void, StageError> run(PipelineContext& context) const override {
        for (const auto& paragraph : context.paragraphs) {
            auto p = paragraph.write();
            // A paragraph without lines keeps the text it already has; if it has none, node_of
            // writes an empty string.
            if (!p->lines.empty())
                p->text = join_lines(p->lines);
        }
        DocTree tree;
        tree.tree.reserve(context.paragraphs.size());
        for (const auto& paragraph : context.paragraphs)
            tree.tree.push_back(node_of(*paragraph.read()));
        context.doc_tree = std::move(tree);
        return {};
    }
};

}  // namespace

std::unique_ptr<PipelineStage> make_build_output_stage() {
    return std::make_unique<BuildOutputStage>();
}

}  // namespace quenda::stages
