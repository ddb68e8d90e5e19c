/*
 * Computes the merge stage's features of a single paragraph and of a pair, and cuts the context's
 * paragraphs into page groups. compute_pair_features works on two finished records and reads only
 * their boxes.
 */
#include "stages/merge_paragraph/feature_extractor.hpp"

#include "quenda/text_rules.hpp"
#include "stages/patterns.hpp"

namespace quenda::stages {

ParagraphFeatures compute_paragraph_features(const ParagraphRef& paragraph,
                                             const std::optional<Box>& /*reference*/) {
    ParagraphFeatures f;
    const std::string text = paragraph_text(paragraph);
    {
        auto p = paragraph.read();
        // Without a box, bbox stays all zeros, and compute_pair_features then treats it as a real
        // box at the origin.
        if (!p->positions.bboxes.empty()) {
            f.bbox = p->positions.bboxes.front();
        }
        f.rotation =
            !p->lines.empty() && p->lines.front().rotation ? *p->lines.front().rotation : p->rotation;
        f.para_type = static_cast<std::uint8_t>(p->type);
    }
    const auto serial = analyze_serial_number(text, {});
    f.serial_number = serial.serial;
    f.serial_number_end = static_cast<std::uint64_t>(serial.end_offset);
    // Counts characters as next_char steps through them, not bytes. The page-number flags below
    // need this count.
    for (std::size_t pos = 0; pos < text.size(); ++f.char_count) {
        (void)common::text::next_char(text, pos);  // only the count matters
    }
    // Needs serial_number set above: a text with a serial number is never taken for a footnote.
    f.is_footnote_like =
        FOOTNOTE_REGEX->is_match(text) && !PERCENT_START_REGEX->is_match(text) && !f.serial_number;
    f.is_page_number = PAGE_NUMBER_REGEX->is_match(text) && f.char_count < 5;
    f.is_page_number_loose = PAGE_NUMBER_SEARCH_REGEX->is_match(text) && f.char_count < 5;
    return f;
}

// The order of the arguments matters, as the second box must start at or right of the first one's
// right edge. With the first spanning 100 to 110 in height, a second whose top is 110.4 still
// shares its line, while one at 110.5 does not.
FeatureMap compute_pair_features(const ParagraphFeatures& first, const ParagraphFeatures& second) {
    const auto& a = first.bbox;
    const auto& b = second.bbox;
    const bool side_by_side = b[0] >= a[2];
    const bool overlap = (a[1] >= b[1] && a[1] < b[3] + 0.5f) || (b[1] >= a[1] && b[1] < a[3] + 0.5f);
    FeatureMap map;
    map["is_same_line"] = side_by_side && overlap;
    return map;
}

std::vector<std::vector<ParagraphRef>> group_paragraphs_by_page(const PipelineContext& context) {
    std::vector<std::vector<ParagraphRef>> groups(1);
    std::int32_t index = 0;
    for (const auto& paragraph : context.paragraphs) {
        std::int32_t page = 0;
        {
            auto p = paragraph.read();
            page = p->positions.page_nos.empty() ? 0 : p->positions.page_nos.front();
        }
        // The index is not set to the page number, so first pages 0, 0, 2, 2, 2 give groups of 2,
        // 1 and 2 paragraphs. A first paragraph on page 1 leaves the first group empty.
        if (page != index) {
            groups.emplace_back();
            ++index;
        }
        groups.back().push_back(paragraph);
    }
    return groups;
}

}  // namespace quenda::stages
