/*
 * Parses unsigned decimal text into 64-bit or 16-bit integers through one template, which returns
 * a message instead of a value for empty, malformed or oversized input.
 */
#include <limits>

#include "common/text.hpp"

namespace common::text {
namespace {

template <class U>
tl::expected<U, std::string> parse_unsigned(std::string_view text) {
    const auto fail = [](const char* message) { return tl::unexpected(std::string(message)); };
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return fail("invalid digit found in string");
    }
    // The characters are checked before any arithmetic, so "99999999999x" is reported as an
    // invalid digit and not as too large. A minus sign fails here too.
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') {
            return fail("invalid digit found in string");
        }
    }
    U value = 0;
    for (const char ch : digits) {
        const auto d = static_cast<U>(ch - '0');
        // Testing before the multiplication keeps value from wrapping. For 16 bits, 6553 followed
        // by 5 passes (65530 / 10 = 6553), while 6553 followed by 6 fails (65529 / 10 = 6552).
        if (value > (std::numeric_limits<U>::max() - d) / 10) {
            return fail("number too large to fit in target type");
        }
        value = static_cast<U>(value * 10 + d);
    }
    return value;
}

}  // namespace

tl::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}

tl::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}

}  // namespace common::text
