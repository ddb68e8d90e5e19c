// What the file-system helpers share: errno as an error code, whole writes, and the flush of a folder.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace common::fs::detail {

inline std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Writes all SIZE bytes, resuming after interruptions; false with errno set on failure.
inline bool write_all(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Flushes DIR's entries, so that a rename into it is durable. Some file systems cannot flush a
// directory (EINVAL); that counts as done.
std::error_code flush_directory(const std::filesystem::path& dir);

}  // namespace common::fs::detail
