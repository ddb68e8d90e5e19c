// `rename_and_classify` and `embedding_dirs`: names proposed from the documents' content and target
// folders from the folder profiles, reported as events on the page's channel. Nothing on disk changes.
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "carrisk/carrisk.hpp"
#include "common/async/channel.hpp"
#include "common/async/clock.hpp"
#include "common/async/runtime.hpp"
#include "common/debug_text.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "conf/config.hpp"
#include "desktop/selected_model.hpp"
#include "desktop/state.hpp"
#include "desktop/utils.hpp"
#include "handlers.hpp"
#include "model_hub/client.hpp"
#include "server/file_models.hpp"
#include "util/device.hpp"
#include "util/telemetry/client.hpp"

namespace command {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tessary_lib::command::tessary";
// This caps how many documents rename_stage reads and names at the same time. With 25 sources, 10
// jobs start at once and the 11th starts when the first result arrives.
constexpr std::size_t kJobsInFlight = 10;

struct TagLabels {
    std::string_view name;
    std::string_view english;
    std::string_view chinese;
};
// The row order must agree with the numeric values of RenameTags, because label() uses the tag's
// value as the index here. json_read makes that value from a position in kNames, so the two lists
// must also keep the same order: "author" is position 4 in both. A new tag has to go into both at
// the same place.
constexpr TagLabels kTags[] = {
    {"companyName", "Company Name", "公司名"},
    {"date", "Time", "时间"},
    {"version", "Version Number", "版本号"},
    {"conferenceName", "Conference Name", "会议名"},
    {"author", "Author", "作者"},
    {"title", "Article Title", "文章标题"},
    {"shortName", "Article Short Title", "文章简称"},
};

// The debug text of the last naming run, keyed by document path. The mutex guards the map because
// several rename jobs may store their texts at the same time.
struct DebugLog {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> entries;
};
// The static is built on the first call, and C++ guarantees that concurrent first calls build it
// once.
DebugLog& debug_log() {
    static DebugLog log;
    return log;
}

// File names on POSIX are plain bytes and need not be valid UTF-8, while the result is used as
// text in the model request and the log.
std::string lossy(const fs::path& path) {
    return common::text::decode_lossy(path.native());
}

std::string debug_strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + common::debug_text::quoted(items[i]);
    }
    return out + "]";
}

