// UTF-8 and Unicode property helpers of the tokenizer engine. Checking, repairing and encoding UTF-8 are
// common::text's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace utils::detail::unicode {

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
inline char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    auto cont = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F);
    };
    char32_t c;
    if (b0 < 0xE0) {
        c = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
        pos += 2;
    } else if (b0 < 0xF0) {
        c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
        pos += 3;
    } else {
        c = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
        pos += 4;
    }
    return c;
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
inline std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

// Canonical composition (NFC) of valid UTF-8.
std::string nfc(std::string_view s);

using common::text::is_white_space;
// Letters and numbers (the Alphabetic property or a numeric general category), or the low line.
bool is_word_character(char32_t c);

// Splits valid UTF-8 into extended grapheme clusters, calling `f(cluster)` for each.
template <typename F>
void for_each_grapheme(std::string_view s, F&& f);

bool grapheme_break(char32_t previous, char32_t current, std::int32_t& state);

template <typename F>
void for_each_grapheme(std::string_view s, F&& f) {
    std::size_t pos = 0;
    std::size_t start = 0;
    std::int32_t state = 0;
    char32_t previous = 0;
    bool first = true;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const auto lead = static_cast<unsigned char>(s[pos]);
        if (lead < 0x80 && previous < 0x80 && !first) {
            // Two ASCII characters are two clusters, CR LF apart; and after an ASCII character the break
            // state is the one a text starts with, which the library takes from the character before.
            if (previous != '\r' || lead != '\n') {
                f(s.substr(start, at - start));
                start = at;
            }
            state = 0;
            previous = lead;
            ++pos;
            continue;
        }
        const char32_t c = next_code_point(s, pos);
        if (!first && grapheme_break(previous, c, state)) {
            f(s.substr(start, at - start));
            start = at;
        }
        first = false;
        previous = c;
    }
    if (start < s.size())
        f(s.substr(start));
}

}  // namespace utils::detail::unicode
