/*
 * Supplies the host's built-in plugins, each a table of command names and functions through which
 * a page reaches logging, stored values, dialogs, files, system facts, the desktop's opener and
 * HTTP. TablePlugin finds the function for a command and runs it with the invocation. A function
 * that requires an argument reads it with take_arg, which rejects the call itself on failure, so
 * the function then only has to return. Quick commands answer before they return, while saving,
 * the file dialog and fetching copy the responder and answer later from a coroutine or a GTK
 * signal.
 */
#include "host/plugins.hpp"

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>

#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/process.hpp"

namespace host::plugins {

namespace {

using nlohmann::json;

// A plugin made of a name and a table of commands.
class TablePlugin final : public Plugin {
  public:
    using Command = std::function<void(Invocation&)>;
    TablePlugin(std::string name, std::vector<std::pair<std::string, Command>> commands)
        : name_(std::move(name)), commands_(std::move(commands)) {}
    std::string name() const override { return name_; }
    bool handle(const std::string& command, Invocation& invocation) override {
        // Names are compared exactly and in table order, so the first match wins. The result true
        // means that the command was known, not that it succeeded; for an unknown one the
        // invocation is left unanswered for the caller to deal with.
        for (auto& [known, run] : commands_) {
            if (known == command) {
                run(invocation);
                return true;
            }
        }
        return false;
    }

