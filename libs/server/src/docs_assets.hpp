// The docs viewers carried in the program.
#pragma once

#include <optional>
#include <string_view>

namespace server {

std::optional<std::string_view> carried_swagger_ui_asset(std::string_view name);
std::string_view carried_scalar_viewer();

}  // namespace server
