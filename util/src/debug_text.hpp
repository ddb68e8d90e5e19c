// The debug form of JSON values that the telemetry and trace log lines carry: tagged values ("Number(1)",
// "String(\"a\")", "Object {...}"); texts are quoted by common/debug_text.hpp.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace util::detail {

std::string debug_json(const nlohmann::json& value);

}  // namespace util::detail