  private:
    std::string name_;
    std::vector<std::pair<std::string, Command>> commands_;
};

// Reads an argument or answers the invocation with the reading error.
template <class T>
std::optional<T> take_arg(Invocation& invocation, std::string_view key) {
    auto value = invocation.arg<T>(key);
    if (!value) {
        // This settles the call, so a caller that receives nullopt must return without answering
        // again.
        invocation.responder.reject(value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

// Maps the page's numbers 1 to 4 to the levels below error. Any other number, such as 5, 0 or 99,
// is logged as an error, so a message with an odd level is not lost among the minor ones.
common::log::Level log_level(int level) {
    switch (level) {
        case 1:
            return common::log::Level::trace;
        case 2:
            return common::log::Level::debug;
        case 3:
            return common::log::Level::info;
        case 4:
            return common::log::Level::warn;
        default:
            return common::log::Level::error;
    }
}

// Success means that the opener was started, not that it managed to show the target, because its
// exit status is discarded. An error is returned only when the process can't be spawned.
[[nodiscard]] tl::expected<void, std::string> xdg_open(const std::string& target) {
    common::process::Command command("xdg-open");
    // With all three streams set to null, the opener neither reads the host's input nor mixes its
    // output into the host's own.
    command.arg(target)
        .set_stdin(common::process::Stdio::null())
        .set_stdout(common::process::Stdio::null())
        .set_stderr(common::process::Stdio::null());
    auto child = common::process::spawn(command);
    if (!child) {
        return tl::unexpected(common::process::to_string(child.error()));
    }
    // xdg-open hands over to the desktop's opener and ends; reap it off the event loop.
    common::spawn([child = std::make_shared<common::process::Child>(
                       std::move(*child))]() -> boost::asio::awaitable<void> {
        // Named, not a temporary of the await: GCC 12 destroys a capturing temporary there twice.
        auto reap = [child] { (void)child->wait(); };
        // Waiting collects the exit status; without it the ended process would remain as a zombie
        // for as long as the host runs. The wait blocks its thread, so it can't be called directly
        // in the coroutine.
        co_await common::blocking(std::move(reap));
    });
    return {};
}

}  // namespace

std::unique_ptr<Plugin> log() {
    return std::make_unique<TablePlugin>(
        "log", std::vector<std::pair<std::string, TablePlugin::Command>>{
                   {"log", [](Invocation& invocation) {
                        auto level = take_arg<int>(invocation, "level");
                        // The message is read only once the level has been, so a call lacking both
                        // is rejected once, for the level. The other commands with several
                        // arguments chain their reads in the same way.
                        auto message = level ? take_arg<std::string>(invocation, "message") : std::nullopt;
                        if (!message) {
                            return;
                        }
                        // The fixed source name tells the page's messages from those of the host
                        // in the log.
                        common::log::write(log_level(*level), "webview", *message);
                        invocation.responder.resolve(nullptr);
                    }}});
}

std::unique_ptr<Plugin> store() {
    // Shared by the three store commands. On a null result the call has already been rejected, so
    // the command must stop without answering.
    auto open = [](Invocation& invocation) -> std::shared_ptr<Store> {
        auto name = take_arg<std::string>(invocation, "path");
        if (!name) {
            return nullptr;
        }
        // The name has to be a single path component, so that it can't lead to another directory:
        // `settings.json` passes, while `a/b`, `../a` and an empty name are refused.
        if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
            invocation.responder.reject("invalid store name `" + *name + "`");
            return nullptr;
        }
        auto store = invocation.app.stores().open(*name);
        if (!store) {
            invocation.responder.reject(store.error().message);
            return nullptr;
        }
        return *store;
    };
    return std::make_unique<TablePlugin>(
        "store",
        std::vector<std::pair<std::string, TablePlugin::Command>>{
            {"get",
             [open](Invocation& invocation) {
                 auto store = open(invocation);
                 auto key = store ? take_arg<std::string>(invocation, "key") : std::nullopt;
                 if (key) {
                     // An absent key is answered with null and is not treated as an error.
                     invocation.responder.resolve(store->get(*key).value_or(nullptr));
                 }
             }},
            {"set",
             [open](Invocation& invocation) {
                 auto store = open(invocation);
                 auto key = store ? take_arg<std::string>(invocation, "key") : std::nullopt;
                 auto value = key ? take_arg<json>(invocation, "value") : std::nullopt;
                 if (!value) {
                     return;
                 }
                 // The value is moved out, so it must not be used after this call.
                 if (auto stored = store->set(*key, std::move(*value)); !stored) {
                     invocation.responder.reject(stored.error().message);
                     return;
                 }
                 invocation.responder.resolve(nullptr);
             }},
            {"save",
             [open](Invocation& invocation) {
                 auto store = open(invocation);
                 if (!store) {
                     return;
                 }
                 // The coroutine may run after this handler has returned, when the invocation
                 // reference is no longer valid. It therefore holds its own copies of the store
                 // pointer and the responder, and the page hears back only once the flush has
                 // ended.
                 common::spawn([store, responder = invocation.responder]() -> boost::asio::awaitable<void> {
                     auto written = co_await store->flush();
                     if (written) {
                         responder.resolve(nullptr);
                     } else {
                         responder.reject(written.error().message);
                     }
                 });
             }},
        });
}

std::unique_ptr<Plugin> dialog() {
    return std::make_unique<TablePlugin>(
        "dialog",
        std::vector<std::pair<std::string, TablePlugin::Command>>{
            {"open", [](Invocation& invocation) {
                 // Runs on the event loop: the dialog answers from its response signal.
                 const auto flag = [&](const char* key) {
                     auto it = invocation.args.find(key);
                     return it != invocation.args.end() && it->is_boolean() && it->get<bool>();
                 };
                 // Choosing a folder is the default when the key is absent, but a key that is
                 // present must be true: no `directory` gives the folder dialog, while `false` or
                 // the text `yes` gives the file dialog.
                 const bool folder = !invocation.args.contains("directory") || flag("directory");
                 const bool multiple = flag("multiple");
                 std::string title = folder ? "Select a folder" : "Select files";
                 if (auto it = invocation.args.find("title");
                     it != invocation.args.end() && it->is_string()) {
                     title = it->get<std::string>();
                 }
                 // The first null means no parent window; the last one ends the variable list of
                 // button labels and responses and must stay there.
                 GtkWidget* chooser = gtk_file_chooser_dialog_new(
                     title.c_str(), nullptr,
                     folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                     GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
                 gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
                 // Filters apply to files only and are ignored when a folder is chosen. Entries
                 // without a list of extensions are skipped, and the rest still take effect.
                 if (auto it = invocation.args.find("filters");
                     !folder && it != invocation.args.end() && it->is_array()) {
                     for (const auto& entry : *it) {
                         if (!entry.is_object() || !entry.contains("extensions") ||
                             !entry["extensions"].is_array()) {
                             continue;
                         }
                         GtkFileFilter* filter = gtk_file_filter_new();
                         gtk_file_filter_set_name(filter, entry.value("name", std::string("Files")).c_str());
                         for (const auto& ext : entry["extensions"]) {
                             if (ext.is_string()) {
                                 // Extensions are given without the dot: `txt` becomes the pattern
                                 // `*.txt`.
                                 gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
                             }
                         }
                         // The chooser takes over the new filter's floating reference, so it isn't
                         // released here.
                         gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
                     }
                 }
                 // What the response handler needs after this command has returned. It can't refer
                 // to the invocation or to local variables, since the user answers later.
                 struct Open {
                     Responder responder;
                     bool multiple;
                 };
                 // Owned by the signal connection: the destroy callback passed below deletes it
                 // when the handler is released, so nothing else may free it.
                 auto* open = new Open{invocation.responder, multiple};
                 g_signal_connect_data(
                     chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         auto* o = static_cast<Open*>(data);
                         json answer = nullptr;
                         // Cancelling or closing the dialog gives another response, and the answer
                         // stays null.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             json paths = json::array();
                             // GTK hands over both the list and its strings. Each name is copied
                             // before it is freed, and the list nodes are freed separately after
                             // the loop.
                             for (GSList* f = files; f != nullptr; f = f->next) {
                                 paths.push_back(std::string(static_cast<char*>(f->data)));
                                 g_free(f->data);
                             }
                             g_slist_free(files);
                             // With `multiple` the answer is an array even for one file; otherwise
                             // it is a single path as a string, or null if no path came back.
                             if (o->multiple) {
                                 answer = paths;
                             } else if (!paths.empty()) {
                                 answer = paths.front();
                             }
                         }
                         o->responder.resolve(answer);
                         // Destroying the dialog disconnects the handler, whose release deletes
                         // the Open, so the answer has to be sent first and `o` must not be used
                         // after this.
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     open, +[](gpointer data, GClosure*) { delete static_cast<Open*>(data); },
                     GConnectFlags{});
                 // Showing the dialog doesn't wait for the user: the command returns at once, the
                 // event loop keeps running and the call stays open until the response signal.
                 gtk_widget_show(chooser);
             }}});
}

std::unique_ptr<Plugin> fs() {
    return std::make_unique<TablePlugin>(
        "fs", std::vector<std::pair<std::string, TablePlugin::Command>>{
                  {"exists",
                   [](Invocation& invocation) {
                       if (auto path = take_arg<std::string>(invocation, "path")) {
                           std::error_code ec;
                           // With the error code overload nothing is thrown, and a path that can't
                           // be examined is answered with false instead of a rejection.
                           invocation.responder.resolve(std::filesystem::exists(*path, ec));
                       }
                   }},
                  {"read_dir", [](Invocation& invocation) {
                       auto path = take_arg<std::string>(invocation, "path");
                       if (!path) {
                           return;
                       }
                       std::error_code ec;
                       std::filesystem::directory_iterator it(*path, ec);
                       if (ec) {
                           // Failing to open the directory rejects the call, and the path is added
                           // because the system's message doesn't contain it.
                           invocation.responder.reject(ec.message() + ": " + *path);
                           return;
                       }
                       json entries = json::array();
                       // A read error part way ends the listing, and the entries gathered so far
                       // are still answered. They come in the order the file system gives,
                       // unsorted and without `.` and `..`.
                       for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
                           if (ec) {
                               break;
                           }
                           // Kept apart from `ec` so that an entry whose type can't be read
                           // doesn't end the loop; such a check just gives false.
                           std::error_code kind;
                           // The directory and file checks follow symlinks, but the last one looks
                           // at the entry itself. A link to a folder therefore has both
                           // isDirectory and isSymlink true, and a dangling link only isSymlink.
                           entries.push_back({{"name", it->path().filename().string()},
                                              {"isDirectory", it->is_directory(kind)},
                                              {"isFile", it->is_regular_file(kind)},
                                              {"isSymlink", it->is_symlink(kind)}});
                       }
                       invocation.responder.resolve(entries);
                   }}});
}

std::string os_platform() {
    return "linux";
}

// The machine name as the kernel reports it, for example `x86_64`, or `unknown` if uname fails.
std::string os_arch() {
    utsname name{};
    return uname(&name) == 0 ? std::string(name.machine) : std::string("unknown");
}

std::string os_version() {
    utsname name{};
    // This is the release of the kernel, not the version of the distribution.
    return uname(&name) == 0 ? std::string(name.release) : std::string("unknown");
}

std::string os_locale() {
    // The variables are tried in the order of precedence that POSIX gives for messages. Unset,
    // empty, `C` and `POSIX` values name no language, so the search goes on to the next variable
    // and ends with `en-US`.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0' || std::string_view(value) == "C" ||
            std::string_view(value) == "POSIX") {
            continue;
        }
        std::string text(value);
        // Cuts off the encoding and the modifier: `de_DE.UTF-8` becomes `de_DE`, and the loop
        // below turns it into `de-DE`. Without either mark the whole text is kept.
        text = text.substr(0, text.find_first_of(".@"));
        for (auto& c : text) {
            if (c == '_') {
                c = '-';
            }
        }
        return text;
    }
    return "en-US";
}

