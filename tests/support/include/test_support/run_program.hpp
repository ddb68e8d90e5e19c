// Runs a program to its end for a test: both outputs drained together (a child that fills one pipe
// cannot stall the other), standard input empty unless given, and a time limit after which the child
// is killed and the call fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/process.hpp"

namespace test_support {

struct ProgramRun {
    ProgramRun(std::filesystem::path program_path, std::vector<std::string> arguments = {})
        : program(std::move(program_path)), args(std::move(arguments)) {}

    std::filesystem::path program;
    std::vector<std::string> args;
    bool env_clear = false;                  // start from an empty environment instead of this process's
    std::map<std::string, std::string> env;  // added to (or replacing in) that environment
    std::vector<std::string> env_remove;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> stdin_text;
    std::chrono::milliseconds limit{60'000};
};

struct ProgramResult {
    int exit_code = -1;  // -1 when a signal ended the program
    std::string out;
    std::string err;
};

// An error text when the program could not start or ran past its limit.
[[nodiscard]] tl::expected<ProgramResult, std::string> run_program(const ProgramRun& run);

}  // namespace test_support
