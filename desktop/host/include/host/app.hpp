// The desktop application framework: an application builder with plugins, a command handler and a setup
// hook; one window whose webview shows the carried web assets (common/resources, names "ui/<path>") at
// tessary://localhost/<path>; the page's bridge (`window.__TESSARY__.invoke(cmd, args)` returning a
// Promise, and `new window.__TESSARY__.Channel()` passed as an argument and serialised as
// "__CHANNEL__:<id>"); run events; managed state, paths and the JSON stores.
//
//   host::Builder builder(config);
//   builder.plugin(host::plugins::log()).invoke_handler(dispatch).setup(setup_hook);
//   auto app = builder.build();            // the window's widgets are made in run()
//   app->run([](host::AppHandle app, const host::RunEvent& event) { ... });
//
// Threads: run(), the setup hook, the command handler and the run-event callback run on the thread that
// called run() (the event loop). Responders, channels and AppHandle calls may be used from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/json.hpp"
#include "host/paths.hpp"
#include "host/state.hpp"
#include "host/store.hpp"

namespace host {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // below tessary://localhost/
    int width = 1100;                // inner size
    int height = 700;
    int min_width = 800;
    int min_height = 700;
    std::string title;
};

// The window's sizes on a screen whose work area (the monitor less its panels) is `width` × `height`:
// the initial and the minimum inner size each no larger than the area.
[[nodiscard]] WindowConfig fitted_to_work_area(WindowConfig window, int width, int height);

struct AppConfig {
    std::string product_name;
    std::optional<std::string> version;
    std::string identifier;
    WindowConfig window;
    // Replaces the executable's directory as the resource directory.
    std::optional<std::filesystem::path> resource_dir;
};

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
    RunEventKind kind;
    std::optional<int> code;  // the code an exit request carries
};

namespace detail {
struct Core;
struct Reply;
}  // namespace detail

// The cheap, copyable handle to the running application.
class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    const AppConfig& config() const;
    // The version of the configuration, "0.0.0" without one.
    std::string version() const;
    StateRegistry& state() const;
    const PathResolver& path() const;
    StoreCollection& stores() const;

    template <class T>
    bool manage(T value) const {
        return state().manage<T>(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return state().try_get<T>();
    }

    // Sends an event to the page's `window.__TESSARY__.listen(name, callback)` listeners.
    void emit(std::string_view event, const nlohmann::json& payload) const;
    // Delivers an exit-requested run event on the event loop.
    void request_exit(int code = 0) const;
    // Writes every opened store, then ends the process with `code`.
    [[noreturn]] void exit(int code) const;

    // Runs a script in the page, after the scripts queued before it; false once the window is gone.
    bool eval(std::string script) const;

  private:
    friend class Channel;
    std::shared_ptr<detail::Core> core_;
};

// Answers one invocation; copies share the answer, and only the first answer counts. An invocation whose
// last responder goes away unanswered is rejected with "command <name> was dropped".
class Responder {
  public:
    explicit Responder(std::shared_ptr<detail::Reply> reply) : reply_(std::move(reply)) {}
    void resolve(const nlohmann::json& value) const;
    void reject(const nlohmann::json& error) const;
    // Keeps the members in the order they were set.
    void resolve_ordered(const nlohmann::ordered_json& value) const;

  private:
    std::shared_ptr<detail::Reply> reply_;
};

// One call of a command from the page.
struct Invocation {
    std::string command;
    nlohmann::json args;  // an object
    Responder responder;
    AppHandle app;

    // The argument under `key`, read with the strict JSON reader. Errors: "command <cmd> missing required
    // key <key>" and "invalid args `<key>` for command `<cmd>`: <reason>".
    template <class T>
    [[nodiscard]] tl::expected<T, std::string> arg(std::string_view key) const {
        auto value = raw_arg(key);
        if (!value) {
            return tl::unexpected(value.error());
        }
        auto read = common::json::from_value<T>(**value);
        if (!read) {
            return tl::unexpected(invalid_arg(key, read.error().to_string()));
        }
        return std::move(*read);
    }
    [[nodiscard]] tl::expected<const nlohmann::json*, std::string> raw_arg(std::string_view key) const;
    std::string invalid_arg(std::string_view key, std::string_view reason) const;
};