std::unique_ptr<Plugin> os() {
    // Turns a function that yields a value into a command. The function runs again on every call,
    // so nothing is cached, and it is captured by value because the command outlives this scope.
    auto answer = [](std::function<json()> value) {
        return [value](Invocation& invocation) { invocation.responder.resolve(value()); };
    };
    return std::make_unique<TablePlugin>("os", std::vector<std::pair<std::string, TablePlugin::Command>>{
                                                   {"platform", answer([] { return json(os_platform()); })},
                                                   {"arch", answer([] { return json(os_arch()); })},
                                                   {"version", answer([] { return json(os_version()); })},
                                                   {"locale", answer([] { return json(os_locale()); })},
                                                   {"hostname", answer([] {
                                                        char name[256] = {};
                                                        // One byte less than the buffer is offered, so the
                                                        // last zero stays in place and the name is
                                                        // terminated even if it was cut short. On failure
                                                        // the page gets null.
                                                        return gethostname(name, sizeof(name) - 1) == 0
                                                                   ? json(std::string(name))
                                                                   : json(nullptr);
                                                    })},
                                               });
}

tl::expected<void, std::string> open_url(const std::string& url) {
    if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("mailto:")) {
        return tl::unexpected("refused to open `" + url +
                              "`: only http, https and mailto addresses are opened");
    }
    return xdg_open(url);
}

