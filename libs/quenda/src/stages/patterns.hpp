// The fixed patterns of the text rules, each compiled once on first use and shared by every thread.
// They are written in the dialect of common/text: "\\s" in a pattern is a backslash followed by "s".
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace quenda::stages {

// A fixed pattern compiled on first use. Constant-initialised, so it may be used from any static context.
class LazyRegex {
  public:
    // Only the views are stored, so both arguments must outlive the object; the string literals
    // used below last for the whole program.
    constexpr LazyRegex(std::string_view name, std::string_view text) : name_(name), text_(text) {}
    // A copy would need its own compile state, and std::once_flag cannot be copied. Patterns are
    // passed by reference or pointer.
    LazyRegex(const LazyRegex&) = delete;
    LazyRegex& operator=(const LazyRegex&) = delete;

    const common::text::Regex& get() const;
    // Lets a pattern be used like a pointer to its regex; the first such use pays for the compile.
    const common::text::Regex* operator->() const { return &get(); }
    std::string_view name() const { return name_; }
    std::string_view text() const { return text_; }

  private:
    std::string_view name_;
    std::string_view text_;
    // Both members are mutable because the patterns are const objects and get() still has to fill
    // them on first use.
    mutable std::once_flag once_;
    mutable std::optional<common::text::Regex> regex_;
};

inline const LazyRegex BULLET_START_REGEX{"BULLET_START_REGEX", R"re(^[\[◼●○•·.])re"};
// The closing bracket must be followed directly by punctuation: "[12], see" matches and "[12] see"
// does not. [\S\s] also accepts line breaks.
inline const LazyRegex BRACKET_LEAD_REGEX{"BRACKET_LEAD_REGEX", R"re(^\[[\S\s]+][.,。?？!！])re"};
// The last alternative needs a non-space right after the marks, so "1Department" matches and "1
// Introduction" does not.
inline const LazyRegex FOOTNOTE_REGEX{
    "FOOTNOTE_REGEX",
    R"re(^(Appearing in )?Proceedings of the|^Copyright ©|et al\.$|^\d?https?://(?:[-\w.]|:%[\da-fA-F]{2})+|^[\d∗†‡]+\S)re"};
inline const LazyRegex PERCENT_START_REGEX{"PERCENT_START_REGEX", R"re(^\d+\.?\d+%)re"};
// Matches a single symbol anywhere. The set includes everyday characters such as =, +, < and %, so
// "50%" counts as a match.
inline const LazyRegex MATH_SYMBOL_REGEX{
    "MATH_SYMBOL_REGEX",
    R"re([̊𝜌Θ=∑λ∀∈ˆγ→‖+αβ∇πδε><⇤⇥µ𝜓︁𝜙𝑟𝛾∼√%∗])re"};
// At least one space is required before the number: "Fig. 3" and "Table IV" match, "Fig.3" does
// not.
inline const LazyRegex CAPTION_REGEX{
    "CAPTION_REGEX",
    R"re(^Fig\.\s{1,3}\d{1,2}|^Figure\s{1,3}\d{1,2}|^Tab\.\s{1,3}[\dIVX]{1,3}|^(Table|TABLE)\s{1,3}[\dIVX]{1,3})re"};
inline const LazyRegex URL_CHARS_REGEX{
    "URL_CHARS_REGEX", R"re((?:[a-zA-Z]|[0-9]|[$-_@.&+]|[!*(),]|(?:%[0-9a-fA-F][0-9a-fA-F]))+)re"};
// Kana (3040 to 30FF) and CJK punctuation (3000 to 303F) lie outside these ranges; the punctuation
// block is in the next pattern.
inline const LazyRegex CJK_REGEX{
    "CJK_REGEX",
    R"re([\u2E80-\u2EFF\u2F00-\u2FDF\u31C0-\u31EF\u3200-\u32FF\u3300-\u33FF\u3400-\u4DBF\u4DC0-\u4DFF\u4E00-\u9FBF\uF900-\uFAFF\uFE30-\uFE4F]+)re"};
inline const LazyRegex CJK_PUNCT_REGEX{"CJK_PUNCT_REGEX",
                                       R"re([\u3000-\u303F\uFF00-\uFFEF\s<>()（）、．】\-.]+)re"};
inline const LazyRegex SENTENCE_END_REGEX{"SENTENCE_END_REGEX", R"re([．。!！.]$)re"};
// "Smith, J. K." matches: three to 15 letters, spaces or hyphens, a comma, an initial with its
// full stop, then an optional second initial.
inline const LazyRegex AUTHOR_NAME_REGEX{"AUTHOR_NAME_REGEX", R"re(^[A-Za-z-\s]{3,15},\s?\w\.(\s\w\.?)?)re"};
// Needs five or more leader characters and a number of at most three digits at the end:
// "Intro.....12" matches, four dots or a page 1234 do not.
inline const LazyRegex TOC_LEADER_REGEX{"TOC_LEADER_REGEX", R"re([.·_-]{5,}\s{0,3}\d{1,3}$)re"};
inline const LazyRegex OPEN_BRACKET_REGEX{"OPEN_BRACKET_REGEX", R"re([\[<(（《])re"};
inline const LazyRegex CLOSE_BRACKET_REGEX{"CLOSE_BRACKET_REGEX", R"re([>)）》\]])re"};
inline const LazyRegex LEADER_RUN_REGEX{"LEADER_RUN_REGEX", R"re([.·_-]+)re"};
inline const LazyRegex TEXT_UNIT_REGEX{"TEXT_UNIT_REGEX", R"re(\s*|[.·_-]+|[0-9a-zA-Z]+)re"};
inline const LazyRegex SERIAL_PERCENT_REGEX{
    "SERIAL_PERCENT_REGEX",
    R"re(^√?■?□?☐?□?（?\(?\s*(?:【?(第[一二三四五六七八九十百零\d]+(?:部分|项|条|章|节)|[\(（]?[一二三四五六七八九十百零]+[)）]?|[\(（][一二三四五六七八九十百零]+[)）]|[㈠㈡]|[\(（]?[a-zA-Z\d]+[)）]|[\(（][a-zA-Z\d]+[)）]?|\d[\-\d.、\s]*))[\s>)）、．】^:：]*\\s*[%。])re"};
inline const LazyRegex OPEN_END_REGEX{"OPEN_END_REGEX", R"re(\\s*[,，、]$|[图表]$)re"};
// Anchored at both ends, so the whole string has to be a page number: "- 5 -", "3 / 12" and "1 2
// 3" match.
inline const LazyRegex PAGE_NUMBER_REGEX{
    "PAGE_NUMBER_REGEX",
    R"re(^\s*(?:第[\s\S]+页\s*共?[\s\S]+页|第[\s\S]+页|[—\-]\s*\d+\s*[—\-]|\d+\s*/\s*\d+|\d+\\.|\d+|\d\s\d\s\d)\s*$)re"};
// Without the anchors this finds a number inside longer text. It also lacks the alternative for
// three spaced digits.
inline const LazyRegex PAGE_NUMBER_SEARCH_REGEX{
    "PAGE_NUMBER_SEARCH_REGEX",
    R"re(\s*(?:第[\s\S]+页\s*共?[\s\S]+页|第[\s\S]+页|[—\-]\s*\d+\s*[—\-]|\d+\s*/\s*\d+|\d+\\.|\d+)\s*)re"};
// Bracketed letters or digits are limited to two characters, and a closing bracket without an
// opening one needs a space after it: "a) %" matches, "a)%" and "abc) %" do not.
inline const LazyRegex SERIAL_PERCENT_STRICT_REGEX{
    "SERIAL_PERCENT_STRICT_REGEX",
    R"re(^√?■?□?☐?□?（?\(?\s*(?:【?(第\s?[一二三四五六七八九十百零\d]+\s?(?:部分|项|条|章|节)|[\(（]?[一二三四五六七八九十百零]+[)）]?|[\(（][一二三四五六七八九十百零]+[)）]|[㈠㈡]|[\[(（]?[a-zA-Z\d]{1,2}[)）\]]\s|[\[(（]\s?[a-zA-Z\d]{1,2}\s[)）\]]?|\d[\-\d.、\s]*))[  -]*\s*[%\u3002])re"};
// One separator at a time, from the same characters as CJK_PUNCT_REGEX without its two Unicode
// ranges.
inline const LazyRegex SERIAL_SEPARATOR_REGEX{"SERIAL_SEPARATOR_REGEX", R"re([\s<>()（）、．】\-.])re"};
inline const LazyRegex NOISE_SYMBOL_REGEX{"NOISE_SYMBOL_REGEX", R"re([/:(%$!"&#<;=+\-*,>'@?])re"};
inline const LazyRegex CLAUSE_END_REGEX{"CLAUSE_END_REGEX", R"re([，。+]$)re"};
inline const LazyRegex SENTENCE_PUNCT_REGEX{"SENTENCE_PUNCT_REGEX", R"re([。；：:;、])re"};
inline const LazyRegex PAGE_DIGITS_REGEX{"PAGE_DIGITS_REGEX", R"re(\d+)re"};
inline const LazyRegex LEADING_OPEN_PAREN_REGEX{"LEADING_OPEN_PAREN_REGEX", R"re(^[\(（])re"};
inline const LazyRegex CLOSE_PAREN_REGEX{"CLOSE_PAREN_REGEX", R"re([）\)])re"};
inline const LazyRegex CONTROL_MARK_REGEX{"CONTROL_MARK_REGEX", R"re((\x05|\x06|\x07))re"};
// Group 1 holds the numeral without its punctuation: "三、" gives "三".
inline const LazyRegex CN_NUMERAL_HEAD_REGEX{"CN_NUMERAL_HEAD_REGEX",
                                             R"re(([一二三四五六七八九十百零]+)[】:：、\.．])re"};
inline const LazyRegex ARTICLE_HEAD_REGEX{
    "ARTICLE_HEAD_REGEX", R"re(【?(第[一二三四五六七八九十百零\d]+[条章节])[】:：、\.．]?)re"};
// Three groups split the heading so that the number can be handled apart from its frame: "第12条"
// gives "第", "12" and "条".
inline const LazyRegex ARTICLE_DIGITS_REGEX{"ARTICLE_DIGITS_REGEX", R"re((第)(\d+)([条章节]))re"};
inline const LazyRegex DIGIT_RUN_REGEX{"DIGIT_RUN_REGEX", R"re(\d+)re"};
inline const LazyRegex CN_NUMERAL_CHAR_REGEX{"CN_NUMERAL_CHAR_REGEX", R"re([一二三四五六七八九十百零])re"};
inline const LazyRegex CN_NUMERAL_RUN_REGEX{"CN_NUMERAL_RUN_REGEX", R"re([一二三四五六七八九十百零]+)re"};
// The class is spelled out, so the match does not depend on which digits \d covers.
inline const LazyRegex ASCII_DIGIT_RUN_REGEX{"ASCII_DIGIT_RUN_REGEX", R"re([0-9]+)re"};
inline const LazyRegex LEADING_ZEROS_REGEX{"LEADING_ZEROS_REGEX", R"re(^0+)re"};
inline const LazyRegex TRAILING_NUMBER_REGEX{"TRAILING_NUMBER_REGEX", R"re((\d+)\s*$)re"};
// Group 1 is the second number and must end the text: "3. 14" gives "14".
inline const LazyRegex SECOND_NUMBER_REGEX{"SECOND_NUMBER_REGEX", R"re(\d+\.?\s+(\d+\.?$))re"};
inline const LazyRegex LEADING_DIGITS_REGEX{"LEADING_DIGITS_REGEX", R"re(^\d+)re"};
inline const LazyRegex CJK_DIGIT_RUN_REGEX{
    "CJK_DIGIT_RUN_REGEX",
    R"re([0-9\u2E80-\u2EFF\u2F00-\u2FDF\u31C0-\u31EF\u3200-\u32FF\u3300-\u33FF\u3400-\u4DBF\u4DC0-\u4DFF\u4E00-\u9FBF\uF900-\uFAFF\uFE30-\uFE4F]+)re"};
inline const LazyRegex CJK_RUN_REGEX{
    "CJK_RUN_REGEX",
    R"re([\u2E80-\u2EFF\u2F00-\u2FDF\u31C0-\u31EF\u3200-\u32FF\u3300-\u33FF\u3400-\u4DBF\u4DC0-\u4DFF\u4E00-\u9FBF\uF900-\uFAFF\uFE30-\uFE4F]+)re"};
// Group 1 is the numbering up to the last separator before a run of four or more digits:
// "1.2.2023" gives "1.2.", while "1.2.3" does not match.
inline const LazyRegex LONG_NUMBER_TAIL_REGEX{"LONG_NUMBER_TAIL_REGEX", R"re((\d[\-\d\.、]*[\.、])\d{4,})re"};
inline const LazyRegex NOTE_MARK_REGEX{"NOTE_MARK_REGEX", R"re(^(▲)+|^注[:：])re"};
// Matches "1,234" and "12.345.678", or a bracketed number followed by a comma such as "(3),".
inline const LazyRegex GROUPED_NUMBER_REGEX{"GROUPED_NUMBER_REGEX",
                                            R"re(^\d+([,.]\d{3})+|^[\[(（]\d+[)）\]],)re"};
inline const LazyRegex CN_NUMERAL_SPAN_REGEX{"CN_NUMERAL_SPAN_REGEX", R"re([一二三四五六七八九十零百]+)re"};
// The anchor belongs to the first three alternatives only. "2023a" matches at the start, while
// "ume" matches anywhere, as in "Volume".
inline const LazyRegex NON_SERIAL_WORD_REGEX{"NON_SERIAL_WORD_REGEX",
                                             R"re(^al|^as|^[12]\d{3}[a-zA-Z]?|ume|ing|Inc|nov|ity)re"};

// Every pattern above, in declaration order.
const std::vector<const LazyRegex*>& all_patterns();

}  // namespace quenda::stages
