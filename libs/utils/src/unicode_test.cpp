#include "unicode.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The whole text composed at once by the library: what the piecewise composition must give.
std::string composed_at_once(const std::string& s) {
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0)
        return s;
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

void append_utf8(std::string& s, char32_t c) {
    utf8proc_uint8_t buf[4];
    s.append(reinterpret_cast<const char*>(buf),
             static_cast<std::size_t>(utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf)));
}

// Texts of 1 to `longest` characters drawn from `alphabet`.
template <std::size_t N>
std::vector<std::string> random_texts(const char32_t (&alphabet)[N], std::size_t longest, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, N - 1);
    std::uniform_int_distribution<std::size_t> length(1, longest);
    std::vector<std::string> texts(20000);
    for (auto& s : texts) {
        for (std::size_t i = length(rng); i > 0; --i)
            append_utf8(s, alphabet[pick(rng)]);
    }
    return texts;
}

TEST(Unicode, NfcPieceByPieceEqualsTheWholeText) {
    // Starters, marks of several classes (out of order too), Hangul jamo and syllables, CJK, compatibility
    // characters and characters that decompose, side by side with ASCII.
    const char32_t alphabet[] = {'a',    'e',    'A',    ' ',     '1',     '\n',   0xE9,   0x301,
                                 0x327,  0x323,  0x308,  0x345,   0x1100,  0x1161, 0x11A8, 0xAC00,
                                 0x4E2D, 0x3099, 0x304B, 0x212B,  0x1E0B,  0x0F73, 0x1F80, 0x05B4,
                                 0xFB2C, 0x2126, 0x0344, 0x1D15E, 0x1F600, 0x438,  0x306,  0x627,
                                 0x653,  0xB47,  0xB3E,  0xCC6,   0xCD5,   0x3B1,  0x5D0,  0x915};
    for (const auto& s : random_texts(alphabet, 40, 5))
        ASSERT_EQ(utils::detail::unicode::nfc(s), composed_at_once(s)) << s;
    // Every character after and before a few that compose with others.
    for (char32_t c = 0x80; c < 0x30000; ++c) {
        if (c >= 0xD800 && c < 0xE000)
            continue;
        for (const char32_t base : {U'e', U'\u0438', U'\u304B', U'\u0B47', U'\u1100'}) {
            std::string s(" ");
            append_utf8(s, base);
            append_utf8(s, c);
            append_utf8(s, base);
            ASSERT_EQ(utils::detail::unicode::nfc(s), composed_at_once(s))
                << std::hex << static_cast<std::uint32_t>(c);
        }
    }
    // Ill-formed text stays as it is.
    const std::string broken = "e\xCC\x81 \xC3(";
    EXPECT_EQ(utils::detail::unicode::nfc(broken), broken);
}

// Clusters as the library alone finds them, character by character.
std::vector<std::string> clusters_by_the_library(const std::string& s) {
    std::vector<std::string> out;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = 0;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        const char32_t c = utils::detail::unicode::next_code_point(s, pos);
        if (at > 0 && utf8proc_grapheme_break_stateful(previous, static_cast<utf8proc_int32_t>(c), &state)) {
            out.push_back(s.substr(start, at - start));
            start = at;
        }
        previous = static_cast<utf8proc_int32_t>(c);
    }
    if (start < s.size())
        out.push_back(s.substr(start));
    return out;
}

TEST(Unicode, ClustersAreTheLibrarysOwn) {
    // ASCII (CR LF among it) beside what joins clusters: marks, zero-width joiners in emoji sequences,
    // regional indicators, a prepended mark, Hangul jamo, a virama between consonants, spacing marks.
    const char32_t alphabet[] = {'a',     ' ',     '\r',    '\n',    '\t',   '1',   0x301,  0x200D,
                                 0x1F469, 0x1F468, 0x1F1E6, 0x1F1E8, 0xFE0F, 0x600, 0x1100, 0x1161,
                                 0x11A8,  0x915,   0x94D,   0x937,   0x93E,  0xE33, 0x4E2D, 0x1F3FB};
    for (const auto& s : random_texts(alphabet, 30, 9)) {
        std::vector<std::string> clusters;
        utils::detail::unicode::for_each_grapheme(s, [&](std::string_view c) { clusters.emplace_back(c); });
        ASSERT_EQ(clusters, clusters_by_the_library(s)) << s;
    }
}

}  // namespace
