/*
 * Carries calls from the page to native handlers and brings the results back as scripts. An
 * invocation goes through dispatch to a plugin or the command handler, and its shared reply object
 * lets one answer through. Answers, channel messages and events become JavaScript text in one
 * queue guarded by queue_mutex, which a task posted to the event loop empties in batches. The page
 * counter ties answers and channel messages to the page they were meant for, so a reload discards
 * stale ones. With a headless sink set, answers and channel messages go straight to it.
 */
#include "host/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "core.hpp"

namespace host {

namespace detail {

// Members initialise in declaration order, not in the order written here, so config must stay
// declared before paths, and paths before stores, because each reads the one before.
Core::Core(AppConfig cfg, std::vector<std::unique_ptr<Plugin>> plugin_list, CommandHandler command_handler,
           SetupHook setup_hook, bool interrupt_exits)
    : config(std::move(cfg)),
      paths(config.identifier, config.resource_dir),
      stores(paths.app_data_dir() ? std::optional(*paths.app_data_dir()) : std::nullopt),
      plugins(std::move(plugin_list)),
      handler(std::move(command_handler)),
      setup(std::move(setup_hook)),
      exit_on_interrupt(interrupt_exits) {}

// Queues a script, or returns false when the core is closed or the script is bound to a page that
// is no longer current. Without for_page the script goes to whichever page is current. True means
// queued, not run: a reload or a closing window can still discard it.
bool Core::enqueue(std::string script, std::optional<std::uint64_t> for_page) {
    std::lock_guard lock(queue_mutex);
    if (closed || (for_page && *for_page != page)) {
        return false;
    }
    scripts.push_back(std::move(script));
    schedule_drain_locked();
    return true;
}

// Page 0 means that no page has announced itself yet. Scripts queued in that time are held, and
// the first announcement raises the counter to 1 and releases them.
void Core::page_announced() {
    std::lock_guard lock(queue_mutex);
    // Scripts queued before the first page are for it; after a reload they were for the page that went.
    if (page > 0) {
        scripts.clear();
    }
    ++page;
    schedule_drain_locked();
}

std::uint64_t Core::current_page() {
    std::lock_guard lock(queue_mutex);
    return page;
}

// The caller must hold queue_mutex. One pending task serves every script queued before it runs:
// three quick calls to enqueue post once and give one batch of three.
void Core::schedule_drain_locked() {
    if (page == 0 || drain_scheduled || scripts.empty()) {
        return;
    }
    drain_scheduled = true;
    post([self = shared_from_this()] {
        std::vector<std::string> batch;
        {
            std::lock_guard lock(self->queue_mutex);
            // Cleared under the same lock that empties the queue, so a script added afterwards
            // schedules a new drain and is not left waiting.
            self->drain_scheduled = false;
            if (self->closed || self->view == nullptr) {
                self->scripts.clear();
                return;
            }
            batch.assign(std::make_move_iterator(self->scripts.begin()),
                         std::make_move_iterator(self->scripts.end()));
            self->scripts.clear();
        }
        // Runs after the lock is released, so other threads can go on queueing meanwhile.
        self->run_scripts(std::move(batch));
    });
}

// Routes by prefix: "plugin:store|get" has its bar at index 12, giving the plugin name "store" and
// the command "get". A "plugin:" command without a bar or with an unknown name is rejected and
// never reaches the application's handler.
void Core::dispatch(const std::string& command, std::uint64_t id, nlohmann::json args) {
    auto self = shared_from_this();
    auto reply = std::make_shared<Reply>(self, id, command);
    reply->page = current_page();
    // A second responder is kept here because the handler may move from the invocation, and a
    // rejection must still be possible afterwards.
    Responder responder(reply);
    Invocation invocation{command, args.is_object() ? std::move(args) : nlohmann::json::object(), responder,
                          AppHandle(self)};
    bool handled = false;
    if (command.starts_with("plugin:")) {
        const auto bar = command.find('|');
        if (bar != std::string::npos) {
            const std::string name = command.substr(7, bar - 7);
            for (auto& plugin : plugins) {
                if (plugin->name() == name) {
                    handled = plugin->handle(command.substr(bar + 1), invocation);
                    break;
                }
            }
        }
    } else if (handler) {
        handled = handler(invocation);
    }
    if (!handled) {
        responder.reject(unknown_command_message(command));
    }
}

// Runs when the last responder copy goes away, so a handler that returns true but neither answers
// nor keeps a copy still settles the call.
Reply::~Reply() {
    if (!answered) {
        answer(false, "command " + command + " was dropped");
    }
}

void Reply::answer(bool ok, const nlohmann::json& payload) {
    answer_text(ok, script_json(payload));
}

void Reply::answer_text(bool ok, const std::string& text) {
    {
        std::lock_guard lock(mutex);
        if (answered) {
            return;
        }
        // Set under the lock and before delivery, so of two racing threads just one delivers, and
        // the sink is called without the mutex held.
        answered = true;
    }
    if (core->headless) {
        core->headless->answer(command, ok, text);
        return;
    }
    core->enqueue("window.__TESSARY_IPC__.settle(" + std::to_string(id) + "," + (ok ? "true" : "false") +
                      "," + text + ");",
                  page);
}

std::string script_json(const nlohmann::json& value) {
    // Invalid UTF-8 is replaced instead of making dump throw, which matters because the reply's
    // destructor also comes through here.
    return script_safe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string script_json(const nlohmann::ordered_json& value) {
    return script_safe(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Expects JSON text, where these characters can occur only inside strings, so the escape keeps the
// value unchanged. Each three-byte sequence becomes six ASCII characters; compare stops at the end
// of the text, so a cut-off sequence is copied as it is.
std::string script_safe(std::string text) {
    // Line and paragraph separators end a line in older script grammars.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace detail

// On an 1024 × 600 area, a 1100 × 700 window with a minimum of 800 × 700 becomes 1024 × 600 with a
// minimum of 800 × 600. A width or height of zero or less leaves that dimension alone.
WindowConfig fitted_to_work_area(WindowConfig window, int width, int height) {
    if (width > 0) {
        window.width = std::min(window.width, width);
        window.min_width = std::min(window.min_width, width);
    }
    if (height > 0) {
        window.height = std::min(window.height, height);
        window.min_height = std::min(window.min_height, height);
    }
    return window;
}

const AppConfig& AppHandle::config() const {
    return core_->config;
}
std::string AppHandle::version() const {
    return core_->config.version.value_or("0.0.0");
}
StateRegistry& AppHandle::state() const {
    return core_->state;
}
const PathResolver& AppHandle::path() const {
    return core_->paths;
}
StoreCollection& AppHandle::stores() const {
    return core_->stores;
}

// The event name is written as JSON too, so quotes in it cannot break the script.
void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    core_->enqueue("window.__TESSARY_IPC__.emit(" + detail::script_json(nlohmann::json(std::string(event))) +
                   "," + detail::script_json(payload) + ");");
}

bool AppHandle::eval(std::string script) const {
    return core_->enqueue(std::move(script));
}

void AppHandle::request_exit(int code) const {
    auto core = core_;
    // The callback is looked up on the event loop, not in the calling thread; a request that finds
    // none set is ignored.
    core->post([core, code] {
        if (core->exit_request) {
            core->exit_request(code);
        }
    });
}

// _Exit runs no destructors or atexit handlers, so stores, standard streams and the log are
// finished by hand first. The log is shut down last because a failed store write is still reported
// to it; such a failure does not stop the exit.
void AppHandle::exit(int code) const {
    if (auto flushed = core_->stores.flush_all(); !flushed) {
        common::log::error("host::store", "{}", flushed.error().message);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    common::log::shutdown();
    std::_Exit(code);
}

void Responder::resolve(const nlohmann::json& value) const {
    reply_->answer(true, value);
}
void Responder::reject(const nlohmann::json& error) const {
    reply_->answer(false, error);
}
void Responder::resolve_ordered(const nlohmann::ordered_json& value) const {
    reply_->answer_text(true, detail::script_json(value));
}

// The pointer leads into args and is valid only while args is neither changed nor moved. A key
// present with a null value counts as found.
tl::expected<const nlohmann::json*, std::string> Invocation::raw_arg(std::string_view key) const {
    auto it = args.find(key);
    if (it == args.end()) {
        return tl::unexpected("command " + command + " missing required key " + std::string(key));
    }
    return &*it;
}

std::string Invocation::invalid_arg(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(reason);
}

std::string unknown_command_message(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

tl::expected<Channel, std::string> Channel::from_arg(const AppHandle& app, const nlohmann::json& value) {
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    if (!value.is_string()) {
        return tl::unexpected(std::string("invalid channel value: expected a string"));
    }
    const auto& text = value.get_ref<const std::string&>();
    // At most 19 digits are accepted: the largest such number, just under 10^19, fits in 64 bits,
    // so the loop below cannot overflow.
    if (!text.starts_with(kPrefix) || text.size() == kPrefix.size() || text.size() > kPrefix.size() + 19) {
        return tl::unexpected("invalid channel value `" + text + "`");
    }
    std::uint64_t id = 0;
    for (char c : std::string_view(text).substr(kPrefix.size())) {
        if (c < '0' || c > '9') {
            return tl::unexpected("invalid channel value `" + text + "`");
        }
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The channel is bound to the page current at this moment. Copies share the counter, so their
    // messages form one numbered sequence starting at 0.
    return Channel(app, id, app.core_->current_page(), std::make_shared<std::atomic<std::uint64_t>>(0));
}

bool Channel::send(const nlohmann::json& message) const {
    return send_text(detail::script_json(message));
}

bool Channel::send_ordered(const nlohmann::ordered_json& message) const {
    return send_text(detail::script_json(message));
}

bool Channel::send_text(const std::string& text) const {
    if (app_.core_->headless) {
        app_.core_->headless->message(id_, text);
        return true;
    }
    // The index lets the page put messages back in send order, whatever thread each came from.
    const auto index = next_->fetch_add(1);
    return app_.core_->enqueue("window.__TESSARY_IPC__.deliver(" + std::to_string(id_) + "," +
                                   std::to_string(index) + "," + text + ");",
                               page_);
}

Builder::Builder(AppConfig config) : config_(std::move(config)) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::exit_on_interrupt(bool on) {
    exit_on_interrupt_ = on;
    return *this;
}

// The checks come before the moves, so a refused build leaves the builder intact; a successful one
// empties it.
tl::expected<std::unique_ptr<App>, std::string> Builder::build() {
    if (config_.identifier.empty()) {
        return tl::unexpected(std::string("the application identifier is empty"));
    }
    if (config_.product_name.empty()) {
        return tl::unexpected(std::string("the product name is empty"));
    }
    auto core = std::make_shared<detail::Core>(std::move(config_), std::move(plugins_), std::move(handler_),
                                               std::move(setup_), exit_on_interrupt_);
    return std::unique_ptr<App>(new App(std::move(core)));
}

void App::start_headless(HeadlessSink sink) {
    // Set before any plugin or hook runs, so that answers and messages they cause already reach
    // the sink.
    core_->headless = std::make_shared<const HeadlessSink>(std::move(sink));
    AppHandle app(core_);
    for (auto& plugin : core_->plugins) {
        plugin->setup(app);
    }
    if (core_->setup) {
        core_->setup(app);
    }
}

void App::invoke(const std::string& command, nlohmann::json args) {
    core_->dispatch(command, core_->next_headless_call.fetch_add(1), std::move(args));
}

}  // namespace host
