// Test helper: a body read into T, shown as the record's debug form or as the fault's path and message
// (without its position).
#pragma once

#include <common/json.hpp>

#include <string>
#include <string_view>

namespace service_manager::testing {

inline std::string brief(const common::json::Error& error) {
    return error.path.empty() ? error.message : error.path + ": " + error.message;
}

template <class T>
std::string read_brief(std::string_view text) {
    const auto record = common::json::from_prefix<T>(text);
    if (!record)
        return brief(record.error());
    return debug(*record);
}

}  // namespace service_manager::testing
