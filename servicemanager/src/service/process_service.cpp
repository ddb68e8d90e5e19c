/*
 * Runs a managed service as a child process in its own group, from port check and spawn to stop
 * and reaping. start() builds the command from a fresh spec, then watches the child briefly so
 * that an early exit is reported with its log output. child_ is the shared state: start() sets it,
 * stop() takes it, and alive() and pid() ask it. stop() and the destructor both end the group
 * through terminate(), which reads the process-wide grace time.
 */
#include "process_service.hpp"

#include <common/fs.hpp>
#include <common/log.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "service_manager::service::process";

// Atomic because terminate() may read it on a worker thread while set_stop_grace() writes it. The
// initial value is ten seconds.
std::atomic<long long>& grace_ms() {
    static std::atomic<long long> value{10'000};
    return value;
}

// Expects an errno value, which the generic category turns into its message.
SvcProcessError io_failure(int code) {
    return SvcProcessError{SvcProcessError::Kind::IoError,
                           io_error_text(std::error_code(code, std::generic_category()))};
}

// SIGTERM to the group, SIGKILL to it once the leader has ended or the grace time has passed (so children
// that ignored SIGTERM go with the group), then the leader reaped.
tl::expected<void, SvcProcessError> terminate(common::process::Child& child) {
    if (auto stopped = child.stop_group(SIGTERM, stop_grace()); !stopped)
        return tl::unexpected(io_failure(stopped.error().code));
    return {};
}

// At one poll every 50 ms, 1000 ms gives 20 polls, so a successful start takes at least about a
// second.
constexpr std::chrono::milliseconds kStartWatch{1000};
constexpr std::chrono::milliseconds kStartPoll{50};

std::uint64_t file_length(const fs::path& path) {
    // The error_code overload does not throw; a log that does not exist yet counts as length 0.
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

}  // namespace

std::chrono::milliseconds stop_grace() {
    return std::chrono::milliseconds(grace_ms().load());
}

// Applies to every process service, from the next stop on.
void set_stop_grace(std::chrono::milliseconds grace) {
    grace_ms().store(grace.count());
}

// Tests the port by binding it on IPv4 loopback. Only EADDRINUSE counts as taken: a failed socket
// call, or a bind refused for another reason such as missing permission, gives false and leaves
// the error to the service's own start.
bool port_taken(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Without this option, old connections in TIME_WAIT could make the port look taken just after
    // a stop.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // errno is read in the same expression as the bind, before close can change it.
    const bool taken =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

ProcessService::ProcessService(std::string name, std::optional<std::uint16_t> port,
                               std::optional<std::vector<fs::path>> config_paths,
                               std::unique_ptr<Installer> installer, std::function<ProcessSpec()> make_spec)
    : name_(std::move(name)),
      port_(port),
      config_paths_(std::move(config_paths)),
      installer_(std::move(installer)),
      make_spec_(std::move(make_spec)) {}

ProcessService::~ProcessService() {
    // A destructor cannot await, so terminate() runs on the current thread and may hold it for the
    // grace time.
    if (child_ && child_->is_alive()) {
        // Dropping a running service stops it, so nothing is left behind by a dropped map.
        if (auto stopped = terminate(*child_); !stopped)
            common::log::error(kTarget, "stop {} at drop: {}", name_, stopped.error().to_string());
    }
}

std::optional<int> ProcessService::pid() const {
    // A child that has ended can still be held in child_, so its pid is given only while it is
    // alive.
    if (!child_ || !child_->is_alive())
        return std::nullopt;
    return child_->pid();
}

asio::awaitable<tl::expected<void, SvcArchiveError>> ProcessService::install() {
    auto done = co_await installer_->install();
    co_return done;
}

asio::awaitable<tl::expected<void, SvcProcessError>> ProcessService::start() {
    // A held child that has already exited does not block a new start; it is replaced below.
    if (child_ && child_->is_alive()) {
        common::log::info(kTarget, "{} is already running", name_);
        co_return tl::unexpected(SvcProcessError{SvcProcessError::Kind::AlreadyRunning, name_});
    }
    // Checked before the spawn, so a busy port gives a clear error instead of a child that exits
    // on its own.
    if (port_ && port_taken(*port_))
        co_return tl::unexpected(io_failure(EADDRINUSE));
    // Built anew on each start, so the spec can reflect changes since the last one.
    const ProcessSpec spec = make_spec_();
    std::error_code ec;
    if (!spec.log_path.empty())
        fs::create_directories(spec.log_path.parent_path(), ec);
    common::process::Command command(spec.program);
    // Both streams go to one log file. The new group lets terminate() signal the program's own
    // children along with it.
    command.args(spec.args)
        .set_stdin(common::process::Stdio::null())
        .set_stdout(common::process::Stdio::file(spec.log_path, true))
        .set_stderr(common::process::Stdio::file(spec.log_path, true))
        .new_process_group();
    if (!spec.cwd.empty())
        command.current_dir(spec.cwd);
    for (const auto& [key, value] : spec.env)
        command.env(key, value);
    // Measured before the spawn, so a failed start quotes only its own output: with 4096 bytes
    // already in the log, the tail is taken from offset 4096.
    const std::uint64_t log_start = file_length(spec.log_path);
    auto child = common::process::spawn(command);
    if (!child) {
        common::log::error(kTarget, "start {} error: {}", name_, to_string(child.error()));
        co_return tl::unexpected(io_failure(child.error().code));
    }
    child_ = std::make_shared<common::process::Child>(std::move(*child));
    // A program that refuses its configuration ends at once; that is a failed start, not a started one.
    for (auto waited = std::chrono::milliseconds(0); waited < kStartWatch; waited += kStartPoll) {
        auto status = child_->try_wait();
        // A failed query is not taken as an exit, so polling goes on.
        if (status && *status) {
            // Cleared so that pid(), alive() and stop() find no child after a failed start; the
            // exit status needed for the text is held in the local.
            child_.reset();
            std::string text = name_ + " exited at start (" + to_string(**status) + ")";
            if (auto tail = common::fs::log_tail(spec.log_path, log_start); !tail.empty())
                text += ": " + tail;
            common::log::error(kTarget, "start {} error: {}", name_, text);
            co_return tl::unexpected(SvcProcessError{SvcProcessError::Kind::NotStarted, text});
        }
        co_await common::sleep(kStartPoll);
    }
    common::log::info(kTarget, "{} started, pid {}", name_, child_->pid());
    co_return tl::expected<void, SvcProcessError>{};
}

asio::awaitable<tl::expected<void, SvcProcessError>> ProcessService::stop() {
    // Taken out before the suspension below, so a second stop() meanwhile gets NotStarted and does
    // not signal the group again.
    auto child = std::move(child_);
    child_.reset();
    if (!child) {
        common::log::error(kTarget, "{} is not running", name_);
        co_return tl::unexpected(SvcProcessError{SvcProcessError::Kind::NotStarted, name_});
    }
    common::log::info(kTarget, "try to stop {}", name_);
    // The lambda holds its own reference, so the child outlives this service if it is destroyed
    // during the wait. Running it through common::blocking keeps the grace time off the event
    // loop.
    auto work = [child] { return terminate(*child); };
    auto stopped = co_await common::blocking(std::move(work));
    co_return stopped;
}

asio::awaitable<bool> ProcessService::alive() {
    if (!child_) {
        common::log::info(kTarget, "{} is not start", name_);
        co_return false;
    }
    // Three outcomes: a failed query counts as alive, since it does not prove an exit; an exit
    // status means stopped; an empty status means still running.
    auto status = child_->try_wait();
    if (!status) {
        common::log::warn(kTarget, "can not get {} status, please check", name_);
        co_return true;
    }
    if (*status) {
        common::log::info(kTarget, "{} is stopped", name_);
        co_return false;
    }
    common::log::info(kTarget, "{} is run on port {}", name_,
                      port_ ? std::to_string(*port_) : std::string("None"));
    co_return true;
}

}  // namespace service_manager