tl::expected<void, std::string> open_path(const std::filesystem::path& path) {
    std::error_code ec;
    // A relative path would depend on the host's working directory. An absolute one also begins
    // with a slash, so xdg-open can't take it for an option. A path whose existence can't be
    // checked counts as missing.
    if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
        return tl::unexpected("refused to open `" + common::fs::path_text(path) +
                              "`: not an existing absolute path");
    }
    return xdg_open(path.string());
}

std::unique_ptr<Plugin> opener() {
    // Both opener commands answer through this: null once the opener has been started, otherwise
    // the reason for the refusal or the failed start.
    auto reply = [](Invocation& invocation, const tl::expected<void, std::string>& done) {
        if (done) {
            invocation.responder.resolve(nullptr);
        } else {
            invocation.responder.reject(done.error());
        }
    };
    return std::make_unique<TablePlugin>("opener",
                                         std::vector<std::pair<std::string, TablePlugin::Command>>{
                                             {"open_url",
                                              [reply](Invocation& invocation) {
                                                  if (auto url = take_arg<std::string>(invocation, "url")) {
                                                      reply(invocation, open_url(*url));
                                                  }
                                              }},
                                             {"open_path",
                                              [reply](Invocation& invocation) {
                                                  if (auto path = take_arg<std::string>(invocation, "path")) {
                                                      reply(invocation, open_path(*path));
                                                  }
                                              }},
                                         });
}

std::unique_ptr<Plugin> shell() {
    // The table is empty, so handle() returns false for every command, but the plugin can still be
    // registered under its name.
    return std::make_unique<TablePlugin>("shell",
                                         std::vector<std::pair<std::string, TablePlugin::Command>>{});
}

std::unique_ptr<Plugin> http() {
    // One client serves all fetches of this plugin. Each running request holds a share of it, so
    // it stays alive until the last of them has ended.
    auto client = std::make_shared<common::http_client::Client>();
    return std::make_unique<TablePlugin>(
        "http", std::vector<std::pair<std::string, TablePlugin::Command>>{
                    {"fetch", [client](Invocation& invocation) {
                         auto method = take_arg<std::string>(invocation, "method");
                         auto url = method ? take_arg<std::string>(invocation, "url") : std::nullopt;
                         if (!url) {
                             return;
                         }
                         common::http_client::Request request;
                         request.method = *method;
                         request.url = *url;
                         // An upper limit for the whole exchange, so that a server that stops
                         // responding can't keep the page's call open for good.
                         request.total_timeout = std::chrono::seconds(60);
                         // Headers and body are optional. A header whose value isn't a string is
                         // left out and a body that isn't a string is ignored, so a page that
                         // wants to send JSON has to turn it into text first.
                         if (auto it = invocation.args.find("headers");
                             it != invocation.args.end() && it->is_object()) {
                             for (auto& [name, value] : it->items()) {
                                 if (value.is_string()) {
                                     request.headers.push_back({name, value.get<std::string>()});
                                 }
                             }
                         }
                         if (auto it = invocation.args.find("body");
                             it != invocation.args.end() && it->is_string()) {
                             request.body = it->get<std::string>();
                         }
                         // The request is moved and the responder copied into the coroutine,
                         // because the invocation may be gone by the time the response arrives.
                         common::spawn([client, request = std::move(request),
                                        responder = invocation.responder]() -> boost::asio::awaitable<void> {
                             auto response = co_await client->send(request);
                             if (!response) {
                                 responder.reject(common::http_client::to_string(response.error()));
                                 co_return;
                             }
                             json headers = json::object();
                             for (const auto& header : response->headers) {
                                 // Headers become an object keyed by name, so of several with the
                                 // same name only the last value reaches the page.
                                 headers[header.name] = header.value;
                             }
                             // The status is passed on as a plain number, and judging it is left
                             // to the page.
                             responder.resolve(json{{"status", response->status},
                                                    {"headers", std::move(headers)},
                                                    {"body", response->body}});
                         });
                     }}});
}

}  // namespace host::plugins
