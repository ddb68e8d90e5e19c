// The header lookup shared by the requests the loopback servers record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace test_support::detail {

// The value of the first header of that name, case-insensitive.
inline std::optional<std::string> first_header(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (common::text::ascii_iequals(key, name))
            return value;
    }
    return std::nullopt;
}

}  // namespace test_support::detail
