#include "stages/sanitize_text/text_rules.hpp"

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

}  // namespace

std::string normalize_line_text(std::string_view text) {
    return quenda::normalize_line_text(text);
}

std::vector<ParagraphRef> remove_gibberish(const std::vector<ParagraphRef>& paragraphs) {
    std::vector<ParagraphRef> kept;
    for (const auto& paragraph : paragraphs) {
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
        if (cleaned.size() >= 2 || font.empty() || math_font || cjk || clause_end) {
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
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        bool candidate = i + 1 == paragraphs.size();
        if (!candidate) {
            auto here = first_line_box(paragraphs[i]);
            auto next = first_line_box(paragraphs[i + 1]);
            candidate = here && next && (*here)[3] > (*next)[1];
        }
        if (candidate && is_page_descriptor(paragraph_text(paragraphs[i]))) {
            continue;
        }
        kept.push_back(paragraphs[i]);
    }
    return kept;
}

}  // namespace quenda::stages
