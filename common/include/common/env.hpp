// Loading of environment files (".env") into the process environment.
//
// File form, one variable per line:
//   # a comment line; blank lines are skipped
//   KEY=value                 unquoted: a backslash escapes the next character (\\ \' \" \$ space,
//                             and \n for a line feed); white space ends the value, and after it only
//                             white space or a "#" comment may follow
//   export KEY="a \"b\"\n"    double quotes: the same escapes, white space kept
//   KEY='C:\path'             single quotes: every character as written
//   KEY="first
//   second"                   a quoted value may go on over several lines
// Quoted and unquoted pieces can follow each other (a"b c"d is "ab cd"). Keys start with a letter or
// "_" and go on with letters, digits, "_" and ".". "$" has no special meaning.
//
// A variable that is already set keeps its value: the file only adds missing ones. Loading stops at
// the first line that does not parse; the variables of the lines before it stay set.
//
// Setting variables is not safe while other threads read the environment: load files once on the
// main thread before any worker starts. Loaders in this process are serialised with each other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace common::env {

struct Error {
    // nul_byte: a line holds a NUL byte, which no environment variable can carry.
    enum class Kind { not_found, io, parse, nul_byte };
    Kind kind;
    std::filesystem::path path;  // the file (for not_found: the name searched for)
    std::size_t line = 0;        // 1-based, parse and nul_byte errors only
    std::size_t index = 0;       // 0-based character index in that line, parse and nul_byte errors only
    std::string text;            // the line (parse), the variable's name (nul_byte, may be empty) or
                                 // the system's error text (io)
};

std::string to_string(const Error& error);
std::ostream& operator<<(std::ostream& os, const Error& error);

struct Parsed {
    std::vector<std::pair<std::string, std::string>> entries;  // in file order, up to the first bad line
    std::optional<Error> error;                                // that line, without a path
};

// Parses file text without touching the environment.
Parsed parse(std::string_view text);

// Loads the file; returns its path.
[[nodiscard]] tl::expected<std::filesystem::path, Error> load(const std::filesystem::path& file);

// Loads the first regular file called NAME found in START or, failing that, in its nearest parent
// directory that has one; returns its path.
[[nodiscard]] tl::expected<std::filesystem::path, Error> load_nearest(
    std::string_view name = ".env", const std::filesystem::path& start = {});

}  // namespace common::env
