// The application's shared core, seen by the window code and the handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace host::detail {

struct Core : std::enable_shared_from_this<Core> {
    Core(AppConfig cfg, std::vector<std::unique_ptr<Plugin>> plugin_list, CommandHandler command_handler,
         SetupHook setup_hook, bool interrupt_exits);

    AppConfig config;
    StateRegistry state;
    PathResolver paths;
    StoreCollection stores;
    std::vector<std::unique_ptr<Plugin>> plugins;
    CommandHandler handler;
    SetupHook setup;
    bool exit_on_interrupt;
    // Set for a run without a window; answers and channel messages then go to it instead of the page.
    std::shared_ptr<const HeadlessSink> headless;
    std::atomic<std::uint64_t> next_headless_call{1};

    // Scripts for the page, run in queue order once a page's bridge has announced itself. Set to closed
    // when the window goes away, after which nothing is queued.
    std::mutex queue_mutex;
    std::deque<std::string> scripts;
    // Counts the pages whose bridge announced itself; a reload starts a new page whose call and channel ids
    // begin again at 1, so answers meant for an earlier page must not reach it.
    std::uint64_t page = 0;
    bool drain_scheduled = false;
    bool closed = false;
    // The window's webview (a WebKitWebView), touched only on the event loop.
    void* view = nullptr;
    // Runs scripts in the page; on the event loop.
    void run_scripts(std::vector<std::string> batch);
    // Hands a call to the event loop; from any thread, also before the loop runs.
    void post(std::function<void()> call);
    // Delivers an exit request on the event loop; set by the window.
    std::function<void(int)> exit_request;

    // With `for_page`, the script is dropped (false) once another page has announced itself.
    bool enqueue(std::string script, std::optional<std::uint64_t> for_page = std::nullopt);
    // A page's bridge has announced itself: what was queued for an earlier page is dropped.
    void page_announced();
    std::uint64_t current_page();
    void schedule_drain_locked();
    void dispatch(const std::string& command, std::uint64_t id, nlohmann::json args);
};

struct Reply {
    Reply(std::shared_ptr<Core> app_core, std::uint64_t call_id, std::string command_name)
        : core(std::move(app_core)), id(call_id), command(std::move(command_name)) {}
    ~Reply();
    void answer(bool ok, const nlohmann::json& payload);
    // `text` is the JSON text of the value.
    void answer_text(bool ok, const std::string& text);

    std::shared_ptr<Core> core;
    std::uint64_t id;
    std::string command;
    std::uint64_t page = 0;  // the page that made the call
    std::mutex mutex;
    bool answered = false;
};

// A JSON text safe to place inside a script (invalid UTF-8 replaced).
std::string script_json(const nlohmann::json& value);
std::string script_json(const nlohmann::ordered_json& value);
// JSON text made safe to place inside a script.
std::string script_safe(std::string text);

}  // namespace host::detail
