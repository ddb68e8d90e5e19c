// The window, its webview and the event loop (GTK 3, WebKitGTK 4.1).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge_script.hpp"
#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "common/resources.hpp"
#include "core.hpp"

namespace host {

namespace detail {

// Hands the call over to the GTK main loop: it is moved to the heap because the idle source
// outlives this function, and the source's destroy callback deletes it. The priority is above
// GTK's redraw and the usual idle priority, so posted calls do not wait for a quiet loop.
void Core::post(std::function<void()> call) {
    auto* heap = new std::function<void()>(std::move(call));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One-shot: removing the source is also what triggers the delete below.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Must run on the GTK thread while the view is set, as there is no null check here. Scripts start
// in batch order; without a callback their results and errors are dropped.
void Core::run_scripts(std::vector<std::string> batch) {
    auto* web_view = WEBKIT_WEB_VIEW(view);
    for (const auto& script : batch) {
        webkit_web_view_evaluate_javascript(web_view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

namespace {

constexpr std::string_view kScheme = "tessary";
// The closing slash matters to the prefix tests below: without it, a longer host name that merely
// begins with "localhost" would match too.
constexpr std::string_view kOrigin = "tessary://localhost/";

// Compares suffixes case-sensitively: "app.js" gives "text/javascript", but "app.JS" falls through
// to the generic binary type.
std::string_view mime_type(std::string_view path) {
    struct Type {
        std::string_view suffix;
        std::string_view mime;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".jpg", "image/jpeg"},        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".wasm", "application/wasm"},
    };
    for (const auto& type : kTypes) {
        if (path.ends_with(type.suffix)) {
            return type.mime;
        }
    }
    return "application/octet-stream";
}

// The window's state; lives on the stack of App::run for the whole event loop.
struct Window {
    std::shared_ptr<Core> core;
    RunEventHandler on_event;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // on_configure reads these fitted values, so the enforced minimum is the fitted one.
    WindowConfig size = {};  // the configured sizes, fitted to the screen
    bool exiting = false;
    int exit_code = 0;

    void deliver(const RunEvent& event) {
        if (on_event) {
            on_event(AppHandle(core), event);
        }
    }

    // An exit request that the handler did not end the process on closes the window and ends the loop.
    void exit_requested(std::optional<int> code) {
        // The first request wins: once one has gone through, later ones neither reach the handler
        // nor change the exit code.
        if (exiting) {
            return;
        }
        deliver(RunEvent{RunEventKind::exit_requested, code});
        exiting = true;
        // A window close or a signal carries no code and gives 0.
        exit_code = code.value_or(0);
        close();
    }

    // Can run twice without harm, since the window pointer is null after the first pass. App::run
    // calls it too when the loop ended without an exit request.
    void close() {
        {
            // The flag and the queue change under one lock, so no other holder of it can see the
            // core closed with scripts still queued.
            std::lock_guard lock(core->queue_mutex);
            core->closed = true;
            core->scripts.clear();
        }
        core->view = nullptr;
        if (window != nullptr) {
            // The pointers are cleared before the destroy, so a callback that fires during it
            // finds null instead of a half-destroyed widget.
            GtkWidget* w = window;
            window = nullptr;
            view = nullptr;
            gtk_widget_destroy(w);
        }
        // gtk_main_quit is valid only inside a running loop; after gtk_main has returned the level
        // is 0.
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    }
};

// Answers a page request from the built-in resources: the path "/" becomes "index.html" and is
// looked up as "ui/index.html".
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with("/")) {
        path.erase(0, 1);
    }
    if (path.empty()) {
        path = "index.html";
    }
    // Two dots in a row anywhere in the path count as not found, even inside a file name such as
    // "a..b.js".
    auto bytes = path.find("..") == std::string::npos ? common::resources::find("ui/" + path) : std::nullopt;
    if (!bytes) {
        GError* error =
            g_error_new(g_quark_from_static_string("tessary-assets"), 404, "no asset %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream does not copy the data and has no free function, so the bytes must stay valid
    // until WebKit has read them.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()),
                                     std::string(mime_type(path)).c_str());
    g_object_unref(stream);
}

// Takes one JSON text from the page. For example {"cmd":"open","id":7} dispatches "open" with id 7
// and an empty argument object, while an id of -1, 1.5 or "7" is refused as malformed.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // The view is null once the window has closed; a late message is dropped.
    if (self->view == nullptr) {
        return;
    }
    // Only the app's own pages may call commands.
    const char* uri = webkit_web_view_get_uri(self->view);
    if (uri == nullptr || !std::string_view(uri).starts_with(kOrigin)) {
        common::log::warn("host::window", "refused a command call from {}", uri == nullptr ? "" : uri);
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) {
        return;
    }
    char* raw = jsc_value_to_string(value);
    std::string text(raw);
    g_free(raw);
    auto message = parse_json_strict(text);
    if (!message || !message->is_object()) {
        common::log::warn("host::window", "ignored a malformed message from the page");
        return;
    }
    // Tested before the command fields, so a message with "ready" counts as the announcement
    // whatever else it holds.
    if (message->contains("ready")) {
        self->core->page_announced();
        return;
    }
    auto cmd = message->find("cmd");
    auto id = message->find("id");
    if (cmd == message->end() || !cmd->is_string() || id == message->end() || !id->is_number_unsigned()) {
        common::log::warn("host::window", "ignored a malformed message from the page");
        return;
    }
    auto args = message->find("args");
    self->core->dispatch(cmd->get<std::string>(), id->get<std::uint64_t>(),
                         args == message->end() ? nlohmann::json::object() : std::move(*args));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // Response decisions are of another class, so they must leave here before the cast below;
    // FALSE gives them WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new-window request is refused even for the app's own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with(kOrigin)) {
        return FALSE;
    }
    // The window shows only the carried pages; links to elsewhere are not followed.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->exit_requested(std::nullopt);
    // Stops GTK's default handler from destroying the window, which exit_requested has already
    // dealt with.
    return TRUE;
}

// Without a window manager nothing else holds the window to its minimum size.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    const auto& cfg = static_cast<Window*>(data)->size;
    // Resizing only below the minimum keeps the configure event that follows from starting another
    // round. With a minimum of 400 by 600, an event of 300 by 900 asks for 400 by 900.
    if (event->width < cfg.min_width || event->height < cfg.min_height) {
        gtk_window_resize(GTK_WINDOW(widget), std::max(event->width, cfg.min_width),
                          std::max(event->height, cfg.min_height));
    }
    return FALSE;
}

// A window larger than the screen would hide the page's right or lower part; the primary monitor's work
// area bounds it (the first monitor when none is primary).
WindowConfig fitted_to_screen(const WindowConfig& window) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return window;
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return window;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return fitted_to_work_area(window, area.width, area.height);
}

