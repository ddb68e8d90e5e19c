/*
 * Reads environment variables and ends the process with a message on stderr.
 */
#include "platform.hpp"

#include <cstdio>
#include <cstdlib>

namespace util::detail {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void fatal(std::string_view message) {
    // A view need not end in a null, so its length limits the print.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace util::detail
