// The two rules every record line follows: text arguments bounded, control characters escaped.
#include <algorithm>
#include <cstdio>
#include <string>

#include "log_internal.hpp"

namespace common::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence starting at TEXT[I], or 0 when none starts there.
std::size_t utf8_length(std::string_view text, std::size_t i, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return n;
}

bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

void append_hex_byte(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

// DEL, the C1 controls and the Unicode line and paragraph separators, as JSON writes them, so that JSON
// in a message (which leaves them raw) stays JSON.
void append_code_escape(std::string& out, char32_t code) {
    char buffer[16];
    const int len = std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code));
    out.append(buffer, static_cast<std::size_t>(len));
}

}  // namespace

std::string bounded(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    std::size_t cut = limit;
    // Back over continuation bytes, so that the kept part ends with a whole character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    std::string out(text.substr(0, cut));
    out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
    return out;
}

namespace detail {

bool is_plain_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return plain(static_cast<unsigned char>(c)); });
}

}  // namespace detail

std::string escaped(std::string_view text) {
    if (detail::is_plain_text(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (plain(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case 0:
                    out += "\\0";
                    break;
                case 0x7f:
                    append_code_escape(out, c);
                    break;
                default:
                    append_hex_byte(out, c);
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t n = utf8_length(text, i, code);
        if (n == 0) {
            append_hex_byte(out, c);
            ++i;
            continue;
        }
        // C1 controls (U+0085 among them) and U+2028/U+2029 end a line for many readers.
        if ((code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029) {
            append_code_escape(out, code);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace common::log
