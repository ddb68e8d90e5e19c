#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/text.hpp"

namespace common::text {
namespace {

TEST(TextUtf8, DecodeLossyReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},
        // Surrogates and overlong forms are ill-formed byte by byte.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
        // As many characters as the lossy text holds: each ill-formed part counts once.
        const auto leads = static_cast<std::size_t>(std::count_if(c.out.begin(), c.out.end(), [](char b) {
            return (static_cast<unsigned char>(b) & 0xC0U) != 0x80U;
        }));
        EXPECT_EQ(char_count(c.in), leads) << c.in;
    }
}

TEST(TextUtf8, AppendUtf8EncodesEachLengthAtItsBounds) {
    struct Case {
        char32_t c;
        std::string bytes;
    };
    const Case cases[] = {
        {U'\x7F', "\x7F"},
        {U'\x80', "\xC2\x80"},
        {U'\x7FF', "\xDF\xBF"},
        {U'\x800', "\xE0\xA0\x80"},
        {U'\xFFFF', "\xEF\xBF\xBF"},
        {U'\x10000', "\xF0\x90\x80\x80"},
        {U'\x10FFFF', "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "a";
        append_utf8(out, c.c);
        EXPECT_EQ(out, "a" + c.bytes) << static_cast<std::uint32_t>(c.c);
        EXPECT_TRUE(is_valid_utf8(out));
        EXPECT_EQ(char_len_at(out, 1), c.bytes.size());
    }
}

TEST(TextUtf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a b \n", "a b"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},  // no-break space, ideographic space, line separator
        {"\r\n\t\v\fx\xC2\x85", "x"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // nor is the Mongolian vowel separator
        {" \xFF ", "\xFF"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << c.in;
    }
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(TextUtf8, NextCharDecodesAndStepsOverIllFormedBytes) {
    // "a", "é", "中", "😀", a stray continuation byte, a cut-off three-byte sequence at the end.
    const std::string_view text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x80\xE4\xB8";
    std::vector<char32_t> seen;
    for (std::size_t pos = 0; pos < text.size();) {
        seen.push_back(next_char(text, pos));
    }
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\uFFFD', U'\uFFFD'}));
}

}  // namespace
}  // namespace common::text