// GLib calls this from the main loop, not in signal context, so it may take locks and destroy
// widgets.
gboolean on_signal(gpointer data) {
    static_cast<Window*>(data)->exit_requested(std::nullopt);
    // The source stays installed because App::run removes it by id after the loop.
    return G_SOURCE_CONTINUE;
}

// Runs once inside the loop: plugins first, then the application's setup, then the page load, so
// the page cannot call a command before setup has finished.
gboolean on_start(gpointer data) {
    auto* self = static_cast<Window*>(data);
    AppHandle app(self->core);
    for (auto& plugin : self->core->plugins) {
        plugin->setup(app);
    }
    if (self->core->setup) {
        self->core->setup(app);
    }
    // A setup step may already have asked to exit, which clears the view.
    if (self->view != nullptr) {
        const std::string url = std::string(kOrigin) + self->core->config.window.url;
        webkit_web_view_load_uri(self->view, url.c_str());
    }
    self->deliver(RunEvent{RunEventKind::ready, std::nullopt});
    return G_SOURCE_REMOVE;
}

}  // namespace

}  // namespace detail

App::~App() = default;

int App::run(RunEventHandler on_event) {
    using namespace detail;
    gtk_init(nullptr, nullptr);
    Window self{core_, std::move(on_event)};
    // Captures a local by reference, so it is reset before this function returns.
    core_->exit_request = [&self](int code) { self.exit_requested(code); };
    std::vector<guint> signal_sources;
    if (core_->exit_on_interrupt) {
        signal_sources.push_back(g_unix_signal_add(SIGINT, on_signal, &self));
        signal_sources.push_back(g_unix_signal_add(SIGTERM, on_signal, &self));
        signal_sources.push_back(g_unix_signal_add(SIGHUP, on_signal, &self));
    }

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(kScheme).c_str());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const gchar* allow[] = {"tessary://*/*", nullptr};
    // Injected at document start so the bridge exists before the page's own scripts run; subframes
    // do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive unheard.
    g_signal_connect(content, "script-message-received::tessary", G_CALLBACK(on_message), &self);
    webkit_user_content_manager_register_script_message_handler(content, "tessary");

    // Context and content manager can only be set at construction. The view takes its own
    // references, which is why ours are dropped next.
    self.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    g_signal_connect(self.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    core_->view = self.view;

    self.size = fitted_to_screen(core_->config.window);
    const auto& cfg = self.size;
    self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(self.window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self.window), cfg.width, cfg.height);
    gtk_widget_set_size_request(GTK_WIDGET(self.view), cfg.min_width, cfg.min_height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(self.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.view));
    g_signal_connect(self.window, "delete-event", G_CALLBACK(on_delete), &self);
    g_signal_connect(self.window, "configure-event", G_CALLBACK(on_configure), &self);
    gtk_widget_show_all(self.window);

    // Start-up waits for the loop because an exit request during setup needs a running loop to
    // quit; made before gtk_main, it would close the window and leave the loop running.
    g_idle_add_full(G_PRIORITY_HIGH, on_start, &self, nullptr);
    gtk_main();

    // These sources point at the local window state and must go before it does.
    for (guint source : signal_sources) {
        g_source_remove(source);
    }
    if (!self.exiting) {
        self.close();
    }
    // Delivered after the window is gone and the core is marked closed, so the handler can no
    // longer reach the page.
    self.deliver(RunEvent{RunEventKind::exit, std::nullopt});
    core_->exit_request = nullptr;
    return self.exit_code;
}

// Completes on the first of these signals without telling which. The set is destroyed on return,
// which gives up its hold on them.
boost::asio::awaitable<void> interrupted() {
    // A closed terminal or a logout sends SIGHUP, a quit key SIGQUIT: each ends the program as Ctrl+C does.
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    // Added separately because the constructor takes at most three signals.
    signals.add(SIGQUIT);
    co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace host
