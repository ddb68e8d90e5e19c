#include "unicode.hpp"

#include <unicode/uchar.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace utils::detail::unicode {

std::string nfc(std::string_view s) {
    // Text below U+0300 composes to itself: nothing in that range is a combining mark or a Hangul jamo.
    bool plain = true;
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0xCC) {
            plain = false;
            break;
        }
    }
    if (plain)
        return std::string(s);
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0)
        return std::string(s);
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool is_word_character(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (u_isUAlphabetic(static_cast<UChar32>(c)))
        return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool grapheme_break(char32_t previous, char32_t current, std::int32_t& state) {
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                            static_cast<utf8proc_int32_t>(current), &state);
}

}  // namespace utils::detail::unicode
