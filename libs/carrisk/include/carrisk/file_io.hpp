// Whole-file reads with the operating system's error kept for display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace carrisk {

struct IoError {
    int code = 0;  // errno
    // "No such file or directory (os error 2)"
    std::string to_string() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" }
    std::string debug() const;
};

[[nodiscard]] tl::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path);

}  // namespace carrisk