// The answer the page gets for a command no handler knows.
std::string unknown_command_message(std::string_view command);

// The native end of a page Channel. Messages arrive in send order; sends after the window is gone, or
// after the page that made the channel was reloaded, are dropped. send() never blocks.
class Channel {
  public:
    // From the argument value "__CHANNEL__:<id>".
    [[nodiscard]] static tl::expected<Channel, std::string> from_arg(const AppHandle& app,
                                                                     const nlohmann::json& value);
    std::uint64_t id() const { return id_; }
    // False when the message was dropped because the window or the channel's page is gone.
    bool send(const nlohmann::json& message) const;
    // Keeps the members in the order they were set.
    bool send_ordered(const nlohmann::ordered_json& message) const;

  private:
    bool send_text(const std::string& text) const;
    Channel(AppHandle app, std::uint64_t id, std::uint64_t page,
            std::shared_ptr<std::atomic<std::uint64_t>> next)
        : app_(std::move(app)), id_(id), page_(page), next_(std::move(next)) {}
    AppHandle app_;
    std::uint64_t id_;
    std::uint64_t page_;
    std::shared_ptr<std::atomic<std::uint64_t>> next_;
};

// A plugin: set up with the app before the setup hook, and answering "plugin:<name>|<command>".
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual void setup(const AppHandle&) {}
    // Whether it handled the invocation (which it may move from); `command` is without the prefix.
    virtual bool handle(const std::string& command, Invocation& invocation) = 0;
};

// Returns whether it handled the invocation (which it may move from). Not handled: the page gets
// unknown_command_message().
using CommandHandler = std::function<bool(Invocation&)>;
using SetupHook = std::function<void(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class App;

// Where a run without a window delivers what would go to the page: each answer (the command, whether it
// resolved, the value as JSON text) and each channel message (the channel id, the message as JSON text).
// Both may be called from any thread.
struct HeadlessSink {
    std::function<void(const std::string& command, bool resolved, const std::string& json)> answer;
    std::function<void(std::uint64_t channel, const std::string& json)> message;
};

class Builder {
  public:
    explicit Builder(AppConfig config);
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    // SIGINT, SIGTERM and SIGHUP become exit requests (on by default); off for a program that listens
    // itself.
    Builder& exit_on_interrupt(bool on);
    // Fails when the application identity is incomplete.
    [[nodiscard]] tl::expected<std::unique_ptr<App>, std::string> build();

  private:
    AppConfig config_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    CommandHandler handler_;
    SetupHook setup_;
    bool exit_on_interrupt_ = true;
};

class App {
  public:
    ~App();
    AppHandle handle() const { return AppHandle(core_); }
    // Creates the window, runs the setup hook, loads the start page, delivers the ready event, and runs
    // the event loop until it ends; returns the code of the exit request that ended it. The callback
    // usually ends the process itself on exit_requested or exit.
    int run(RunEventHandler on_event);

    // A run without a window: sets up the plugins and runs the setup hook on the calling thread; answers
    // and channel messages go to `sink` from then on. No run events are delivered.
    void start_headless(HeadlessSink sink);
    // Dispatches one invocation as the page would (after start_headless), on the calling thread.
    void invoke(const std::string& command, nlohmann::json args);

  private:
    friend class Builder;
    explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

// Completes on the first SIGINT, SIGTERM, SIGHUP or SIGQUIT after the call (for programs built with
// exit_on_interrupt off); runs on the async runtime.
boost::asio::awaitable<void> interrupted();

}  // namespace host
