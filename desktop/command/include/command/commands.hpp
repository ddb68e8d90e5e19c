// The commands of the user interface. `dispatch` knows exactly the 15 names of kCommandNames (case
// matters) and runs each invocation as its own task, which reads the arguments, looks up the managed
// state the command needs and answers the page. The pieces below are the parts the commands are made of.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/http.hpp"
#include "common/json.hpp"
#include "desktop/llama.hpp"
#include "host/app.hpp"
#include "server/file_naming.hpp"

namespace command {

inline constexpr std::array<std::string_view, 15> kCommandNames = {
    "tessary",         "services",          "rename_and_classify", "embedding_dirs", "file_rename",
    "mv_file",         "get_kel_config",    "update_kel_config",   "set_model",      "get_model",
    "embedding_alive", "create_collection", "upload_file",         "export_logs",    "ui_event"};

// Whether the invocation names a command; it then runs as its own task and answers by itself.
bool dispatch(host::Invocation& invocation);

// The answer of a command: a value to resolve with, or the text to reject with.
using Answer = tl::expected<nlohmann::ordered_json, std::string>;

// "state `<parameter>` of command `<command>` is not available yet".
std::string state_missing(std::string_view command, std::string_view parameter);

// ---- forwarding an HTTP request into a router

struct HttpRequest {
    std::string path;
    std::string method;
    std::optional<std::string> body;
    std::map<std::string, std::string> headers;
};
// The object {path, method, body?, headers} or the array of the four in this order.
void json_read(common::json::Reader& r, HttpRequest& out);

// The in-process request, or "invalid HTTP header name", "failed to parse header value", the target's
// error ("invalid uri character", "empty string", "uri too long", "invalid format", ...) or "invalid HTTP
// method", the first that applies in that order.
[[nodiscard]] tl::expected<common::http::Request, std::string> build_request(const HttpRequest& request);

// ---- renaming and classifying

enum class RenameTags { companyName, date, version, conferenceName, author, title, shortName };
struct RenameTemplate {
    RenameTags tag = RenameTags::title;
    bool zhCn = false;
};
void json_read(common::json::Reader& r, RenameTags& out);
// {"tag", "zhCn"} or [tag, zhCn].
void json_read(common::json::Reader& r, RenameTemplate& out);
std::string_view label(const RenameTemplate& element);
// "命名模式：<labels joined with '-'>\n文本：", or "命名模式：文章标题\n文本：" for an empty pattern.
std::string naming_template(const std::vector<RenameTemplate>& tags);

struct RenameOutcome {
    std::string src;
    // The proposed name (not yet sanitised) or the reason there is none.
    tl::expected<std::string, std::string> new_name;
    // Why no new name came ("the model repeated the current name"), for "Can Not Generate A New Name".
    std::optional<std::string> detail = std::nullopt;
};

// Names one document from its content; nothing on disk changes. Stores the debug text of a generation
// under `path` in the rename debug log.
[[nodiscard]] boost::asio::awaitable<RenameOutcome> rename_one_file(std::string name_template,
                                                                    std::string path, bool online,
                                                                    server::ChatCall chat,
                                                                    server::NamingSettings settings);

// The process's rename debug log: the debug text of the last generation for a path (exact text).
void remember_rename_debug(const std::string& path, std::string debug_text);
std::optional<std::string> rename_debug_text(const std::string& path);
// After a rename or a move: the debug text of `from` is found under `to` as well.
void carry_rename_debug(const std::string& from, const std::string& to);

// The number of directories (links followed) directly in `dir`.
[[nodiscard]] tl::expected<std::size_t, std::string> count_subdirectories(const std::filesystem::path& dir);

// A classification or progress item in the event form {"event", "data"}, written with the data keys in
// their fixed order ("src" then "target", "errMsg" or "total"; a classification that failed keeps its
// "error"); a folder that could not be prepared as {"dir", "reason"}.
nlohmann::ordered_json classify_event(const nlohmann::json& item);
nlohmann::ordered_json rename_event(const std::string& src, const std::string& target);
// {"event":"renameError","data":{"src","errMsg"}}, with "detail" after them when one is given.
nlohmann::ordered_json rename_error_event(const std::string& src, const std::string& message,
                                          const std::optional<std::string>& detail = std::nullopt);

// Waits, for at most `limit`, while the mode's local model server starts or loads, until it has answered
// GET /health on its own port; at once when no server of that mode runs or starts. False when it did not
// become ready.
[[nodiscard]] boost::asio::awaitable<bool> wait_for_llama(const host::AppHandle& app, desktop::LlamaMode mode,
                                                          std::chrono::milliseconds limit);

// ---- files

// The regular file at `path` (links followed), or the refusal naming it: "Path \"{}\" does not exist or
// you don't have access!", "Path \"{}\" is not a file!" (a folder), "Path \"{}\" is not a regular file!"
// (a FIFO, socket or device).
[[nodiscard]] tl::expected<void, std::string> check_regular_file(const std::filesystem::path& path);

// The file name that `file_rename` gives `src` for a wanted (sanitised) name: the source's extension
// (after its last dot; "pdf" when it has none) replaces the name's own or is added, the rest loses its
// surrounding white space and leading dots and every trailing copy of that extension in any letter case,
// so that "Report.PDF.pdf" and "Report" both become "Report.pdf". A name left empty is refused.
[[nodiscard]] tl::expected<std::string, std::string> renamed_file_name(const std::filesystem::path& src,
                                                                       const std::string& name);

// Renames the regular file `src` in its folder to `renamed_file_name`; never replaces a file.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> rename_file_in_place(
    const std::filesystem::path& src, const std::string& name);
// Moves the regular file `src` into `dir` (made when missing) under the same name; never replaces a
// file. Across file systems it is common::fs::move_file, its partial copy recorded in `journal`.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> move_file_to_dir(
    const std::filesystem::path& src, const std::filesystem::path& dir,
    const std::filesystem::path& journal = {});

}  // namespace command
