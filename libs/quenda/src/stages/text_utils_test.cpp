/*
 * Pins down the text rules by example: folding, joining, serial sequences, unit counts, font names
 * and the regexes reached through pattern_by_name. Inputs that look alike but differ in outcome
 * stand side by side, so a change to a pattern or to the order of tests in a rule shows up as a
 * single failing case.
 */
#include <gtest/gtest.h>

#include "quenda/text_rules.hpp"

namespace quenda {
namespace {

TEST(HalfWidth, FoldsFullWidthFormsOnly) {
    EXPECT_EQ(to_half_width("ＡＢｃ１２！\u3000x"), "ABc12! x");
    EXPECT_EQ(to_half_width("〇"), "〇");  // the ideographic zero is not a full-width form
    // The full-width bracket after 1 also gives the ASCII "]" after 2 a trailing space; the next
    // case, without a full-width bracket, stays as it is.
    EXPECT_EQ(to_half_width("［1］ and [2]"), "[1]  and [2] ");
    EXPECT_EQ(to_half_width("[1] and [2]"), "[1] and [2]");
}

TEST(JoinCjkRuns, ConcatenatesRuns) {
    EXPECT_EQ(join_cjk_runs("第1章 总则 abc 规定", false, ""), "第章总则规定");
    // With digits included the text is one unbroken run, so the separator has nothing to separate.
    EXPECT_EQ(join_cjk_runs("第1章", true, "|"), "第1章");
    EXPECT_EQ(join_cjk_runs("abc", false, ""), "");
}

TEST(BreaksSerialSequence, Cases) {
    EXPECT_FALSE(breaks_serial_sequence("3.", {}));
    // The list isn't empty, so the early exit doesn't apply; with no serial to compare and no
    // ending in 1, the answer is true.
    EXPECT_TRUE(breaks_serial_sequence("3.", {"", ""}));
    EXPECT_FALSE(breaks_serial_sequence("1.", {"", ""}));  // digits end with 1
    EXPECT_FALSE(breaks_serial_sequence("十一", {""}));    // numerals end with 一
    EXPECT_FALSE(breaks_serial_sequence("3.", {"1."}));    // same digit shape
    // The numeral shapes are "( )" and " 、", and the candidate's numerals end in 三, not 一.
    EXPECT_TRUE(breaks_serial_sequence("(三)", {"一、"}));
    EXPECT_FALSE(breaks_serial_sequence("1.1", {"一、"}));
}

TEST(NormalizeLineText, ReplacesGlyphArtefacts) {
    EXPECT_EQ(normalize_line_text("\uF06Citem"), "◼item");
    // The literal is split because a hex escape takes in all hex digits that follow: "\x01c" would
    // be the single character 0x1C.
    EXPECT_EQ(normalize_line_text("a\u3000b\x01"
                                  "c"),
              "a  b c");
    EXPECT_EQ(normalize_line_text("第⼆章 ㆔"), "第二章 三");
}

TEST(TextUnits, WordsOrCharacters) {
    // Dots inside "1.2.3" don't split the word, and neither the lone dot in "a . b" nor the leader
    // dots before the 5 count as one. As soon as ideographs occur, characters are counted and
    // spaces dropped: "中文 测试" gives 4.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"  \t ", 0},
        {"Hello world", 2},
        {"Section 1.2.3", 2},
        {"a . b", 2},
        {"Contents ....... 5", 2},
        {"中文 测试", 4},
        {"AB 中文", 4},
    };
    for (const auto& [text, units] : cases) {
        EXPECT_EQ(text_units(text), units) << text;
    }
}

TEST(MathFonts, ExactNames) {
    EXPECT_TRUE(is_math_font("CMMI10"));
    EXPECT_TRUE(is_math_font("CambriaMath"));
    EXPECT_FALSE(is_math_font("cmmi10"));
    EXPECT_FALSE(is_math_font("CMMI10 "));
    EXPECT_FALSE(is_math_font("Cambria Math"));
}

struct PatternCase {
    const char* pattern;
    std::string text;
    bool matches;
};

TEST(Patterns, EdgeCases) {
    // Near misses mark the edges of each pattern. One digit before the percent sign isn't enough
    // for PERCENT_START_REGEX, but "12%" and "3.5%" are. A space after the dagger stops
    // FOOTNOTE_REGEX. CJK_REGEX leaves out U+9FC0, which the class of cjk_char_regex takes in, so
    // the two can't be exchanged.
    const std::vector<PatternCase> cases = {
        {"CAPTION_REGEX", "Figure 12 shows", true},
        {"CAPTION_REGEX", "Tab. 2024 data", true},
        {"CAPTION_REGEX", "Figure12", false},
        {"CAPTION_REGEX", "FIGURE 1", false},
        {"PAGE_NUMBER_REGEX", " 12 ", true},
        {"PAGE_NUMBER_REGEX", "- 3 -", true},
        {"PAGE_NUMBER_REGEX", "3 / 10", true},
        {"PAGE_NUMBER_REGEX", "1 2 3", true},
        {"PAGE_NUMBER_REGEX", "第3页共10页", true},
        {"PAGE_NUMBER_REGEX", "12.", false},
        {"PAGE_NUMBER_REGEX", "12\\x", true},
        {"PERCENT_START_REGEX", "5%", false},
        {"PERCENT_START_REGEX", "12%", true},
        {"PERCENT_START_REGEX", "3.5%", true},
        {"SERIAL_PERCENT_REGEX", "1. 50%", false},
        {"SERIAL_PERCENT_STRICT_REGEX", "1. 50%", true},
        {"CJK_REGEX", "ＡＢＣ", false},
        {"CJK_REGEX", "\u3007", false},
        {"CJK_REGEX", "\u9FC0", false},
        {"CJK_REGEX", "中", true},
        {"NON_SERIAL_WORD_REGEX", "al", true},
        {"NON_SERIAL_WORD_REGEX", "as1", true},
        {"NON_SERIAL_WORD_REGEX", "1998", true},
        {"NON_SERIAL_WORD_REGEX", "2021a", true},
        {"NON_SERIAL_WORD_REGEX", "volume", true},
        {"NON_SERIAL_WORD_REGEX", "Inc", true},
        {"NON_SERIAL_WORD_REGEX", "3021", false},
        {"NON_SERIAL_WORD_REGEX", "199", false},
        {"NON_SERIAL_WORD_REGEX", "3.2", false},
        {"NON_SERIAL_WORD_REGEX", "a1", false},
        {"NON_SERIAL_WORD_REGEX", "Nov", false},
        {"FOOTNOTE_REGEX", "†Corresponding author", true},
        {"FOOTNOTE_REGEX", "† note", false},
        {"MATH_SYMBOL_REGEX", "a = b", true},
    };
    for (const auto& c : cases) {
        const auto* re = pattern_by_name(c.pattern);
        // Stops the test at an unknown name, before the pointer is used on the next line.
        ASSERT_NE(re, nullptr) << c.pattern;
        EXPECT_EQ(re->is_match(c.text), c.matches) << c.pattern << " on '" << c.text << "'";
    }
}

// In "ab c" the pattern matches emptily before a and b, then the space from 2 to 3, then emptily
// at the end. No match is reported at 3, right behind the space. Replacing the matches with
// nothing therefore removes the space alone, and the count in text_units relies on that.
TEST(Patterns, TextUnitMatchesAreSpacesOrEmpty) {
    const auto* re = pattern_by_name("TEXT_UNIT_REGEX");
    ASSERT_NE(re, nullptr);
    const auto spans = re->find_iter("ab c");
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& s : spans) {
        got.emplace_back(s.start, s.end);
    }
    const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 0}, {1, 1}, {2, 3}, {4, 4}};
    EXPECT_EQ(got, want);
}

// Looks the names up without matching text; the unknown name at the end must give nullptr.
TEST(Patterns, EveryPatternCompiles) {
    for (const char* name : {"BULLET_START_REGEX", "URL_CHARS_REGEX", "CJK_PUNCT_REGEX", "AUTHOR_NAME_REGEX",
                             "TOC_LEADER_REGEX", "OPEN_END_REGEX", "CONTROL_MARK_REGEX",
                             "GROUPED_NUMBER_REGEX", "NOISE_SYMBOL_REGEX", "CJK_DIGIT_RUN_REGEX"}) {
        EXPECT_NE(pattern_by_name(name), nullptr) << name;
    }
    EXPECT_EQ(pattern_by_name("NO_SUCH_REGEX"), nullptr);
}

}  // namespace
}  // namespace quenda
