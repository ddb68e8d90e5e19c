#include "unicode.hpp"

#include <unicode/uchar.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/text.hpp"

namespace utils::detail::unicode {

namespace {

// Text below U+0300 composes to itself: nothing in that range is a combining mark or a Hangul jamo. The
// position of the first byte at or after `from` that starts a character from U+0300 on, or the size.
std::size_t next_composable(std::string_view s, std::size_t from) {
    std::size_t i = from;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        if ((v & 0x8080808080808080ULL) != 0)
            break;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0xCC)
            return i;
    }
    return s.size();
}

// True when composition leaves `s` (valid UTF-8) as it is: each character a starter without a
// decomposition that is never the second of a composed pair, and no Hangul, which composes by rule.
bool inert(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = next_code_point(s, pos);
        if (c < 0x300)
            continue;
        if ((c >= 0x1100 && c < 0x1200) || (c >= 0xAC00 && c < 0xD7B0))
            return false;
        const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
        if (p->combining_class != 0 || p->decomp_seqindex != UINT16_MAX ||
            (p->comb_index != UINT16_MAX && p->comb_index >= 0x8000)) {
            return false;
        }
    }
    return true;
}

bool compose(std::string_view s, std::string& out) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &mapped,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0)
        return false;
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string nfc(std::string_view s) {
    // The library leaves ill-formed text as it is.
    std::size_t at = next_composable(s, 0);
    if (at == s.size() || !common::text::is_valid_utf8(s))
        return std::string(s);
    // An ASCII character is a starter that nothing before it composes with or reorders across, so the text
    // composes piece by piece, each piece running from an ASCII character to the next; pieces with nothing
    // composition can change are copied as they are.
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    while (at < s.size()) {
        std::size_t start = at;
        while (start > 0 && static_cast<unsigned char>(s[start]) >= 0x80)
            --start;
        std::size_t end = at + 1;
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80)
            ++end;
        const std::string_view piece = s.substr(start, end - start);
        if (!inert(piece)) {
            out.append(s.substr(copied, start - copied));
            if (!compose(piece, out))
                return std::string(s);
            copied = end;
        }
        at = next_composable(s, end);
    }
    out.append(s.substr(copied));
    return out;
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
