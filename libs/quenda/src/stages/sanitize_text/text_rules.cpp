#include "stages/sanitize_text/text_rules.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "quenda/text_rules.hpp"
#include "stages/patterns.hpp"

namespace quenda::stages {
namespace {

// The font's base name: the part after the last "+" (empty when the name ends with "+").
std::string_view base_font_name(std::string_view font) {
    const auto plus = font.rfind('+');
    return plus == std::string_view::npos ? font : font.substr(plus + 1);
}

// The first line's box, when the paragraph has a line and that line has a box.
std::optional<std::vector<float>> first_line_box(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    if (p->lines.empty() || !p->lines.front().bbox || p->lines.front().bbox->size() < 4) {
        return std::nullopt;
    }
    return p->lines.front().bbox;
}

bool is_page_descriptor(std::string_view text) {
    auto whole = PAGE_NUMBER_REGEX->find(text);
    if (!whole || text.size() - whole->size() >= 3) {
        return false;
    }
    if (SENTENCE_PUNCT_REGEX->is_match(text)) {
        return false;
    }
    auto digits = PAGE_DIGITS_REGEX->find(text);
    return digits && digits->size() < 5;
}

// The page a paragraph stands on and its first box.
struct Placed {
    std::int32_t page = 0;
    Box box{};
};

Placed placed(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    return {p->positions.page_nos.empty() ? 0 : p->positions.page_nos.front(),
            p->positions.bboxes.empty() ? Box{} : p->positions.bboxes.front()};
}

// The run of paragraphs around i that stand on its page (the parser gives a page's paragraphs together).
std::pair<std::size_t, std::size_t> page_run(std::size_t i, const std::vector<Placed>& all) {
    std::size_t from = i;
    while (from > 0 && all[from - 1].page == all[i].page) {
        --from;
    }
    std::size_t to = i + 1;
    while (to < all.size() && all[to].page == all[i].page) {
        ++to;
    }
    return {from, to};
}

// Whether the paragraph stands in its page's top or bottom margin band: no other text of the page lies wholly
// above it, or none wholly below it. A cell of a table row has rows above or below it.
bool in_margin_band(std::size_t i, const std::vector<Placed>& all) {
    bool above = false;
    bool below = false;
    const auto [from, to] = page_run(i, all);
    for (std::size_t k = from; k < to; ++k) {
        if (k == i) {
            continue;
        }
        above = above || all[k].box[3] <= all[i].box[1];
        below = below || all[k].box[1] >= all[i].box[3];
    }
    return !above || !below;
}

// The number a page descriptor shows: its first run of digits, full-width ones folded; none past 9999.
std::optional<std::int32_t> shown_number(std::string_view text) {
    const std::string folded = to_half_width(text);
    const auto digits = PAGE_DIGITS_REGEX->find(folded);
    if (!digits) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (const char c : std::string_view(folded).substr(digits->start, digits->size())) {
        if (c < '0' || c > '9' || value > 999) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Whether the line of this paragraph holds another paragraph of its page beside it: a cell of a table row.
bool shares_its_line(std::size_t i, const std::vector<Placed>& all) {
    const Box& a = all[i].box;
    const auto [from, to] = page_run(i, all);
    for (std::size_t k = from; k < to; ++k) {
        const Box& b = all[k].box;
        if (k == i || (b[0] < a[2] && a[0] < b[2])) {
            continue;
        }
        const float overlap = std::fmin(a[3], b[3]) - std::fmax(a[1], b[1]);
        if (overlap > 0.5F * std::fmin(a[3] - a[1], b[3] - b[1])) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string normalize_line_text(std::string_view text) {
    return quenda::normalize_line_text(text);
}

std::vector<ParagraphRef> remove_gibberish(const std::vector<ParagraphRef>& paragraphs) {
    std::vector<ParagraphRef> kept;
    std::vector<Placed> all;
    all.reserve(paragraphs.size());
    for (const auto& paragraph : paragraphs) {
        all.push_back(placed(paragraph));
    }
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const ParagraphRef& paragraph = paragraphs[i];
        const std::string text = paragraph_text(paragraph);
        const std::string cleaned(
            common::text::trim(NOISE_SYMBOL_REGEX->replace_all(common::text::trim(text), "")));
        std::string font;
        {
            auto p = paragraph.read();
            font = p->font_name;
        }
        const bool math_font = !font.empty() && is_math_font(base_font_name(font));
        const bool cjk = CJK_REGEX->is_match(text);
        const bool clause_end = CLAUSE_END_REGEX->is_match(text);
        // A single letter or digit beside other text on its line is a table cell, not noise.
        const bool cell = cleaned.size() == 1 && std::isalnum(static_cast<unsigned char>(cleaned[0])) != 0 &&
                          shares_its_line(i, all);
        if (cleaned.size() >= 2 || font.empty() || math_font || cjk || clause_end || cell) {
            kept.push_back(paragraph);
        }
    }
    return kept;
}

std::vector<ParagraphRef> delete_page_desc(const std::vector<ParagraphRef>& paragraphs) {
    std::vector<ParagraphRef> kept;
    if (paragraphs.empty()) {
        return kept;
    }
    std::vector<Placed> all;
    all.reserve(paragraphs.size());
    for (const auto& paragraph : paragraphs) {
        all.push_back(placed(paragraph));
    }
    // Page descriptors at a page or column end that stand in a margin band, with the number they show.
    struct Found {
        std::size_t index;
        std::int32_t page;
        std::int32_t number;
    };
    std::vector<Found> found;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        bool candidate = i + 1 == paragraphs.size();
        if (!candidate) {
            auto here = first_line_box(paragraphs[i]);
            auto next = first_line_box(paragraphs[i + 1]);
            candidate = here && next && (*here)[3] > (*next)[1];
        }
        if (!candidate) {
            continue;
        }
        const std::string text = paragraph_text(paragraphs[i]);
        if (!is_page_descriptor(text) || !in_margin_band(i, all)) {
            continue;
        }
        if (const auto number = shown_number(text)) {
            found.push_back({i, all[i].page, *number});
        }
    }
    // A page number runs with the pages: another page shows the number shifted by as many pages.
    std::vector<bool> dropped(paragraphs.size(), false);
    for (const auto& f : found) {
        for (const auto& g : found) {
            if (g.page != f.page && g.number - f.number == g.page - f.page) {
                dropped[f.index] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (!dropped[i]) {
            kept.push_back(paragraphs[i]);
        }
    }
    return kept;
}

}  // namespace quenda::stages
