#include "settings.hpp"

#include <cstdlib>

namespace server {

// Read straight from the environment until the backend configuration module is available.
Mode configured_mode() {
    const char* mode = std::getenv("SERVER_MODE");
    return (mode != nullptr && std::string_view(mode) == "Local") ? Mode::Local : Mode::Server;
}

std::string base_uri_join(std::string_view path) {
    const char* base = std::getenv("BASE_URI");
    return std::string(base == nullptr ? "/" : base) + std::string(path);
}

std::uint64_t max_upload_size_mb() {
    const char* limit = std::getenv("MAX_UPLOAD_SIZE_MB");
    return limit == nullptr ? 0 : std::strtoull(limit, nullptr, 10);
}

}  // namespace server
