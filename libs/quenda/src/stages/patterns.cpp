/*
 * Compiles each fixed pattern the first time it is asked for, and lists all of them for callers
 * that need to walk the set. The first use of a pattern goes through get(), which compiles behind
 * a once_flag; later calls return the stored regex. Building the list compiles nothing, since it
 * holds only addresses.
 */
#include "stages/patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quenda::stages {

const common::text::Regex& LazyRegex::get() const {
    // Threads that arrive during the first compile wait here until it ends, so each of them finds
    // regex_ filled. Nothing writes it afterwards.
    std::call_once(once_, [this] {
        auto compiled = common::text::Regex::compile(text_);
        if (!compiled) {
            // A fixed pattern that does not compile is a programming error.
            std::fprintf(stderr, "pattern %.*s does not compile: %s\n", static_cast<int>(name_.size()),
                         name_.data(), compiled.error().to_string().c_str());
            // Ending the process here means the dereference below is never reached with an empty
            // regex_.
            std::abort();
        }
        regex_.emplace(std::move(*compiled));
    });
    return *regex_;
}

// The list is kept by hand, so a pattern added to the header must be added here too, at the same
// place in the order. The pointers stay valid because the patterns have static storage.
const std::vector<const LazyRegex*>& all_patterns() {
    static const std::vector<const LazyRegex*> all = {
        &BULLET_START_REGEX,
        &BRACKET_LEAD_REGEX,
        &FOOTNOTE_REGEX,
        &PERCENT_START_REGEX,
        &MATH_SYMBOL_REGEX,
        &CAPTION_REGEX,
        &URL_CHARS_REGEX,
        &CJK_REGEX,
        &CJK_PUNCT_REGEX,
        &SENTENCE_END_REGEX,
        &AUTHOR_NAME_REGEX,
        &TOC_LEADER_REGEX,
        &OPEN_BRACKET_REGEX,
        &CLOSE_BRACKET_REGEX,
        &LEADER_RUN_REGEX,
        &TEXT_UNIT_REGEX,
        &SERIAL_PERCENT_REGEX,
        &OPEN_END_REGEX,
        &PAGE_NUMBER_REGEX,
        &PAGE_NUMBER_SEARCH_REGEX,
        &SERIAL_PERCENT_STRICT_REGEX,
        &SERIAL_SEPARATOR_REGEX,
        &NOISE_SYMBOL_REGEX,
        &CLAUSE_END_REGEX,
        &SENTENCE_PUNCT_REGEX,
        &PAGE_DIGITS_REGEX,
        &LEADING_OPEN_PAREN_REGEX,
        &CLOSE_PAREN_REGEX,
        &CONTROL_MARK_REGEX,
        &CN_NUMERAL_HEAD_REGEX,
        &ARTICLE_HEAD_REGEX,
        &ARTICLE_DIGITS_REGEX,
        &DIGIT_RUN_REGEX,
        &CN_NUMERAL_CHAR_REGEX,
        &CN_NUMERAL_RUN_REGEX,
        &ASCII_DIGIT_RUN_REGEX,
        &LEADING_ZEROS_REGEX,
        &TRAILING_NUMBER_REGEX,
        &SECOND_NUMBER_REGEX,
        &LEADING_DIGITS_REGEX,
        &CJK_DIGIT_RUN_REGEX,
        &CJK_RUN_REGEX,
        &LONG_NUMBER_TAIL_REGEX,
        &NOTE_MARK_REGEX,
        &GROUPED_NUMBER_REGEX,
        &CN_NUMERAL_SPAN_REGEX,
        &NON_SERIAL_WORD_REGEX,
    };
    return all;
}

}  // namespace quenda::stages
