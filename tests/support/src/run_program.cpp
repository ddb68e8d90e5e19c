/*
 * Runs one child program to completion and returns its exit code with both captured outputs. The
 * run description is translated into the process library's command, and a failed run becomes an
 * error text that starts with the program path.
 */
#include "test_support/run_program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_support/temp_dir.hpp"

namespace test_support {

tl::expected<ProgramResult, std::string> run_program(const ProgramRun& run) {
    common::process::Command command(run.program);
    command.args(run.args);
    if (run.env_clear) {
        command.env_clear();
    }
    for (const auto& [name, value] : run.env) {
        command.env(name, value);
    }
    // Removals are applied after additions, so for a name in both lists the removal is the later
    // call.
    for (const auto& name : run.env_remove) {
        command.env_remove(name);
    }
    if (run.cwd) {
        command.current_dir(*run.cwd);
    }
    // Standard input from a file: a pipe would need a writer thread beside the output drain.
    std::optional<TempDir> input_dir;
    // The directory is declared outside this block so that the input file still exists while the
    // child runs.
    if (run.stdin_text) {
        input_dir.emplace("run-program-");
        command.set_stdin(common::process::Stdio::file(input_dir->write("stdin", *run.stdin_text)));
    }
    auto output = common::process::output(std::move(command), run.limit);
    if (!output) {
        return tl::make_unexpected(run.program.string() + ": " + common::process::to_string(output.error()));
    }
    ProgramResult result;
    // A status that carries no exit code is reported as -1.
    result.exit_code = output->status.code().value_or(-1);
    result.out = std::move(output->stdout_text);
    result.err = std::move(output->stderr_text);
    return result;
}

}  // namespace test_support