// (file name, text) of the document, or the failure text.
tl::expected<std::pair<std::string, std::string>, std::string> read_document_text(const std::string& path) {
    common::log::info(kTarget, "parse pdf {}", path);
    const fs::path p(path);
    const fs::path name = p.filename();
    // A path such as "/" or "/docs/" has an empty last component, and "/docs/.." ends in "..".
    // These are refused before the parser is called.
    if (name.empty() || name == "." || name == "..") {
        return tl::unexpected("path " + path + " not contains a file name");
    }
    const auto start = std::chrono::steady_clock::now();
    auto text = carrisk::parse_document_from_path(p);
    if (!text) {
        common::log::error(kTarget, "parse document error. {}", text.error().to_string());
        return tl::unexpected(text.error().to_string());
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    common::log::info(kTarget, "parse document {}, const {}", path, elapsed.count());
    return std::pair(lossy(name), std::move(*text));
}

// The item's data under its key, or null.
const nlohmann::json& data_member(const nlohmann::json& data, std::string_view key) {
    // The function returns a reference, so the null must outlive the call. In the other case the
    // reference points into data, which the caller has to keep alive while using it.
    static const nlohmann::json kNull;
    if (!data.is_object()) {
        return kNull;
    }
    auto it = data.find(key);
    return it == data.end() ? kNull : *it;
}

// Both streams, the one in classify_stage and the one in embedding_dirs, pass their items through
// here, so the page gets the same event shapes from either command.
void send_classify_event(const nlohmann::json& item, const host::Channel& channel) {
    auto event = classify_event(item);
    // Both members exist at this point: for classifyProcess, classify_event writes src and total
    // even if the item lacked them, then as null.
    if (event["event"] == "classifyProcess") {
        common::log::info(kTarget, "Classify Process: {}/{}", event["data"]["src"].dump(),
                          event["data"]["total"].dump());
    }
    // A window that went away drops the event; the command goes on to its end.
    (void)channel.send_ordered(event);
}

// The event is sent from a spawned coroutine, so the stage that reports it does not wait for the
// network.
void spawn_usage_event(util::telemetry::UsageEvent event) {
    common::spawn([event = std::move(event)]() -> boost::asio::awaitable<void> {
        // The lambda is not mutable, so its captured event is const and can't be moved from. The
        // copy in the coroutine frame can.
        util::telemetry::UsageEvent usage = event;
        std::string serial = util::device_sn();
        (void)co_await util::telemetry::send_event(std::move(usage), std::move(serial));  // never fails
    });
}

// The classify stage: "{} is not a directory" and the profile-sync refusals are its failures.
boost::asio::awaitable<tl::expected<void, std::string>> classify_stage(const std::vector<std::string>& source,
                                                                       const std::string& target,
                                                                       const desktop::AppState& app,
                                                                       const host::Channel& channel,
                                                                       const host::AppHandle& handle) {
    common::log::info(kTarget, "start to classify file to {}", target);
    common::log::info(kTarget, "classify files {} to {}", source.size(), target);
    std::error_code ec;
    // With the error code overload a missing or unreadable target gives false instead of throwing,
    // so it ends in the same refusal as a plain file.
    if (!fs::is_directory(target, ec)) {
        co_return tl::unexpected(target + " is not a directory");
    }
    // A folder that can't be listed counts as one without subfolders and takes the branch below.
    const std::size_t subdirs = count_subdirectories(target).value_or(0);
    // Without subfolders there is nothing to choose between, so each source is assigned the target
    // folder itself. This needs no embedding model, and no usage event is sent.
    if (subdirs == 0) {
        for (const auto& src : source) {
            (void)channel.send_ordered(
                nlohmann::ordered_json{{"event", "classify"}, {"data", {{"src", src}, {"target", target}}}});
        }
        co_return tl::expected<void, std::string>{};
    }
    std::vector<fs::path> candidates;
    for (const auto& src : source) {
        const fs::path p(src);
        // Relative paths, folders and missing files are left out here and get no event of their
        // own.
        if (p.is_absolute() && fs::is_regular_file(p, ec)) {
            candidates.push_back(p);
        }
    }
    // Having nothing to classify counts as success, so the command does not fail because of it.
    if (candidates.empty()) {
        common::log::info(kTarget, "no exits files, just skip");
        co_return tl::expected<void, std::string>{};
    }
    // The wait applies only to local embedding. Its answer is discarded: if the server is not
    // ready, the stream is still requested and any refusal comes from there.
    if (app.server_state.use_local_embedding()) {
        (void)co_await wait_for_llama(handle, desktop::LlamaMode::Embedding, desktop::kServerReadyLimit);
    }
    // The count must be taken before candidates is moved into the stream call, since the vector's
    // content can't be relied on afterwards.
    const std::size_t count = candidates.size();
    fs::path target_path(target);
    auto stream =
        co_await app.server_state.find_best_dir_stream(std::move(candidates), std::move(target_path));
    if (!stream) {
        co_return tl::unexpected(stream.error().to_string());
    }
    common::log::error(kTarget, "recv classify");
    // The stream is awaited once per item until it yields an empty value. Each item is forwarded
    // on arrival, so the page sees progress while later files are still being worked on.
    while (auto item = co_await (*stream)()) {
        common::log::error(kTarget, "rec {}", item->dump());
        send_classify_event(*item, channel);
    }
    // Only the files that passed the checks are counted: 5 sources of which 2 are missing are
    // reported as 3.
    const std::uint64_t candidate_count = count;
    const std::uint64_t class_count = subdirs;
    common::log::info(kTarget, "start send file classify event count: {}, class count: {}", candidate_count,
                      class_count);
    spawn_usage_event(util::telemetry::FileClassify{candidate_count, class_count});
    co_return tl::expected<void, std::string>{};
}

// Names the documents in parallel and reports each result as it completes, not in the order of
// source, so an event has to be matched to its document by src. A document that fails yields a
// renameError event and does not stop the others.
boost::asio::awaitable<void> rename_stage(const host::AppHandle& handle,
                                          const std::vector<std::string>& source,
                                          const std::vector<RenameTemplate>& tags, bool online,
                                          const host::Channel& channel) {
    common::log::info(kTarget, "start rename task for {}", debug_strings(source));
    const std::string name_template = naming_template(tags);
    if (!online) {
        (void)co_await wait_for_llama(handle, desktop::LlamaMode::Rename, desktop::kServerReadyLimit);
    }
    server::NamingSettings settings = server::NamingSettings::of(conf::backend_config());
    settings.tokenizer = utils::TokenizerKind::Qwen25;
    server::ChatCall chat = server::model_hub_chat(!online);

    // Each job holds its own reference to the channel, so a job that finishes after this coroutine
    // has ended still has somewhere to send its result.
    auto results = std::make_shared<common::Channel<RenameOutcome>>();
    // Index of the first source not yet started. start_next reads source[next] without a check, so
    // both of its callers compare next with source.size() first.
    std::size_t next = 0;
    // The references captured here are used only while start_next itself runs. The spawned job
    // gets copies of the template, path, chat call and settings, and is mutable so that it can
    // move them on.
    auto start_next = [&] {
        common::spawn([results, name_template, path = source[next], online, chat,
                       settings]() mutable -> boost::asio::awaitable<void> {
            auto outcome = co_await rename_one_file(std::move(name_template), std::move(path), online,
                                                    std::move(chat), settings);
            (void)co_await results->send(std::move(outcome));  // the channel is unbounded and stays open
        });
        ++next;
    };
    while (next < source.size() && next < kJobsInFlight) {
        start_next();
    }
    // rename_one_file returns an outcome for failures too, so one result is expected for each
    // source. With 12 sources, 10 jobs are started above, the first two results start the 11th and
    // 12th, and the last ten start nothing.
    for (std::size_t done = 0; done < source.size(); ++done) {
        auto outcome = co_await results->receive();
        if (!outcome) {
            break;
        }
        // The free slot is filled before the result is handled, so the next document doesn't wait
        // for the logging and sending below.
        if (next < source.size()) {
            start_next();
        }
        if (outcome->new_name) {
            // The model's answer may hold characters unfit for a file name, so the page is sent
            // the sanitized form. The log line keeps both.
            const std::string clean = desktop::sanitize_filename(*outcome->new_name);
            common::log::info(kTarget, "sanitize_filename from {} to {}", *outcome->new_name, clean);
            common::log::info(kTarget, "rename {} successfully", outcome->src);
            (void)channel.send_ordered(rename_event(outcome->src, clean));
        } else {
            common::log::error(kTarget, "rename {} failed. {}", outcome->src, outcome->new_name.error());
            (void)channel.send_ordered(
                rename_error_event(outcome->src, outcome->new_name.error(), outcome->detail));
        }
    }
    // All requested documents are counted, including those that failed.
    const std::uint64_t count = source.size();
    common::log::info(kTarget, "start send file rename event count: {}", count);
    spawn_usage_event(util::telemetry::FileRename{count});
}

// Why the answer left the old name: the model repeated it, gave nothing usable, or gave a name too long.
std::string no_new_name_reason(const server::GeneratedName& generated,
                               const server::NamingSettings& settings) {
    constexpr std::string_view kOutput = "\nLLM_OUTPUT:\n";
    const auto at = generated.debug_info.find(kOutput);  // the messages before it are JSON, one line
    if (at == std::string::npos) {
        return "the document has no text to name it by";
    }
    // The view points into generated.debug_info and copies nothing, so it is valid only while
    // generated lives.
    const std::string_view answer = std::string_view(generated.debug_info).substr(at + kOutput.size());
    if (common::text::trim(answer).empty()) {
        return "the model gave nothing usable";
    }
    // The limit is compared with bytes, not characters. A Chinese character such as 公 takes 3
    // bytes in UTF-8, so 40 of them count as 120.
    if (answer.size() > settings.max_file_name_length) {
        return "the model gave a name too long (" + std::to_string(answer.size()) + " bytes, at most " +
               std::to_string(settings.max_file_name_length) + ")";
    }
    // This is the remaining case: rename_one_file asks for a reason only when the new name equals
    // the old one, and the answer was neither empty nor too long.
    return "the model repeated the current name";
}

}  // namespace

