// The shell plugin's sidecar programs: programs shipped in the resource directory, started with an argument
// list and a working directory, with a child handle and a stream of output events.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/channel.hpp"
#include "host/app.hpp"

namespace common::process {
class Child;
}

namespace host::shell {

struct CommandEvent {
    enum class Kind { stdout_chunk, stderr_chunk, error, terminated };
    Kind kind;
    std::string bytes;          // output chunks and error texts, as delivered
    std::optional<int> code;    // terminated: the exit code, when the child exited
    std::optional<int> signal;  // terminated: the signal that ended it
};

// "exit code: Some(N), signal: None" style one-line text of a termination.
std::string termination_text(const CommandEvent& event);

using EventStream = std::shared_ptr<common::Channel<CommandEvent>>;

class CommandChild {
  public:
    explicit CommandChild(std::shared_ptr<common::process::Child> child) : child_(std::move(child)) {}
    pid_t pid() const;
    // SIGKILL; a child that has already ended is left alone.
    [[nodiscard]] tl::expected<void, std::string> kill() const;
    // Asks the child itself, so an ended child reads as ended even before anyone has reaped it.
    bool running() const;

  private:
    std::shared_ptr<common::process::Child> child_;
};

struct Spawned {
    EventStream events;  // ends after the termination event
    CommandChild child;
};

class SidecarCommand {
  public:
    // The program `name` in the resource directory (or its "resources" subdirectory).
    [[nodiscard]] static tl::expected<SidecarCommand, std::string> sidecar(const AppHandle& app,
                                                                           const std::string& name);
    explicit SidecarCommand(std::filesystem::path program) : program_(std::move(program)) {}

    SidecarCommand& args(std::vector<std::string> values);
    SidecarCommand& current_dir(std::filesystem::path dir);
    // The child gets SIGKILL when this process ends, so a crash leaves no child behind. Spawn such a
    // command from a thread that lives as long as the process.
    SidecarCommand& kill_with_parent();
    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }

    // Starts the child with both outputs piped into the event stream.
    [[nodiscard]] tl::expected<Spawned, std::string> spawn() const;

  private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> cwd_;
    bool kill_with_parent_ = false;
};

}  // namespace host::shell
