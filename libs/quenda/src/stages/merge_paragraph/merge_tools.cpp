/*
 * Runs paragraph merging, whole or one helper at a time, and renders the outcome as text with one
 * record per line. Paragraphs come in by value and move into a fresh pipeline context where the
 * callee needs one, while the box cut takes its input as JSON instead. A failure comes back as a
 * string in the error side of the result, and text built up to that point is dropped. No state is
 * kept between calls.
 */
#include "quenda/merge_tools.hpp"

#include "common/json.hpp"
#include "quenda/pipeline.hpp"
#include "stages/merge_paragraph/feats/block_splice.hpp"
#include "stages/merge_paragraph/feats/feature_extractor.hpp"
#include "stages/merge_paragraph/feats/visual_block.hpp"
#include "stages/merge_paragraph/feats/xy_cut.hpp"
#include "stages/merge_paragraph/merge.hpp"
#include "stages/stages.hpp"

namespace quenda::merge_tools {

namespace merge = stages::merge;

// Writes five tab-separated fields per paragraph: pages, type name, block number, box count and
// text. The text comes last, so a reader can split on the first four tabs and take the rest whole.
// Pages 2 and 3 give the field "2,3"; a paragraph without pages gives an empty field.
std::string paragraph_lines(const std::vector<ParagraphRef>& paragraphs) {
    std::string out;
    for (const auto& p : paragraphs) {
        const auto para = p.read();
        std::string pages;
        for (std::size_t k = 0; k < para->positions.page_nos.size(); ++k) {
            pages += (k == 0 ? "" : ",") + std::to_string(para->positions.page_nos[k]);
        }
        out += pages + "\t" + std::string(ParagraphType_name(para->type)) + "\t" +
               std::to_string(para->block_no) + "\t" + std::to_string(para->positions.bboxes.size()) + "\t";
        out += paragraph_text(p) + "\n";
    }
    return out;
}

tl::expected<std::string, std::string> merge_lines(std::vector<ParagraphRef> paragraphs) {
    PipelineContext context;
    context.paragraphs = std::move(paragraphs);
    // The stage edits the context and returns only success or an error, so the merged list is read
    // back from context.paragraphs.
    if (auto ran = stages::make_merge_paragraph_stage()->run(context); !ran) {
        return tl::unexpected(ran.error().to_string());
    }
    return paragraph_lines(context.paragraphs);
}

tl::expected<std::string, std::string> splice_lines(std::vector<ParagraphRef> paragraphs, bool cross_page) {
    return paragraph_lines(merge::splice_blocks(paragraphs, cross_page));
}

tl::expected<std::string, std::string> block_lines(std::vector<ParagraphRef> paragraphs) {
    PipelineContext context;
    context.paragraphs = std::move(paragraphs);
    // The default configuration is used, so the thresholds and blocks printed below do not reflect
    // any settings made elsewhere.
    const merge::MergeConfig config;
    std::string out;
    const auto pages = merge::group_paragraphs_by_page(context);
    for (std::size_t g = 0; g < pages.size(); ++g) {
        const auto page = merge::order_page(config, pages[g]);
        // g counts the groups from zero; it is not the page number.
        out += "group " + std::to_string(g) + " y_thr " + common::json::format_f32(page.y_thr) + "\n";
        for (std::size_t b = 0; b < page.blocks.size(); ++b) {
            out += "block " + std::to_string(b) + ":";
            for (const std::size_t k : page.blocks[b]) {
                out += " " + std::to_string(k);
            }
            out += "\n";
        }
    }
    return out;
}

tl::expected<std::string, std::string> xycut_lines(std::string_view json_text) {
    auto doc = common::json::parse(json_text);
    if (!doc) {
        return tl::unexpected(doc.error().to_string());
    }
    // The tests run left to right and stop at the first failure, so a field is looked up only in
    // an object and read only once it is known to exist.
    if (!doc->is_object() || !doc->contains("y_thr") || !(*doc)["y_thr"].is_number() ||
        !doc->contains("boxes") || !(*doc)["boxes"].is_array()) {
        return tl::unexpected(std::string(R"(expected {"y_thr": number, "boxes": [[x0, y0, x1, y1], ...]})"));
    }
    std::vector<merge::CutBox> boxes;
    std::vector<std::size_t> indices;
    for (const auto& b : (*doc)["boxes"]) {
        if (!b.is_array() || b.size() != 4) {
            // boxes grows only after a box has passed, so its size is the zero-based index of the
            // box being checked.
            return tl::unexpected("box " + std::to_string(boxes.size()) + " is not four integers");
        }
        merge::CutBox box{};
        for (std::size_t k = 0; k < 4; ++k) {
            // The value is read as 64 bits and tested before it is narrowed, so 2147483648 is
            // refused instead of wrapping to a negative coordinate.
            if (!b[k].is_number_integer() || b[k].get<std::int64_t>() < INT32_MIN ||
                b[k].get<std::int64_t>() > INT32_MAX) {
                return tl::unexpected("box " + std::to_string(boxes.size()) + " is not four 32-bit integers");
            }
            box[k] = static_cast<std::int32_t>(b[k].get<std::int64_t>());
        }
        // The indices start as 0, 1, 2 and so on, which lets the groups name boxes by their
        // position in the input.
        indices.push_back(boxes.size());
        boxes.push_back(box);
    }
    std::vector<std::vector<std::size_t>> groups;
    merge::recursive_xy_cut(boxes, indices, groups, (*doc)["y_thr"].get<float>());
    std::string out;
    // Groups {0, 2} and {1} print as "0 2" and "1" on two lines.
    for (const auto& g : groups) {
        for (std::size_t k = 0; k < g.size(); ++k) {
            out += (k == 0 ? "" : " ") + std::to_string(g[k]);
        }
        out += "\n";
    }
    return out;
}

tl::expected<std::string, std::string> feature_lines(std::vector<ParagraphRef> paragraphs) {
    std::string out;
    std::vector<merge::ParagraphFeatures> features;
    std::vector<Box> boxes;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        // The box is required before any feature is computed, and one paragraph without it fails
        // the entire call.
        if (paragraphs[i].read()->positions.bboxes.empty()) {
            return tl::unexpected("paragraph " + std::to_string(i) + " has no box");
        }
        features.push_back(merge::compute_paragraph_features(paragraphs[i]));
        boxes.push_back(features.back().bbox);
        out += "features " + std::to_string(i) + " " +
               common::json::to_string(merge::features_to_json(features.back())) + "\n";
    }
    // Starting at 1 pairs each paragraph with the one before it: three paragraphs give "pair 0 1"
    // and "pair 1 2", and a single one gives no pair line.
    for (std::size_t i = 1; i < features.size(); ++i) {
        const auto pair = merge::compute_pair_features(features[i - 1], features[i]);
        common::json::Json sorted = common::json::Json::object();
        for (const auto& [key, value] : pair) {
            sorted[key] = value;
        }
        out += "pair " + std::to_string(i - 1) + " " + std::to_string(i) + " " +
               common::json::to_string(sorted) + "\n";
    }
    // front() needs a non-empty list, hence the zero width for no paragraphs. Otherwise the first
    // paragraph's page width serves for all boxes, whichever page they lie on.
    const float width = paragraphs.empty() ? 0.0F : paragraphs.front().read()->positions.page_width;
    out += "columns " + std::to_string(merge::detect_column_count(boxes, width)) + "\n";
    return out;
}

}  // namespace quenda::merge_tools