// The position of the matched name becomes the enum value, so kNames must follow the order of
// kTags. Matching is case-sensitive: "title" is accepted and "Title" refused. Without a match, out
// is left as it was.
void json_read(common::json::Reader& r, RenameTags& out) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "companyName", "date", "version", "conferenceName", "author", "title", "shortName"};
    if (auto index = r.read_unit_variant(kNames)) {
        out = static_cast<RenameTags>(*index);
    }
}

// Both fields are required. An element may be an object, {"tag":"title","zhCn":false}, or an array
// in field order, ["title",false].
void json_read(common::json::Reader& r, RenameTemplate& out) {
    using common::json::field;
    r.read_struct("RenameTemplate", out, field("tag", &RenameTemplate::tag),
                  field("zhCn", &RenameTemplate::zhCn));
}

// The index is not checked, so the tag must be one of the seven values that json_read can produce.
std::string_view label(const RenameTemplate& element) {
    const auto& tag = kTags[static_cast<std::size_t>(element.tag)];
    return element.zhCn ? tag.chinese : tag.english;
}

// Builds the part of the prompt that stands before the document's text. Title and author, both
// with zhCn false, give "命名模式：Article Title-Author\n文本：", and rename_one_file appends the text
// right after it. Without tags the default prompt head is used.
std::string naming_template(const std::vector<RenameTemplate>& tags) {
    if (tags.empty()) {
        return std::string(server::kRenamePromptHead);
    }
    std::string joined;
    for (const auto& tag : tags) {
        // Labels are never empty, so an empty joined string means that this is the first one and
        // needs no hyphen before it.
        joined += (joined.empty() ? "" : "-") + std::string(label(tag));
    }
    common::log::info(kTarget, "rename will apply the template {}", joined);
    return std::string(server::kNamingModePrefix) + joined + "\n文本：";
}

