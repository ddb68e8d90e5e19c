// profile-sync: runs the profile-sync service as the desktop program does, for developers.
//   profile-sync run [--seconds N] [DIR...]     watch the folders and print what the service queues and
//   profiles profile-sync route METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE] profile-sync classify
//   TARGET FILE...        the items of the classification stream profile-sync embed-dirs TARGET the items of
//   the embedding-progress stream
// Every command loads the state files, starts the service, and at its end saves the state and stops the
// service. The configuration comes from the environment and the nearest ".env"; logs go to standard error
// (TESSARY_LOG, default info). Exit status 0, 1 on a failure it reports, 2 on bad usage.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/runtime.hpp"
#include "common/async/sync.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "conf/config.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/service.hpp"
#include "server/file_models.hpp"
#include "server/route_cli.hpp"
#include "server/router.hpp"
#include "server/state.hpp"

namespace ps = profile_sync;
namespace http = common::http;

namespace {

constexpr const char* kUsage =
    "usage: profile-sync run [--seconds N] [DIR...]\n"
    "       profile-sync route METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE]\n"
    "       profile-sync classify TARGET FILE...\n"
    "       profile-sync embed-dirs TARGET\n";

std::mutex output_mutex;

// Lines come from the monitor's and the profile task's threads too: each is written whole and flushed.
void line(const std::string& text) {
    std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// `event` before `data`, and the data keys in the order the window events have them.
std::string item_line(const nlohmann::json& item) {
    nlohmann::ordered_json data;
    const auto& source = item.at("data");
    for (const char* key : {"src", "total", "target", "error", "dir", "reason"}) {
        if (source.contains(key)) {
            data[key] = source.at(key);
        }
    }
    nlohmann::ordered_json out;
    out["event"] = item.at("event");
    out["data"] = std::move(data);
    return out.dump();
}

ps::Task<int> print_stream(tl::expected<server::ItemStream, server::ProfileSyncError> stream) {
    if (!stream) {
        line(stream.error().to_string());
        co_return 1;
    }
    while (auto item = co_await (*stream)()) {
        line(item_line(*item));
    }
    co_return 0;
}

// Runs the command until it ends or SIGINT/SIGTERM comes: the signal cancels it where it waits, so that the
// program saves and stops as at the end of `run`. The signal's number, or 0 with the command's status.
// Set once a stop signal came.
std::atomic<bool>& interrupted_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

int until_signal(const sigset_t& signals, std::function<ps::Task<int>()> command, int& status) {
    namespace asio = boost::asio;
    auto stop = std::make_shared<common::Notify>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto handle =
        common::spawn([stop, finished, command = std::move(command)]() -> ps::Task<std::optional<int>> {
            auto executor = co_await asio::this_coro::executor;
            auto [order, stop_error, command_error, result] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, stop->notified(), asio::deferred),
                    asio::co_spawn(executor, command(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)stop_error;
            finished->store(true);
            if (order[0] == 1 && command_error) {
                std::rethrow_exception(command_error);
            }
            if (order[0] == 1) {
                co_return result;
            }
            co_return std::nullopt;
        });
    int received = 0;
    while (!finished->load()) {
        const timespec tick{0, 100'000'000};
        if (const int signal = sigtimedwait(&signals, nullptr, &tick); signal > 0) {
            received = signal;
            interrupted_flag().store(true);
            stop->notify_one();
            break;
        }
    }
    if (auto ended = handle.get()) {
        status = *ended;
        return 0;
    }
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string& command = args[0];
    int seconds = -1;
    std::vector<std::string> dirs;
    std::optional<server::route_cli::Options> route;
    if (command == "run") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--seconds" && i + 1 < args.size()) {
                char* end = nullptr;
                seconds = static_cast<int>(std::strtol(args[++i].c_str(), &end, 10));
                if (*end != '\0' || seconds < 0) {
                    std::cerr << kUsage;
                    return 2;
                }
            } else {
                dirs.push_back(args[i]);
            }
        }
    } else if (command == "route") {
        auto parsed = server::route_cli::parse(argc - 2, argv + 2);
        if (!parsed) {
            if (!parsed.error().usage) {
                std::cerr << "profile-sync: " << parsed.error().text << "\n";
                return 1;
            }
            std::cerr << kUsage;
            return 2;
        }
        route = std::move(*parsed);
    } else if (!((command == "classify" && args.size() >= 3) ||
                 (command == "embed-dirs" && args.size() == 2))) {
        std::cerr << kUsage;
        return 2;
    }

    // SIGINT and SIGTERM end every command, waited for on this thread; every thread started from here on
    // blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    common::log::init({.filter = common::log::Filter::from_env("TESSARY_LOG", common::log::Level::info),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_error,
                                                           common::log::Color::automatic)},
                       .format = {}});
    (void)common::env::load_nearest(".env");  // a missing .env is no error: the environment may hold all
    const auto config = conf::BackendConfig::from_env();
    if (!config) {
        std::cerr << "profile-sync: " << config.error() << "\n";
        return 1;
    }
    ps::ServiceOptions options;
    options.sources = ps::EmbeddingSources::from(*config);
    options.state_dir = [dir = config->profile_cache_path] { return ps::sync_state_dir(dir); };
    if (command == "run") {
        options.on_queued = [](const ps::DirEntry& entry) {
            std::string text = "queued " + std::string(ps::kind_name(entry.event_kind.kind)) + " " +
                               common::fs::path_text(entry.path);
            if (entry.event_kind.kind == ps::SyncEventKind::ModifyDirName) {
                text += " " + common::fs::path_text(entry.event_kind.previous);
            }
            line(text);
        };
        options.on_profile = [](const std::string& key, const ps::DirProfile& profile) {
            const std::size_t length = profile.vectors.empty() ? 0 : profile.vectors.front().size();
            line("profile " + key + " " + std::to_string(profile.vectors.size()) + "x" +
                 std::to_string(length));
        };
    }
    auto state =
        server::ServerState::create(config->server_mode, false, ps::service_factory(std::move(options)));
    if (!state) {
        std::cerr << "profile-sync: " << state.error() << "\n";
        return 1;
    }
    server::BackendDeps deps;
    deps.file_models = server::model_hub_file_models(*config);
    const auto settings = server::router_settings(*config);
    http::Router router = server::build_backend_router(settings, deps);
    router.with_state(*state);

    common::block_on(state->load_server_state());
    state->start_profile_sync();
    int status = 0;
    if (command == "run") {
        if (!dirs.empty()) {
            auto request = http::Request::from_target("POST", settings.profile_prefix + "/watch");
            request.headers.set("content-type", "application/json");
            request.body = nlohmann::json(dirs).dump();
            auto response = common::block_on(router.call(std::move(request)));
            std::string message;
            if (const auto* body = std::get_if<std::string>(&response.body)) {
                auto parsed = nlohmann::json::parse(*body, nullptr, false);
                if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
                    message = parsed["message"].get<std::string>();
                }
            }
            line("watch: " + std::to_string(response.status) + " " + message);
        }
        if (seconds >= 0) {
            const timespec limit{seconds, 0};
            (void)sigtimedwait(&stop_signals, nullptr,
                               &limit);  // a signal or the time limit: both end the run
        } else {
            int received = 0;
            (void)sigwait(&stop_signals, &received);
        }
    }
    int interrupted = 0;
    if (command == "route") {
        // A 5xx answer is a failure, as for tessary-route; the answer is printed whatever its status.
        interrupted = until_signal(
            stop_signals,
            [&]() -> ps::Task<int> {
                auto response = co_await router.call(std::move(route->request));
                int answered = 0;
                // A request cut short by the signal is not answered.
                if (!interrupted_flag().load()) {
                    co_await server::route_cli::print_answer(std::move(response), answered);
                }
                co_return answered;
            },
            status);
    } else if (command == "classify") {
        // Keys are absolute paths, as the desktop program gives them.
        std::vector<std::filesystem::path> files;
        for (auto it = args.begin() + 2; it != args.end(); ++it) {
            files.push_back(std::filesystem::absolute(*it));
        }
        interrupted = until_signal(
            stop_signals,
            [&]() -> ps::Task<int> {
                co_return co_await print_stream(
                    co_await state->find_best_dir_stream(files, std::filesystem::absolute(args[1])));
            },
            status);
    } else if (command == "embed-dirs") {
        interrupted = until_signal(
            stop_signals,
            [&]() -> ps::Task<int> {
                co_return co_await print_stream(
                    co_await state->embedding_dir_stream(std::filesystem::absolute(args[1])));
            },
            status);
    }
    if (interrupted != 0) {
        status = 128 + interrupted;
    }
    auto saved = common::block_on(state->save_server_state());
    common::block_on(state->stop_profile_sync());
    if (!saved) {
        line(saved.error().to_string());
        status = 1;
    } else if (command == "run") {
        line("saved");
    }
    common::log::shutdown();
    return status;
}
