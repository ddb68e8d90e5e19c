// The backend configuration values this module reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/state.hpp"

namespace server {

Mode configured_mode();
// The configured base URI (or "/") immediately followed by the path.
std::string base_uri_join(std::string_view path);
std::uint64_t max_upload_size_mb();

}  // namespace server
