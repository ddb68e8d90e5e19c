// The docs viewers carried in the program (library tessary_docs_viewers), for the docs pages of the
// backend and the service manager alike.
#pragma once

#include <optional>
#include <string_view>

namespace common::http {

// A Swagger UI file by its name in swagger-ui-dist.
std::optional<std::string_view> carried_swagger_ui_file(std::string_view name);
std::string_view carried_scalar_viewer();

}  // namespace common::http
