// How the desktop program ends: the ordered shutdown, the interrupt watcher and the shutdown request it
// sends, the run events, the app-open event; and the ending of older instances at start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/async/channel.hpp"
#include "common/async/sync.hpp"
#include "common/log.hpp"
#include "desktop/utils.hpp"
#include "host/app.hpp"

namespace desktop {

// The shutdown request channel (4 messages without data) and the lock its one receiver holds while it
// waits.
struct ShutdownRequests {
    struct Request {};
    common::Channel<Request> channel{4};
    common::AsyncMutex receiver;
};

// Stops the moves still copying (their partial copies removed), stops the services (and rewrites
// `.kel_config`), saves the server state, the selected models and the application configuration, kills both
// model servers, pauses 200 ms and logs "Shutdown completed". Each step runs only for a registered state; no
// failure stops the sequence.
boost::asio::awaitable<void> graceful_shutdown(host::AppHandle app);

// Runs the shutdown the first time only; a later caller waits until it has finished. The returned guard
// keeps every other caller waiting, so the holder can end the process before anyone runs on.
class ShutdownOnce {
  public:
    [[nodiscard]] boost::asio::awaitable<common::AsyncMutex::Guard> run(const host::AppHandle& app);

  private:
    common::AsyncMutex lock_;
    bool done_ = false;
};

// The process's shutdown, then exit code 0.
boost::asio::awaitable<void> shutdown_and_exit(host::AppHandle app);

// The first SIGINT, SIGTERM, SIGHUP or SIGQUIT: logs "Received Ctrl+C, shutting down..." and sends one
// request; the default disposition is back in place afterwards, so a second one ends the process at once.
boost::asio::awaitable<void> ctrl_c_watcher(std::shared_ptr<ShutdownRequests> requests);
// Waits for the request, then shuts down and exits; a channel closed without one is no request.
boost::asio::awaitable<void> exit_waiter(host::AppHandle app, std::shared_ptr<ShutdownRequests> requests);
// Ready starts the exit waiter; exit requested and exit shut down and exit with 0 on this thread.
void run_event_handler(const std::shared_ptr<ShutdownRequests>& requests, const host::AppHandle& app,
                       const host::RunEvent& event);
// The application's identity and window ("Tessary", its version, the identifier).
host::AppConfig program_config();

// The framework's plugins in the program's order: http, store, dialog, fs, os, opener, shell, log.
void add_program_plugins(host::Builder& builder);

// What the program does once its framework is up: the logger (console output on `console`), the
// application version, the environment file, the configuration, the removal of partial copies left by
// moves of a killed run, the log clean-up (3 days) and the start-up task, in this order.
// `env`, when given, is the environment file already written and loaded before the window started.
void setup_steps(const host::AppHandle& app, common::log::Stream console,
                 std::optional<PreparedEnv> env = std::nullopt);

// Sends the "app_open" usage event.
boost::asio::awaitable<void> app_open_task();

// Other processes of this program (`/proc/PID/exe` is `exe`, also as "<exe> (deleted)") with the real
// uid `uid`, found below `proc_root`.
std::vector<pid_t> find_other_instances(const std::filesystem::path& proc_root,
                                        const std::filesystem::path& exe, uid_t uid, pid_t self);
// Asks every other instance to shut down (SIGTERM), kills one still running after `grace` (SIGKILL), and
// answers the pids it ended once all are gone.
[[nodiscard]] tl::expected<std::vector<pid_t>, std::string> end_older_instances(
    std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace desktop