// Runs in several rename jobs at once, hence the lock. A later run on the same path replaces the
// earlier text.
void remember_rename_debug(const std::string& path, std::string debug_text) {
    auto& log = debug_log();
    std::lock_guard lock(log.mutex);
    log.entries[path] = std::move(debug_text);
}

// Returns a copy, because a reference into the map could be changed by another job once the lock
// is released.
std::optional<std::string> rename_debug_text(const std::string& path) {
    auto& log = debug_log();
    std::lock_guard lock(log.mutex);
    auto it = log.entries.find(path);
    if (it == log.entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Makes the debug text of one path available under another as well. It is copied, not moved, so
// the old path still finds it. An unknown path changes nothing.
void carry_rename_debug(const std::string& from, const std::string& to) {
    auto& log = debug_log();
    std::lock_guard lock(log.mutex);
    if (auto it = log.entries.find(from); it != log.entries.end() && from != to) {
        // Inserting the new key may rehash the map, which invalidates the iterator but not
        // references to elements. The right side of the assignment is evaluated first, so the text
        // is still reachable when it is copied.
        log.entries[to] = it->second;
    }
}

// Takes one document from path to proposed name: check the path, read the text, ask the model,
// compare the answer with the old name. Each failure is returned as an outcome carrying the path,
// which lets rename_stage count on one result per document.
boost::asio::awaitable<RenameOutcome> rename_one_file(std::string name_template, std::string path,
                                                      bool online, server::ChatCall chat,
                                                      server::NamingSettings settings) {
    common::log::info(kTarget, "rename {} online {}", path, online ? "true" : "false");
    if (!fs::path(path).is_absolute()) {
        co_return RenameOutcome{path, tl::unexpected("path " + path + " is not a absolute file path")};
    }
    if (auto file = check_regular_file(path); !file) {
        co_return RenameOutcome{path, tl::unexpected(file.error())};
    }
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    auto read = [path] { return read_document_text(path); };
    // Parsing is synchronous work, so it is handed to common::blocking instead of being run
    // directly in the coroutine.
    auto document = co_await common::blocking(std::move(read));
    if (!document) {
        common::log::error(kTarget, "parse document {} content error. {}", path, document.error());
        co_return RenameOutcome{path, tl::unexpected(document.error())};
    }
    std::string old_name = document->first;
    // The request gets a copy of old_name, which is needed again below. The document's text
    // follows the template directly, since the template already ends with the line that introduces
    // it.
    server::RenameFileRequest request{old_name, name_template + document->second};
    auto generated = co_await server::generate_new_name(std::move(request), settings, std::move(chat));
    if (!generated) {
        co_return RenameOutcome{path, tl::unexpected(generated.error().error.to_string())};
    }
    common::log::info(kTarget,
                      "rename resp: RenameFileResponse {{ old_name: {}, new_name: {}, debug_info: {} }}",
                      common::debug_text::quoted(old_name), common::debug_text::quoted(generated->new_name),
                      common::debug_text::quoted(generated->debug_info));
    // Stored before the names are compared, so the text can also be looked up for a document that
    // got no new name. Failures above this point store nothing.
    remember_rename_debug(path, generated->debug_info);
    // An unchanged name is reported as a failure. The message is fixed, and the specific reason
    // travels separately as the outcome's detail.
    if (generated->new_name == old_name) {
        common::log::info(kTarget, "llm generate new_name same as old_name");
        co_return RenameOutcome{path, tl::unexpected(std::string("Can Not Generate A New Name")),
                                no_new_name_reason(*generated, settings)};
    }
    co_return RenameOutcome{path, std::move(generated->new_name)};
}

// Counts direct subfolders only. A folder that can't be opened is an error, while a failure during
// the listing ends the count and returns what was found so far.
tl::expected<std::size_t, std::string> count_subdirectories(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return tl::unexpected(ec.message());
    }
    std::size_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code entry_ec;
        const fs::path full = it->path();
        // The check follows symbolic links, so a link to a folder counts and a link to a file does
        // not. Its separate error code keeps one unreadable entry from ending the loop.
        if (!fs::is_directory(full, entry_ec)) {
            continue;
        }
        const fs::path name = full.filename();
        if (name.empty() || name == "." || name == "..") {
            continue;
        }
        ++count;
    }
    return count;
}

