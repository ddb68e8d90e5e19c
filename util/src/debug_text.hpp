// The debug forms that the telemetry and trace log lines and errors carry: quoted, escaped texts and tagged
// JSON values ("Number(1)", "String(\"a\")", "Object {...}").
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util::detail {

// "..." with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);
std::string debug_json(const nlohmann::json& value);

}  // namespace util::detail
