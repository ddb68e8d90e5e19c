/*
 * Decides from text and font whether a line looks like a heading or a caption. The text tests rest
 * on the regular expressions below; the style tests take a paragraph's first or last line and
 * compare the two styles with set_above.
 */
#include "stages/heading_rules.hpp"

#include "stages/merge_paragraph/feats/feature_extractor.hpp"
#include "stages/patterns.hpp"

namespace quenda::stages {
namespace {

// is_numbered_heading relies on the group numbers: 1 is the leading number, 2 its last further
// level, 4 the closing full stop. "2.1 Built" gives "2", ".1" and an empty group 4.
const LazyRegex NUMBERED_HEADING_REGEX{
    "NUMBERED_HEADING_REGEX", R"re(^(?:(\d{1,3})(\.\d{1,2}){0,3}|[A-Z](\.\d{1,2}){1,3})(\.?)\s+\p{Lu})re"};
const LazyRegex CAPTION_START_REGEX{"CAPTION_START_REGEX",
                                    R"re(^(?:Figure|Fig\.|Table|TABLE|Tab\.)\s{1,3}[\dIVX]{1,3}[:.])re"};
const LazyRegex CLAUSE_OR_SENTENCE_END_REGEX{"CLAUSE_OR_SENTENCE_END_REGEX", R"re([.,;:]\s*$)re"};

// A line without its own size or boldness takes the paragraph's.
LineStyle style_of(const TextLine& line, const Paragraph& paragraph) {
    return {line.font_size.value_or(paragraph.font_size), line.bold.value_or(paragraph.bold)};
}

}  // namespace

bool is_numbered_heading(std::string_view text) {
    const auto match = NUMBERED_HEADING_REGEX->captures(text);
    if (!match) {
        return false;
    }
    // "1. Text": a single number with a full stop is the form of a list item.
    const bool one_level = match->matched(1) && !match->matched(2);
    // "1. Introduction" stops here, while "2.1. Scope" passes because group 2 matched.
    if (one_level && match->get(4).value_or("").size() == 1) {
        return false;
    }
    return merge::count_words(text) <= 10 && !CLAUSE_OR_SENTENCE_END_REGEX->is_match(text);
}

bool starts_caption(std::string_view text) {
    return CAPTION_START_REGEX->is_match(text);
}

LineStyle first_line_style(const Paragraph& paragraph) {
    return paragraph.lines.empty() ? LineStyle{paragraph.font_size, paragraph.bold}
                                   : style_of(paragraph.lines.front(), paragraph);
}

LineStyle last_line_style(const Paragraph& paragraph) {
    return paragraph.lines.empty() ? LineStyle{paragraph.font_size, paragraph.bold}
                                   : style_of(paragraph.lines.back(), paragraph);
}

bool set_above(const LineStyle& a, const LineStyle& b) {
    // A size of zero or less means unknown, and then even bold text is not set above.
    if (a.size <= 0.0F || b.size <= 0.0F) {
        return false;
    }
    // Bold wins only at about equal size: bold 9.6 beats regular 10, bold 10 does not beat regular
    // 12.
    return a.size > b.size + 0.5F || (a.bold && !b.bold && a.size >= b.size - 0.5F);
}

}  // namespace quenda::stages
