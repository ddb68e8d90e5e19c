// Whole-file reads with the operating system's error kept for display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace carrisk {

struct IoError {
    int code = 0;         // errno; 0 for a refusal of the reader's own
    std::string message;  // the refusal's text ("not a regular file: x.pdf") when `code` is 0
    // "No such file or directory (os error 2)", or the refusal's text
    std::string to_string() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" }, or
    // Custom { kind: InvalidInput, error: "not a regular file: x.pdf" }
    std::string debug() const;
};

// The bytes of a regular file of at most `max_bytes`; FIFOs, devices and larger files are refused
// before anything is read.
[[nodiscard]] tl::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes);

inline std::span<const std::uint8_t> byte_span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace carrisk
