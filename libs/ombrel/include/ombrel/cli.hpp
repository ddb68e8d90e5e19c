// The `ombrel` program: command line, reading the paper's text, printing the citation and its reference.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace ombrel {

// The parsed command line. Only `citation` is used; the others are accepted for compatibility.
struct Args {
    std::string style;
    std::string citation;
    std::string references;
    std::optional<std::string> output;
};

// How parsing ended when it did not give `Args`: a help or version screen (status 0, on standard output) or a
// command-line error (status 2, on standard error).
struct ParseExit {
    int status = 0;
    std::string text;
};

// `argv[0]` names the program in the usage line.
std::variant<Args, ParseExit> ombrel_args_from_command_line(const std::vector<std::string>& argv);

// The help screen for a program started as `program`.
std::string ombrel_help(std::string_view program);

// Reads the text file and prints the result on `out`; the error is the description for "Error: ...".
[[nodiscard]] tl::expected<void, std::string> ombrel_async_main(const Args& args, std::ostream& out);

// The whole program; returns the exit status (0, 1, 2, or 101 when standard output cannot be written).
int ombrel_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace ombrel