// ordered_json keeps insertion order, so src comes before target in the dumped text.
nlohmann::ordered_json rename_event(const std::string& src, const std::string& target) {
    return {{"event", "rename"}, {"data", {{"src", src}, {"target", target}}}};
}

// The detail key is present only if there is a detail; it is not sent as null.
nlohmann::ordered_json rename_error_event(const std::string& src, const std::string& message,
                                          const std::optional<std::string>& detail) {
    nlohmann::ordered_json data{{"src", src}, {"errMsg", message}};
    if (detail) {
        data["detail"] = *detail;
    }
    return {{"event", "renameError"}, {"data", std::move(data)}};
}

// Rebuilds a stream item with a fixed key order and only the keys chosen for its event. Data of
// {"total":10,"src":3} under classifyProcess becomes {"src":3,"total":10}. Missing values become
// null.
nlohmann::ordered_json classify_event(const nlohmann::json& item) {
    // An item without a string under "event" is treated as a classifyError, so the page still
    // receives an event for it.
    const std::string name = item.contains("event") && item["event"].is_string()
                                 ? item["event"].get<std::string>()
                                 : std::string("classifyError");
    const nlohmann::json data = item.contains("data") ? item["data"] : nlohmann::json::object();
    if (name == "dirFailed") {
        return {{"event", name},
                {"data", {{"dir", data_member(data, "dir")}, {"reason", data_member(data, "reason")}}}};
    }
    if (name == "docFailed") {
        return {{"event", name},
                {"data", {{"file", data_member(data, "file")}, {"reason", data_member(data, "reason")}}}};
    }
    // Only the second key depends on the event: errMsg for classifyError, total for
    // classifyProcess, and target for other names, including unknown ones.
    std::string_view second = "target";
    if (name == "classifyError") {
        second = "errMsg";
    } else if (name == "classifyProcess") {
        second = "total";
    }
    nlohmann::ordered_json out_data;
    out_data["src"] = data_member(data, "src");
    out_data[std::string(second)] = data_member(data, second);
    // A file that could not be classified comes with an empty folder and the reason.
    if (name == "classify" && data.is_object() && data.contains("error")) {
        out_data["error"] = data["error"];
    }
    return {{"event", name}, {"data", std::move(out_data)}};
}

