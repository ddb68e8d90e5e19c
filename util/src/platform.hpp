// Environment lookups and the module's fatal stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util::detail {

std::optional<std::string> env_value(const char* name);

// Ends the program: a value read before the start-up order set it.
[[noreturn]] void fatal(std::string_view message);

}  // namespace util::detail
