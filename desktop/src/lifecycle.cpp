/*
 * Takes the desktop program through its start and its end. On the way out, Ctrl+C goes through a
 * request channel to a waiter spawned on the ready event, while the host's exit events run the
 * shutdown directly; both meet in one process-wide ShutdownOnce, whose lock and flag keep
 * completed steps from running again. The steps save or stop what is registered in the app state
 * and go on past reported failures. On the way in, older instances of the same executable and user
 * are asked to end and then killed, and setup runs from the logger to the start-up task.
 */
#include "desktop/lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/async/clock.hpp"
#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "desktop/config.hpp"
#include "desktop/llama.hpp"
#include "desktop/logging.hpp"
#include "desktop/selected_model.hpp"
#include "desktop/state.hpp"
#include "desktop/utils.hpp"
#include "host/app.hpp"
#include "host/plugins.hpp"
#include "model_hub/client.hpp"
#include "util/device.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/telemetry/client.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "tessary";
constexpr std::string_view kDeleted = " (deleted)";

ShutdownOnce& process_shutdown() {
    static ShutdownOnce once;
    return once;
}

// Takes the first number after "Uid:", which in /proc is the real user id: "Uid:\t1000\t0\t0\t0"
// gives 1000. A missing file, line or number gives nothing, which find_other_instances treats as
// no match.
std::optional<uid_t> real_uid(const std::filesystem::path& status_file) {
    std::ifstream in(status_file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Uid:")) {
            std::istringstream fields(line.substr(4));
            uid_t uid = 0;
            if (fields >> uid) {
                return uid;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> graceful_shutdown(host::AppHandle app) {
    // A move to another disk that is still copying stops and takes its partial copy with it.
    common::fs::stop_moves();
    // A rename or a sort waiting on a model endpoint ends now instead of holding the exit.
    model_hub::cancel_all_requests();
    // Each state is optional: one that was never registered skips its steps, so an exit early in
    // start-up still completes.
    if (auto state = app.try_state<AppState>()) {
        common::log::info(kTarget, "Stopping services...");
        common::log::info(kTarget, "Stopping service-manager");
        {
            // Held while the services stop and released with the block, before the server state is
            // saved.
            auto guard = co_await state->service_manager.api.state->mutex.lock();
            // The exit goes on whatever the services answer; their own lines tell what happened.
            (void)co_await service_manager_shutdown_all(state->service_manager.api.state->value);
        }
        common::log::info(kTarget, "Stopping save tessary cache");
        // As above: the save logs its own failures and the exit goes on.
        (void)co_await state->server_state.save_server_state();
        co_await stop_profile_sync(state->server_state);
    }
    if (auto models = app.try_state<ModelState>()) {
        common::log::info(kTarget, "Stopping save selected models");
        auto guard = co_await models->lock.lock();
        // Best effort at exit: a store that cannot be written is reported when the stores are flushed.
        (void)store_selected_models(models->selection, app);
    }
    if (auto config = app.try_state<AppConfigState>()) {
        common::log::info(kTarget, "Stopping save app config");
        auto guard = co_await config->lock.lock();
        // As for the selected models.
        (void)store_app_config(config->config, app);
    }
    if (auto children = app.try_state<LlamaChild>()) {
        common::log::info(kTarget, "Stopping llama");
        co_await children->kill_all_llama();
    }
    co_await common::sleep(std::chrono::milliseconds(200));
    common::log::info(kTarget, "Shutdown completed");
}

// The guard goes back to the caller and keeps later callers waiting until it is dropped; they then
// find done_ set and get the guard without repeating the steps.
boost::asio::awaitable<common::AsyncMutex::Guard> ShutdownOnce::run(const host::AppHandle& app) {
    auto guard = co_await lock_.lock();
    if (!done_) {
        co_await graceful_shutdown(app);
        // Set after the steps, so a shutdown that threw is tried again by the next caller.
        done_ = true;
    }
    co_return guard;
}

boost::asio::awaitable<void> shutdown_and_exit(host::AppHandle app) {
    // Held across the exit, so a second trigger cannot pass here while the first is ending the
    // program.
    auto guard = co_await process_shutdown().run(app);
    try {
        app.exit(0);
    } catch (const std::exception& e) {
        // The servers are stopped and the state is saved by now: a process left running would be a window
        // without them, so it ends, and says that it failed.
        common::log::error(kTarget, "exit after the shutdown failed. {}", e.what());
        // std::_Exit runs no destructors or exit handlers, so buffered output is flushed by hand
        // first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

boost::asio::awaitable<void> ctrl_c_watcher(std::shared_ptr<ShutdownRequests> requests) {
    co_await host::interrupted();
    common::log::info(kTarget, "Received Ctrl+C, shutting down...");
    // A receiver that is gone needs no request.
    (void)co_await requests->channel.send(ShutdownRequests::Request{});
}

boost::asio::awaitable<void> exit_waiter(host::AppHandle app, std::shared_ptr<ShutdownRequests> requests) {
    std::optional<ShutdownRequests::Request> request;
    {
        auto guard = co_await requests->receiver.lock();
        request = co_await requests->channel.receive();
    }
    if (request) {
        co_await shutdown_and_exit(std::move(app));
    }
}

void run_event_handler(const std::shared_ptr<ShutdownRequests>& requests, const host::AppHandle& app,
                       const host::RunEvent& event) {
    switch (event.kind) {
        case host::RunEventKind::ready:
            common::spawn(exit_waiter(app, requests));
            break;
        case host::RunEventKind::exit_requested:
        case host::RunEventKind::exit:
            // Blocks the calling thread until the saves are done, since the program may end once
            // the handler returns. After an earlier completed shutdown the steps are not repeated.
            common::block_on(shutdown_and_exit(app));
            break;
    }
}

boost::asio::awaitable<void> app_open_task() {
    common::log::info(kTarget, "start send app open event");
    // The client logs a failed send itself; its answer is of no use here.
    (void)co_await util::telemetry::send_event(util::telemetry::AppOpen{}, util::device_sn());
}

// Lists the processes whose exe link names `exe` and whose real user is `uid`, leaving out `self`.
// The root is a parameter, so a made-up tree can take the place of /proc.
std::vector<pid_t> find_other_instances(const std::filesystem::path& proc_root,
                                        const std::filesystem::path& exe, uid_t uid, pid_t self) {
    std::vector<pid_t> found;
    const std::string own = exe.string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "net". Process directories are named by
        // digits alone, and the test also keeps std::stol from throwing on text.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) {
            continue;
        }
        std::error_code link_ec;
        std::string target = std::filesystem::read_symlink(entry.path() / "exe", link_ec).string();
        if (link_ec) {
            continue;  // another user's process, a kernel thread, or one that has just ended
        }
        // The kernel adds this suffix when the running file was removed or replaced: "/opt/a
        // (deleted)" is compared as "/opt/a". A link equal to `own` stays whole, in case the path
        // really ends that way.
        if (target.ends_with(kDeleted) && target != own) {
            target.resize(target.size() - kDeleted.size());
        }
        // An unreadable user id is an empty optional, which differs from any uid, so such a
        // process is passed over.
        if (target != own || real_uid(entry.path() / "status") != uid) {
            continue;
        }
        found.push_back(pid);
    }
    return found;
}

// Sends SIGTERM, waits up to `grace`, sends SIGKILL to what is left and waits up to five seconds
// more. Success returns the processes found at the start, however they ended; with a grace of zero
// SIGKILL follows after one look.
tl::expected<std::vector<pid_t>, std::string> end_older_instances(std::chrono::milliseconds grace) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return tl::unexpected("cannot read /proc/self/exe: " + ec.message());
    }
    auto own = exe.string();
    // This process may itself run from a replaced file; with the suffix left on, its path would
    // not match an instance running from the new file.
    if (own.ends_with(kDeleted)) {
        own.resize(own.size() - kDeleted.size());
    }
    const uid_t uid = ::getuid();
    const pid_t self = ::getpid();
    const auto others = find_other_instances("/proc", own, uid, self);
    for (pid_t pid : others) {
        ::kill(pid, SIGTERM);
    }
    auto still_running = [&] {
        // A fresh scan also compares path and user, so a pid that now belongs to another program
        // no longer counts. Keeping to `others` leaves out an instance that started in the
        // meantime.
        const auto now = find_other_instances("/proc", own, uid, self);
        std::vector<pid_t> left;
        for (pid_t pid : others) {
            if (std::find(now.begin(), now.end(), pid) != now.end()) {
                left.push_back(pid);
            }
        }
        return left;
    };
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto left = still_running();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = still_running();
    }
    for (pid_t pid : left) {
        ::kill(pid, SIGKILL);
    }
    // A killed process is gone within moments unless the kernel holds it in an uninterruptible wait.
    const auto kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(left = still_running()).empty()) {
        if (std::chrono::steady_clock::now() >= kill_deadline) {
            return tl::unexpected("process " + std::to_string(left.front()) + " did not end after SIGKILL");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return others;
}

host::AppConfig program_config() {
    host::AppConfig config;
    config.product_name = "Tessary";
    config.window.title = "Tessary";
    config.version = "1.2.20";
    // setup_steps and llama_log_path pass this identifier on to find the log directory.
    config.identifier = std::string(util::kAppIdentifier);
    return config;
}

void add_program_plugins(host::Builder& builder) {
    builder.plugin(host::plugins::http())
        .plugin(host::plugins::store())
        .plugin(host::plugins::dialog())
        .plugin(host::plugins::fs())
        .plugin(host::plugins::os())
        .plugin(host::plugins::opener())
        .plugin(host::plugins::shell())
        .plugin(host::plugins::log());
}

void setup_steps(const host::AppHandle& app, common::log::Stream console, std::optional<PreparedEnv> env) {
    init_logger(app, true, console);
    init_app_version(app);
    // An environment prepared before this call is reported now that the logger is set up;
    // otherwise it is prepared here, ahead of the config.
    if (env) {
        report_env_file(*env);
    } else {
        prepare_env_file(app);
    }
    init_app_config(app);
    remove_abandoned_moves(app);
    util::clean_old_logs(util::AppHandle{app.config().identifier}, 3);
    // Setup returns after the start-up task has finished, not once it is queued.
    common::block_on(startup_task(app));
}

}  // namespace desktop
