/*
 * Runs the hand-written matchers and Oniguruma over the same text and compares the byte ranges
 * they report, in order. The text is a fixed corpus and then random strings from seeded
 * generators, so a failing string comes back on the next run with the same standard library.
 * Further cases feed ill-formed UTF-8, where Pattern has to fall back to the regex, and look for
 * the split pattern in the carried definitions.
 */
#include "regex.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carried_tokenizers.hpp"
#include "common/text.hpp"

namespace {

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

// Takes Regex, QwenSplit and Pattern alike, since each offers for_each_match with a text and a
// callback. For Pattern this is the overload that passes known_valid as false, so the text is
// checked before a fast path is taken.
template <typename M>
Matches matches(const M& matcher, std::string_view text) {
    Matches out;
    matcher.for_each_match(text, [&](std::size_t a, std::size_t b) { out.emplace_back(a, b); });
    return out;
}

// The size of c sets the length; each continuation byte carries six bits. U+00E9 gives 0xC0 | 3 =
// 0xC3 and 0x80 | 0x29 = 0xA9. Surrogates are not turned away here, so the caller replaces them.
void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

TEST(QwenSplit, FindsWhatOnigurumaFinds) {
    const utils::Regex regex(utils::QwenSplit::kPattern);
    const utils::QwenSplit split;

    // Opened as binary so that line breaks reach both matchers as they are in the file.
    std::ifstream in(std::string(TESSARY_UTILS_TESTDATA) + "/corpus.txt", std::ios::binary);
    std::ostringstream corpus;
    corpus << in.rdbuf();
    EXPECT_EQ(matches(split, corpus.str()), matches(regex, corpus.str()));

    // Mixed scripts, the contractions in every case (and U+017F, which folds to s), digits of several kinds,
    // marks, emoji, runs of white space of every kind and line breaks, and any other code point.
    const char32_t picks[] = {
        '\'',   's',    'S',    0x17F,  't',    'T',    'r',    'R',     'e',     'E',    'v',     'V',
        'l',    'L',    'm',    'M',    'd',    'D',    'k',    0x212A,  'a',     'Z',    '0',     '7',
        0x663,  0xFF11, 0xB2,   0x2160, '(',    '.',    '-',    '"',     0x301,   0x94D,  0x1F600, 0x2764,
        0xFE0F, ' ',    ' ',    ' ',    '\t',   '\r',   '\n',   '\n',    0x0B,    0x0C,   0x85,    0xA0,
        0x1680, 0x2003, 0x2028, 0x2029, 0x202F, 0x3000, 0x200B, 0x180E,  0xE9,    0xDF,   0x3B1,   0x416,
        0x5D0,  0x627,  0x915,  0xE01,  0x4E2D, 0x3042, 0xAC00, 0x10400, 0x20000, 0x1D400};
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(picks) - 1);
    std::uniform_int_distribution<std::uint32_t> any(0, 0x10FFFF);
    std::uniform_int_distribution<int> length(1, 60);
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        for (int i = length(rng); i > 0; --i) {
            // Every fourth round draws from the whole code space; the others use the picks, where
            // the characters the pattern tells apart often stand side by side.
            char32_t c = round % 4 == 0 ? any(rng) : picks[pick(rng)];
            // A surrogate written as three bytes is not valid UTF-8, which QwenSplit requires of
            // its text.
            if (c >= 0xD800 && c < 0xE000)
                c = 'x';
            append_utf8(text, c);
        }
        ASSERT_EQ(matches(split, text), matches(regex, text)) << text;
    }
}

TEST(QwenSplit, IllFormedTextGoesToOniguruma) {
    const auto pattern = utils::Pattern::regex(utils::QwenSplit::kPattern);
    const utils::Regex regex(utils::QwenSplit::kPattern);
    // A lead byte without its continuation, two bytes that never occur in UTF-8, and a three-byte
    // character cut after two.
    for (const std::string text : {"ab\xC3(  x", "\xFF\xFE it's", "\xE4\xB8"}) {
        ASSERT_FALSE(common::text::is_valid_utf8(text));
        EXPECT_EQ(matches(pattern, text), matches(regex, text));
    }
}

TEST(QwenSplit, TheCarriedQwenDefinitionsUseThePattern) {
    // dump() gives the pattern quoted and escaped, as it stands in the dumped pre_tokenizer, so a
    // plain text search finds it at whatever depth the definition holds it.
    const std::string pattern = nlohmann::json(std::string(utils::QwenSplit::kPattern)).dump();
    for (auto kind : {utils::TokenizerKind::Qwen25, utils::TokenizerKind::Qwen3}) {
        const auto definition = utils::detail::carried_definition(kind);
        ASSERT_TRUE(definition.has_value());
        EXPECT_NE(nlohmann::json::parse(*definition)["pre_tokenizer"].dump().find(pattern),
                  std::string::npos);
    }
}

TEST(Pattern, RunsOfOneCharacterAreWhatOnigurumaFinds) {
    // Patterns of the form c{n,} are matched without Oniguruma, on well-formed text.
    const char* patterns[] = {" {2,}", "a{1,}", "-{3,}", "x{12,}"};
    const char picks[] = {' ', ' ', 'a', 'a', '-', 'x', 'b', '\n'};
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(picks) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (const char* p : patterns) {
        const auto pattern = utils::Pattern::regex(p);
        const utils::Regex regex(p);
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            // In every third round an i divisible by 7 adds a two-byte character, which must end a
            // run and still leave the later offsets right. A length of 0 covers the empty text.
            for (int i = length(rng); i > 0; --i)
                text +=
                    round % 3 == 0 && i % 7 == 0 ? std::string("\u00e9") : std::string(1, picks[pick(rng)]);
            ASSERT_EQ(matches(pattern, text), matches(regex, text)) << p << ": " << text;
        }
        // A lead byte without its continuation: the text goes to Oniguruma.
        const std::string broken = "a\xE2  b";
        EXPECT_EQ(matches(pattern, broken), matches(regex, broken)) << p;
    }
}

}  // namespace
