/*
 * Compares two strings ignoring the case of ASCII letters only; other bytes must match exactly,
 * whatever the locale.
 */
#include <algorithm>

#include "common/text.hpp"

namespace common::text {

bool ascii_iequals(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace common::text
