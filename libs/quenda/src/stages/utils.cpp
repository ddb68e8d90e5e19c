/*
 * Decides whether a paragraph may continue over a page break, flags page numbers, and gathers
 * trimmed lines and page sizes. The first two rest on compute_paragraph_features, and
 * check_cross_page_candidate is the one function here that changes a paragraph.
 */
#include "stages/utils.hpp"

#include "common/text.hpp"
#include "stages/merge_paragraph/feature_extractor.hpp"
#include "stages/patterns.hpp"

namespace quenda::stages {

bool check_cross_page_candidate(const ParagraphRef& paragraph, int mode) {
    const auto features = compute_paragraph_features(paragraph);
    const std::string text = paragraph_text(paragraph);
    // Must run before the type test, which then refuses the new Caption. The text alone decides,
    // so a Table can be retyped too.
    if (CAPTION_REGEX->is_match(text)) {
        paragraph.write()->type = ParagraphType::Caption;
    }
    float rotation = 0;
    {
        auto p = paragraph.read();
        if (p->type != ParagraphType::SectionText) {
            return false;
        }
        // A rotation on the first line wins over the paragraph's own.
        rotation = !p->lines.empty() && p->lines.front().rotation ? *p->lines.front().rotation : p->rotation;
    }
    if (rotation != 0.0f || features.is_footnote_like) {
        return false;
    }
    if (mode != 2) {
        return true;
    }
    // Bytes, not characters: four ideographs are 12 bytes and pass.
    return !paragraph_is_bold(paragraph) || text.size() >= 10;
}

void page_number_flags(std::span<const ParagraphRef> paragraphs, const std::optional<Box>& reference,
                       std::vector<std::uint8_t>& out) {
    for (const auto& p : paragraphs) {
        const auto f = compute_paragraph_features(p, reference);
        // Appends, so entries already in `out` stay.
        out.push_back(f.is_page_number || f.is_page_number_loose ? 1 : 0);
    }
}

std::vector<std::string> trimmed_line_texts(std::span<const TextLine> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines) {
        out.emplace_back(common::text::trim(l.text));
    }
    return out;
}

std::map<std::int32_t, std::pair<float, float>> page_sizes_from_tree(const std::vector<TreeNode>& nodes) {
    std::map<std::int32_t, std::pair<float, float>> sizes;
    for (const auto& n : nodes) {
        sizes[n.page_no] = {n.display.page_width, n.display.page_height};
    }
    return sizes;
}

}  // namespace quenda::stages
