/*
 * Checks, decodes, encodes and trims UTF-8 held in plain byte strings. Validation, lossy decoding,
 * stepping and trimming rest on one sequence check, so they share one view of which bytes form a
 * character. A length from that check must be non-zero before the bytes are decoded, because the
 * decoder masks bits without testing them. Trimmed results are views into the caller's bytes and
 * live only as long as those do. No state is kept between calls.
 */
#include "common/text.hpp"

namespace common::text {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes there are ill-formed. On failure
// `bad` receives the length of the maximal ill-formed prefix (at least 1), which becomes one U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t pos, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    bad = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    // These bounds hold for the second byte alone. The special leads narrow them to shut out
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // When the input runs out, the k bytes seen so far form the bad prefix: a text ending in
        // F0 9F 98 gives bad = 3 and thus one U+FFFD.
        if (pos + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char b = byte(pos + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte stays out of the bad prefix because it may start a character itself:
        // E2 82 78 fails at k = 2, and the 'x' (78) is read next.
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Needs the non-zero length that sequence_at gave for `pos`. Each continuation byte adds six bits:
// E4 B8 AD is 0x4000 | 0xE00 | 0x2D = U+4E2D.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    const auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
    };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Start of the character that ends right before `end`, when it is a well-formed one; else `end - 1`.
std::size_t char_start_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    // Goes back over three continuation bytes at most, as many as the longest character has. `end`
    // must be at least 1, or the subtraction above wraps.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t bad = 0;
    // The sequence has to finish exactly at `end`: in 61 80 the walk stops at 61, whose length 1
    // is not 2, so the stray 80 is taken alone.
    if (sequence_at(s, start, bad) == end - start) {
        return start;
    }
    return end - 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0, bad = 0;
    while (pos < bytes.size()) {
        // ASCII runs dominate the texts the tokenizer checks; skip them without the sequence checks.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t len = sequence_at(bytes, pos, bad);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0, bad = 0;
    while (pos < bytes.size()) {
        const std::size_t len = sequence_at(bytes, pos, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            pos += bad;
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

// Picks the shortest form by range, the one sequence_at accepts: U+00E9 becomes C0 | 3 and 80 |
// 29, that is C3 A9. The value itself is not checked, so the caller must pass neither a surrogate
// nor anything above 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t char_len_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return 0;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, pos, bad);
    return len == 0 ? 1 : len;
}

// Requires `pos` to be inside the text, since the first byte is read unchecked. It moves `pos` by
// at least 1, which is what ends the loop in char_count.
char32_t next_char(std::string_view text, std::size_t& pos) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, pos, bad);
    if (len == 0) {
        pos += bad;
        return U'\uFFFD';
    }
    const char32_t c = decode_at(text, pos, len);
    pos += len;
    return c;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        next_char(text, pos);
    }
    return count;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0, bad = 0;
    while (pos < text.size()) {
        const std::size_t len = sequence_at(text, pos, bad);
        if (len == 0 || !is_white_space(decode_at(text, pos, len))) {
            break;
        }
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = char_start_before(text, end);
        std::size_t bad = 0;
        const std::size_t len = sequence_at(text, start, bad);
        // An ill-formed last byte yields a length that differs from `end - start`, so trimming
        // stops there and keeps the byte.
        if (len != end - start || !is_white_space(decode_at(text, start, len))) {
            break;
        }
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

}  // namespace common::text
