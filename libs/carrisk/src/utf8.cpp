/*
 * Checks, decodes and trims UTF-8 held in plain byte strings, with no state between calls. Only
 * `valid` checks the encoding; `next` takes the lead byte at its word, and `trim` finds characters
 * through `next`, so text should pass `valid` before it reaches either.
 */
#include "utf8.hpp"

namespace carrisk::utf8 {

bool valid(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below reads
        // its missing bytes.
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // A longer form than the value needs is refused: C0 80 decodes to 0, which fits in one
        // byte. The range test after it catches leads that pass the bit patterns, as F4 90 80 80
        // gives 0x110000.
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// `pos` must be below `text.size()`, since the lead byte is read without a check.
char32_t next(std::string_view text, std::size_t& pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    char32_t cp = c;
    if (c >= 0xf0) {
        len = 4;
        cp = c & 0x07;
    } else if (c >= 0xe0) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xc0) {
        len = 2;
        cp = c & 0x1f;
    }
    for (std::size_t k = 1; k < len && pos + k < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3f);
    }
    pos += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!is_white_space(next(text, pos)))
            break;
        begin = pos;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to the lead byte, so `next` can decode forwards. For
        // E3 80 80 (U+3000) at the end, `start` moves back two bytes and all three are dropped
        // together.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        std::size_t pos = start;
        if (!is_white_space(next(text, pos)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace carrisk::utf8
