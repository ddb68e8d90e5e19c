// Child processes, started from an argument vector (never through a shell).
//
//   auto child = common::process::spawn(common::process::Command("llama-server")
//                                           .args({"--port", "8080"})
//                                           .env("LLAMA_LOG", "1")
//                                           .set_stdout(Stdio::pipe()));
//   auto out = child->take_stdout();
//   while (auto line = out->read_line()) { if (!*line) break; ... }
//   child->kill(SIGTERM); child->wait_for(5s);
//
// Children start through posix_spawn. A command that asks for a parent-death signal starts through
// fork and exec instead, since posix_spawn cannot run prctl(PR_SET_PDEATHSIG) in the child; the child
// side of that path does only system calls. The kernel sends that signal when the *thread* that spawned
// the child ends, so such children should be spawned from threads that live as long as the process
// (the main thread or a runtime pool thread).
//
// A Child is reaped by wait(), wait_for(), try_wait() or is_alive() once it has ended, so no zombie stays
// behind; its pid is never signalled after it has been reaped. A Child dropped while its process runs
// leaves the process running, unless kill_on_drop was asked for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace common::process {

struct Error {
    std::string operation;  // e.g. "spawn llama-server", "wait for 4242"
    int code = 0;           // errno
};

// "<operation>: <strerror text>"
std::string to_string(const Error& error);
std::ostream& operator<<(std::ostream& os, const Error& error);

class Stdio {
  public:
    enum class Kind { inherit, null, pipe, file };

    static Stdio inherit() { return Stdio(Kind::inherit); }
    static Stdio null() { return Stdio(Kind::null); }
    static Stdio pipe() { return Stdio(Kind::pipe); }
    // For standard input the file is read; for the outputs it is created when missing and appended to
    // (or truncated when append is false).
    static Stdio file(std::filesystem::path path, bool append = true) {
        Stdio s(Kind::file);
        s.path_ = std::move(path);
        s.append_ = append;
        return s;
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    bool append() const { return append_; }

  private:
    explicit Stdio(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::filesystem::path path_;
    bool append_ = true;
};

class Command {
  public:
    // A program without "/" is looked up on PATH (the child's PATH when the command sets one).
    explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

    Command& arg(std::string value) {
        args_.push_back(std::move(value));
        return *this;
    }
    Command& args(std::vector<std::string> values) {
        for (auto& v : values) {
            args_.push_back(std::move(v));
        }
        return *this;
    }
    Command& env(std::string name, std::string value) {
        env_[std::move(name)] = std::move(value);
        return *this;
    }
    Command& env_remove(std::string name) {
        env_[std::move(name)] = std::nullopt;
        return *this;
    }
    // Starts from an empty environment instead of this process's one; env() still adds to it.
    Command& env_clear() {
        env_clear_ = true;
        env_.clear();
        return *this;
    }
    Command& current_dir(std::filesystem::path dir) {
        cwd_ = std::move(dir);
        return *this;
    }
    Command& set_stdin(Stdio s) {
        stdin_ = std::move(s);
        return *this;
    }
    Command& set_stdout(Stdio s) {
        stdout_ = std::move(s);
        return *this;
    }
    Command& set_stderr(Stdio s) {
        stderr_ = std::move(s);
        return *this;
    }
    // The signal the child gets when the spawning thread ends (see the note at the top).
    Command& parent_death_signal(int signal) {
        parent_death_signal_ = signal;
        return *this;
    }
    // Kill (SIGKILL) and reap the child when its Child handle is destroyed while it still runs.
    Command& kill_on_drop(bool on = true) {
        kill_on_drop_ = on;
        return *this;
    }

    // The child leads a process group of its own, so that kill_group() reaches its children too.
    Command& new_process_group(bool on = true) {
        new_process_group_ = on;
        return *this;
    }

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }

  private:
    friend class Spawner;
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::map<std::string, std::optional<std::string>> env_;
    bool env_clear_ = false;
    std::optional<std::filesystem::path> cwd_;
    Stdio stdin_ = Stdio::inherit();
    Stdio stdout_ = Stdio::inherit();
    Stdio stderr_ = Stdio::inherit();
    std::optional<int> parent_death_signal_;
    bool kill_on_drop_ = false;
    bool new_process_group_ = false;
};

class ExitStatus {
  public:
    static ExitStatus from_wait_status(int status);

