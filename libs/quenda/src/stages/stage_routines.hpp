// Position tests, box ordering and the CJK character class shared by the later stages.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <common/text.hpp>

#include "quenda/paragraph.hpp"

namespace quenda::stages {

// The top edge of the first box over the page height: below 0.15 is a header candidate.
bool is_in_top_band(const ParagraphRef& paragraph);
// ... above 0.9 is a footer candidate.
bool is_in_bottom_band(const ParagraphRef& paragraph);
// A SECTION-TEXT or PATH paragraph whose first box starts below 0.8 of `page_height`.
bool is_low_text_paragraph(const ParagraphRef& paragraph, float page_height);

// A line's box, when the parser gave one.
std::optional<Box> line_box(const TextLine& line);

// The number that opens a listing's line, alone or before its code ("273", "274 \toks@"): two digits or
// more, then the end of the text or a space.
std::optional<long> line_number(std::string_view text);

// Whether box b stands on box a's baseline, to its right, apart from it by more than a character or two:
// another cell of a's row. The parser joins the pieces of one line that stand closer.
bool next_cell(const Box& a, const Box& b);

// The order of sort_by_box_position: y0, then x0, ascending; a box whose y0 or x0 is NaN comes after every
// box that has a number there (NaN ties among themselves keep their order).
bool box_position_before(const Box& a, const Box& b);

// Sorts the (item, box) pairs by box_position_before, keeping the order of equal pairs.
template <class T>
std::pair<std::vector<T>, std::vector<Box>> sort_by_box_position(std::vector<T> items,
                                                                 std::vector<Box> boxes) {
    if (items.size() < 2 || items.size() != boxes.size())
        return {std::move(items), std::move(boxes)};
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return box_position_before(boxes[a], boxes[b]); });
    std::vector<T> sorted_items;
    std::vector<Box> sorted_boxes;
    sorted_items.reserve(order.size());
    sorted_boxes.reserve(order.size());
    for (std::size_t i : order) {
        sorted_items.push_back(std::move(items[i]));
        sorted_boxes.push_back(boxes[i]);
    }
    return {std::move(sorted_items), std::move(sorted_boxes)};
}

// "[\u4E00-\u9FFF\u3400-\u4DBF\uF900-\uFAFF]", compiled once.
const common::text::Regex& cjk_char_regex();

}  // namespace quenda::stages
