// The backend's command line: one counted option, -v/--verbose.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace conf {

struct Cli {
    std::uint8_t verbose = 3;  // when -v never occurs; each occurrence counts one, up to 255
};

// A help request (status 0, text for standard output) or a usage error (status 2, text for standard error).
struct CliExit {
    int status = 0;
    std::string text;
};

std::string cli_help();

// Reads the arguments that follow the program name.
[[nodiscard]] tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args);

// The process's own arguments, or none when the test-marker variable "TESSARY_TEST" is set. A help
// request or a usage error prints its text and ends the process with its status.
Cli process_cli();
// For programs with a command line of their own: process_cli() then reads no arguments.
void ignore_process_arguments();

// The most verbose level for a count: 1 error, 2 warn, 3 info, 4 debug; 0 and 5 or more trace.
enum class Verbosity : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };
Verbosity verbosity_for(std::uint8_t count);

}  // namespace conf
