/*
 * Finds a program in the app's resource directory, starts it with piped output and turns its run
 * into a stream of events. A SidecarCommand is looked up by name, filled in by chained setters and
 * then spawned, which yields the event stream together with a CommandChild for the same process. A
 * detached thread reads stdout, a second one reads stderr, and the first then waits for the child,
 * sends one last `terminated` or `error` event and closes the channel. That thread and the
 * caller's handle share ownership of the child.
 */
#include "host/shell.hpp"

#include <thread>

#include "common/fs.hpp"
#include "common/process.hpp"

namespace host::shell {

namespace {

// 3 gives `Some(3)` and an empty optional gives `None`, the way Rust prints an Option.
std::string optional_text(const std::optional<int>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// Copies one pipe into the stream until end of file.
// A failed send means the listener has gone, and the events are of no use to anyone else.
void pump(common::process::ReadPipe pipe, CommandEvent::Kind kind, const EventStream& events) {
    // Reading goes on even after a failed send, because an unread pipe would fill up and block the
    // child on its next write.
    for (;;) {
        auto chunk = pipe.read_some();
        // A read error ends this pipe only. The other pipe and the wait carry on, so an `error`
        // event is not necessarily the last one.
        if (!chunk) {
            (void)events->try_send(CommandEvent{CommandEvent::Kind::error,
                                                common::process::to_string(chunk.error()), std::nullopt,
                                                std::nullopt});
            return;
        }
        if (chunk->empty()) {
            return;
        }
        (void)events->try_send(CommandEvent{kind, std::move(*chunk), std::nullopt, std::nullopt});
    }
}

}  // namespace

std::string termination_text(const CommandEvent& event) {
    return "TerminatedPayload { code: " + optional_text(event.code) +
           ", signal: " + optional_text(event.signal) + " }";
}

pid_t CommandChild::pid() const {
    return child_->pid();
}

tl::expected<void, std::string> CommandChild::kill() const {
    return child_->kill(SIGKILL).map_error(
        [](const common::process::Error& e) { return common::process::to_string(e); });
}

bool CommandChild::running() const {
    return child_->is_alive();
}

tl::expected<SidecarCommand, std::string> SidecarCommand::sidecar(const AppHandle& app,
                                                                  const std::string& name) {
    // The name must be a single path component: a slash or `..` could lead out of the resource
    // directory, and an absolute path would replace it altogether when joined.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return tl::unexpected("invalid sidecar name `" + name + "`");
    }
    auto dir = app.path().resource_dir();
    if (!dir) {
        return tl::unexpected(dir.error().message);
    }
    for (const auto& candidate : {*dir / name, *dir / "resources" / name}) {
        std::error_code ec;
        // The error_code overload makes a missing candidate count as "no" instead of throwing, so
        // the search moves on to the `resources` subdirectory.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return SidecarCommand(candidate);
        }
    }
    return tl::unexpected("sidecar " + name + " not found in " + common::fs::path_text(*dir));
}

SidecarCommand& SidecarCommand::args(std::vector<std::string> values) {
    // Values are appended, so repeated calls add up rather than replace each other.
    for (auto& value : values) {
        args_.push_back(std::move(value));
    }
    return *this;
}

SidecarCommand& SidecarCommand::current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
}

SidecarCommand& SidecarCommand::kill_with_parent() {
    kill_with_parent_ = true;
    return *this;
}

tl::expected<Spawned, std::string> SidecarCommand::spawn() const {
    common::process::Command command(program_);
    command.args(args_)
        .set_stdin(common::process::Stdio::null())
        .set_stdout(common::process::Stdio::pipe())
        .set_stderr(common::process::Stdio::pipe());
    if (cwd_) {
        command.current_dir(*cwd_);
    }
    if (kill_with_parent_) {
        command.parent_death_signal(SIGKILL);
    }
    auto spawned = common::process::spawn(command);
    if (!spawned) {
        return tl::unexpected(common::process::to_string(spawned.error()));
    }
    auto child = std::make_shared<common::process::Child>(std::move(*spawned));
    auto events = std::make_shared<common::Channel<CommandEvent>>();
    // The pipes are moved out of the shared child, so each reading thread owns the one it reads.
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Reading threads of their own, so that a long-running child never holds a pool thread.
    std::thread([child, events, out = std::move(out), err = std::move(err)]() mutable {
        std::thread err_reader;
        // Both pipes are read at the same time. Read one after the other, a child that filled the
        // second would block and never close the first.
        if (err) {
            err_reader = std::thread([events, pipe = std::move(*err)]() mutable {
                pump(std::move(pipe), CommandEvent::Kind::stderr_chunk, events);
            });
        }
        if (out) {
            pump(std::move(*out), CommandEvent::Kind::stdout_chunk, events);
        }
        // Joined before the wait, so that no output chunk can follow the termination event.
        if (err_reader.joinable()) {
            err_reader.join();
        }
        auto status = child->wait();
        // As in pump: a send fails only when the listener has gone.
        if (status) {
            (void)events->try_send(
                CommandEvent{CommandEvent::Kind::terminated, {}, status->code(), status->signal()});
        } else {
            (void)events->try_send(
                CommandEvent{CommandEvent::Kind::error, common::process::to_string(status.error()), {}, {}});
        }
        // Closing comes last: it is what ends a listener's receive loop once the queued events are
        // taken.
        events->close();
    }).detach();
    return Spawned{std::move(events), CommandChild(std::move(child))};
}

}  // namespace host::shell