    // The exit code when the process exited, nothing when a signal ended it.
    std::optional<int> code() const;
    std::optional<int> signal() const;
    bool success() const { return code() == 0; }
    int raw() const { return status_; }
    bool operator==(const ExitStatus&) const = default;

  private:
    int status_ = 0;
};

// "exit status: N" or "signal: N (SIGNAME)"
std::string to_string(const ExitStatus& status);
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

// The parent's end of a child's output.
class ReadPipe {
  public:
    explicit ReadPipe(int fd) : fd_(fd) {}
    ReadPipe(ReadPipe&& other) noexcept;
    ReadPipe& operator=(ReadPipe&& other) noexcept;
    ~ReadPipe();

    // Up to MAX bytes; empty at end of file.
    [[nodiscard]] tl::expected<std::string, Error> read_some(std::size_t max = 65536);
    // The next line without its "\n" (a final line without one included); nothing at end of file.
    [[nodiscard]] tl::expected<std::optional<std::string>, Error> read_line();
    // Everything up to end of file.
    [[nodiscard]] tl::expected<std::string, Error> read_to_end();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string buffer_;
};

// The parent's end of a child's standard input.
class WritePipe {
  public:
    explicit WritePipe(int fd) : fd_(fd) {}
    WritePipe(WritePipe&& other) noexcept;
    WritePipe& operator=(WritePipe&& other) noexcept;
    ~WritePipe();

    [[nodiscard]] tl::expected<void, Error> write(std::string_view bytes);
    // The child sees end of file.
    void close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

class Child {
  public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const;

    std::optional<WritePipe> take_stdin();
    std::optional<ReadPipe> take_stdout();
    std::optional<ReadPipe> take_stderr();

    // Blocks until the child ends. The child's standard input, when still held here, is closed first
    // so that a child reading it to the end cannot keep the wait from returning. Other threads may
    // kill() or try_wait() meanwhile.
    [[nodiscard]] tl::expected<ExitStatus, Error> wait();
    // Nothing when the child still runs after TIMEOUT.
    [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> wait_for(std::chrono::milliseconds timeout);
    // Does not block.
    [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> try_wait();
    bool is_alive();
    // Sends the signal; a child that has already ended is left alone and this succeeds.
    [[nodiscard]] tl::expected<void, Error> kill(int signal = SIGKILL);
    // Sends the signal to the child's process group (a child started with new_process_group only); a group
    // that has no members left is not an error. Once the child is reaped this does nothing, like kill():
    // its pid, the group's id, may by then name someone else's group.
    [[nodiscard]] tl::expected<void, Error> kill_group(int signal = SIGKILL);
    // Ends the child's process group: SIGNAL to the group, then SIGKILL to it once the child has ended or
    // GRACE has passed, and only then the child reaped, so that the last signal still reaches members that
    // outlive it (their group id stays the child's until it is reaped). A child reaped before is left
    // alone and its status returned.
    [[nodiscard]] tl::expected<ExitStatus, Error> stop_group(int signal, std::chrono::milliseconds grace);

    struct State;

  private:
    friend class Spawner;
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

[[nodiscard]] tl::expected<Child, Error> spawn(const Command& command);

struct Output {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs the command to its end with both outputs piped and collected (standard input: null unless the
// command sets it).
[[nodiscard]] tl::expected<Output, Error> output(Command command);
// The same with a time limit: a child still running after LIMIT is killed (SIGKILL) and reaped, and the
// call fails with ETIMEDOUT.
[[nodiscard]] tl::expected<Output, Error> output(Command command, std::chrono::milliseconds limit);

}  // namespace common::process