// True means that there is no reason to hold back: the server is ready, or none is starting or
// running. False means that it was not ready within the limit, and the problem has been logged.
// The callers here go on in either case.
boost::asio::awaitable<bool> wait_for_llama(const host::AppHandle& app, desktop::LlamaMode mode,
                                            std::chrono::milliseconds limit) {
    auto children = app.try_state<desktop::LlamaChild>();
    if (!children) {
        co_return true;
    }
    const desktop::ServerStatus now = co_await children->status(mode);
    if (!now.starting && !now.running) {
        co_return true;  // nothing runs to be waited for; requests say why the role does not work
    }
    if (auto problem = co_await desktop::server_not_ready(app, mode, limit)) {
        common::log::warn(kTarget, "llama {} is not ready. {}", desktop::to_string(mode), *problem);
        co_return false;
    }
    co_return true;
}

namespace handlers {

// Reads all arguments before starting work, so a bad one fails the command before any event is
// sent. Renaming runs first, and classification then uses the same source paths, as no file has
// been moved. Rename failures reach the page only as events, whereas a classification refusal
// fails the command.
Reply rename_and_classify(const host::Invocation& inv) {
    auto source = inv.arg<std::vector<std::string>>("source");
    if (!source) {
        co_return tl::unexpected(source.error());
    }
    std::optional<std::string> target;
    // The target is optional. If it is absent or null the classify stage is skipped, but a value
    // of the wrong type is an error.
    if (auto it = inv.args.find("target"); it != inv.args.end()) {
        auto read = inv.arg<std::optional<std::string>>("target");
        if (!read) {
            co_return tl::unexpected(read.error());
        }
        target = std::move(*read);
    }
    auto only_classify = inv.arg<bool>("onlyClassify");
    if (!only_classify) {
        co_return tl::unexpected(only_classify.error());
    }
    auto tags = inv.arg<std::vector<RenameTemplate>>("renameTags");
    if (!tags) {
        co_return tl::unexpected(tags.error());
    }
    auto channel = channel_arg(inv, "onEvent");
    if (!channel) {
        co_return tl::unexpected(channel.error());
    }
    auto app = injected<desktop::AppState>(inv, "app");
    if (!app) {
        co_return tl::unexpected(app.error());
    }
    auto models = injected<desktop::ModelState>(inv, "currentModel");
    if (!models) {
        co_return tl::unexpected(models.error());
    }
    if (!*only_classify) {
        const desktop::SelectedModel selection = co_await desktop::current_selection(**models);
        const bool online = std::holds_alternative<desktop::Online>(selection.rename);
        co_await rename_stage(inv.app, *source, *tags, online, *channel);
    }
    if (target) {
        auto classified = co_await classify_stage(*source, *target, **app, *channel, inv.app);
        if (!classified) {
            co_return tl::unexpected(classified.error());
        }
    }
    // The reply is null because the results have already gone out through the channel.
    co_return nlohmann::ordered_json(nullptr);
}

// Streams the embedding of the target's folders to the page, using the same event path as
// classification. No usage event is sent from here.
Reply embedding_dirs(const host::Invocation& inv) {
    auto target = inv.arg<std::string>("target");
    if (!target) {
        co_return tl::unexpected(target.error());
    }
    auto channel = channel_arg(inv, "onEvent");
    if (!channel) {
        co_return tl::unexpected(channel.error());
    }
    auto app = injected<desktop::AppState>(inv, "app");
    if (!app) {
        co_return tl::unexpected(app.error());
    }
    if ((*app)->server_state.use_local_embedding()) {
        (void)co_await wait_for_llama(inv.app, desktop::LlamaMode::Embedding, desktop::kServerReadyLimit);
    }
    fs::path dir(*target);
    auto stream = co_await (*app)->server_state.embedding_dir_stream(std::move(dir));
    if (!stream) {
        co_return tl::unexpected(stream.error().to_string());
    }
    while (auto item = co_await (*stream)()) {
        common::log::info(kTarget, "rec dir embedding {}", item->dump());
        send_classify_event(*item, *channel);
    }
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace handlers

}  // namespace command
