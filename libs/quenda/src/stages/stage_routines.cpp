/*
 * Small geometry and text tests on paragraphs, lines and boxes. Boxes are ordered left, top,
 * right, bottom with y growing downwards. A paragraph is judged by the top edge of its first box,
 * and one without a box counts as standing at 0.
 */
#include "stages/stage_routines.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <common/log.hpp>

namespace quenda::stages {
namespace {

float first_top(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    return p->positions.bboxes.empty() ? 0.0f : p->positions.bboxes.front()[1];
}

// Orders numbers before NaN; strict weak on the extended set, which plain `<` is not.
int compare_key(float a, float b) {
    const bool na = std::isnan(a);
    const bool nb = std::isnan(b);
    if (na || nb)
        return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Callers get nullopt for a missing or short box, so the four reads below stay in range.
std::optional<Box> line_box(const TextLine& line) {
    if (!line.bbox || line.bbox->size() < 4)
        return std::nullopt;
    const auto& b = *line.bbox;
    return Box{b[0], b[1], b[2], b[3]};
}

// Reads two to nine digits that end the text or stand before a space: "12 foo" gives 12, "5 x" and
// "12a" give nullopt. Nine digits fit a 32-bit long; a tenth fails the space test.
std::optional<long> line_number(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 9 &&
           std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
        ++digits;
    }
    if (digits < 2 || (digits < text.size() && text[digits] != ' ')) {
        return std::nullopt;
    }
    long number = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        number = 10 * number + (text[i] - '0');
    }
    return number;
}

// Whether b follows a to the right on the same row; the order of arguments matters. For boxes 10
// high, the middles must be less than 3.5 apart and the gap wider than 5.
bool next_cell(const Box& a, const Box& b) {
    const float height = std::max(a[3] - a[1], b[3] - b[1]);
    const float middle_a = 0.5f * (a[1] + a[3]);
    const float middle_b = 0.5f * (b[1] + b[3]);
    return height > 0.0f && std::fabs(middle_a - middle_b) < 0.35f * height && b[0] - a[2] > 0.5f * height;
}

// On a page 800 high this means a top edge above 120; a paragraph without a box passes.
bool is_in_top_band(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    const float top = p->positions.bboxes.empty() ? 0.0f : p->positions.bboxes.front()[1];
    return top / p->positions.page_height < 0.15f;
}

bool is_in_bottom_band(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    const float top = p->positions.bboxes.empty() ? 0.0f : p->positions.bboxes.front()[1];
    return top / p->positions.page_height > 0.9f;
}

bool is_low_text_paragraph(const ParagraphRef& paragraph, float page_height) {
    // This read handle ends with the statement, before first_top takes its own.
    const ParagraphType type = paragraph.read()->type;
    if (type != ParagraphType::SectionText && type != ParagraphType::Path)
        return false;
    return first_top(paragraph) > 0.8f * page_height;
}

// Top edge first, then left edge, compared exactly without tolerance. NaN sorts last, which keeps
// this usable as a sort order.
bool box_position_before(const Box& a, const Box& b) {
    const int by_y = compare_key(a[1], b[1]);
    if (by_y != 0)
        return by_y < 0;
    return compare_key(a[0], b[0]) < 0;
}

// Compiled once, on the first call; a failure aborts, so callers need no error check.
const common::text::Regex& cjk_char_regex() {
    static const common::text::Regex regex = [] {
        auto compiled = common::text::Regex::compile("[\\u4E00-\\u9FFF\\u3400-\\u4DBF\\uF900-\\uFAFF]");
        if (!compiled) {
            common::log::error("quenda::stages", "CJK pattern does not compile: {}",
                               compiled.error().to_string());
            std::abort();
        }
        return *compiled;
    }();
    return regex;
}

}  // namespace quenda::stages
