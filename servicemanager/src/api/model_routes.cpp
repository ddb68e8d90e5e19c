// The model download, install job, progress query and removal routes.
#include "model_routes.hpp"

#include <servicemanager/body.hpp>
#include <servicemanager/catalogue.hpp>

#include <common/debug_text.hpp>
#include <common/fs.hpp>
#include <common/log.hpp>

#include <map>
#include <mutex>

namespace service_manager {
namespace {

namespace http = common::http;
using common::http::Task;
constexpr std::string_view kModels = "service_manager::api::models";
// Only download_process logs under this name; the event stream and its watchers log under kModels.
constexpr std::string_view kProgress = "service_manager::api::progress";

std::string debug_models(const std::vector<ModelFile>& models) {
    std::vector<std::string> items;
    for (const auto& m : models)
        items.push_back(debug(m));
    return common::debug_text::list(items);
}

// Waits for the download, then puts the checked cache file into the models tree and lists it.
asio::awaitable<void> install_model_job(ModelArchive archive, DownloadOutcome outcome,
                                        std::shared_ptr<Guarded<ServiceState>> state) {
    const std::string file = archive.file_name();
    // A fresh download is known by its handle's id and a cached file by cached_id. download_models
    // makes the same choice, so these log lines carry the id the caller was given.
    const std::string id = outcome.started ? outcome.started->handle.id : outcome.cached_id;
    common::log::info(kModels, "Start install {}:{} job", file, id);
    // A cached outcome has nothing to wait for and goes straight to the install. A failed download
    // returns here, before the installed files are touched.
    if (outcome.started) {
        const DownStatus final_status = co_await wait_final(outcome.started->handle.status);
        if (final_status.kind == DownStatus::Kind::Error) {
            common::log::error(kModels, "download {}:{} error: {}\nSo will not install it", file, id,
                               final_status.message);
            co_return;
        }
    }
    common::log::info(kModels, "starting install model {}:{}", file, id);
    // False keeps the cache file, which the copy below still needs; only the files of an earlier
    // install go.
    auto removed = co_await remove_archive_files(archive, false);
    (void)removed;  // a model installed for the first time has nothing to remove
    auto copied = co_await copy_model_file(archive);
    if (!copied) {
        common::log::error(kModels, "unpack model {}:{} error: {}", file, id, copied.error().to_string());
        co_return;
    }
    common::log::info(kModels, "tag {} is installed", file);
    // The lock is taken only once the file is in place, so the slow steps do not block other
    // routes. The model is listed after a successful copy, and remove_models picks its candidates
    // from this list.
    auto guard = co_await state->mutex.lock();
    state->value.installed_models.push_back(archive.model());
}

}  // namespace

// Turns the wanted names into catalogue models, starts or finds each download, spawns an install
// job for each and registers the jobs under their ids. It answers without waiting for the
// downloads to end; progress is asked for through download_process or process_bar.
Task<http::Response> download_models(ApiState state, ModelList request) {
    std::vector<std::string> shown;
    for (const auto& m : request)
        shown.push_back(debug(m));
    common::log::info(kModels, "Download models params: {}", common::debug_text::list(shown));
    std::filesystem::path home;
    {
        // Home is copied inside its own block so that the state lock is released before the
        // downloads below are awaited. Install jobs need the same lock to list their model.
        auto guard = co_await state.state->mutex.lock();
        home = state.state->value.home;
    }
    std::vector<ModelFile> models;
    for (const auto& wanted : request) {
        // A wanted model that the catalogue does not have is dropped here and appears neither
        // among the answers nor among the failures.
        if (auto found = find_model(wanted.name, wanted.type))
            models.push_back(*found);
    }
    common::log::info(kModels, "Just downloaded models: {}", debug_models(models));
    std::vector<ModelDownLoadResp> answers;
    std::vector<ModelDownloadFailure> failures;
    std::vector<JobEntry> entries;
    for (const auto& model : models) {
        const ModelArchive archive = model_archive_with_home(home, model);
        // One model's failure is recorded and the loop goes on, so the remaining models still get
        // their chance to start.
        auto outcome = co_await cache_or_download(archive);
        if (!outcome) {
            const std::string reason = outcome.error().to_string();
            common::log::error(kModels, "download {} error: {}", archive.file_name(), reason);
            failures.push_back(ModelDownloadFailure{archive.file_name(), reason});
            continue;
        }
        const bool started = outcome->started.has_value();
        const std::string id = started ? outcome->started->handle.id : outcome->cached_id;
        // A cached model is answered with its cached id and a total of 0, as nothing has to be
        // transferred.
        answers.push_back(ModelDownLoadResp{archive.file_name(), id, started ? outcome->started->total : 0});
        // The entry and the install job each get their own copy of the outcome, because the entry
        // is moved into the shared table later while the job runs on by itself.
        entries.push_back(JobEntry{*outcome, model, home});
        auto job = common::spawn(install_model_job(archive, *outcome, state.state));
        (void)job;  // detached: its log lines and the installed list tell the outcome
    }
    {
        // All entries go in together after the last download call, so the jobs lock is not held
        // while a site is being contacted. This happens before the answer is sent, so a caller can
        // query the ids as soon as it has them.
        auto guard = co_await state.jobs->mutex.lock();
        for (auto& entry : entries) {
            // The id is copied out before the entry is moved from on the next statement. An id
            // already in the table has its entry replaced.
            const std::string id =
                entry.outcome.started ? entry.outcome.started->handle.id : entry.outcome.cached_id;
            state.jobs->value.entries[id] = std::move(entry);
        }
    }
    std::vector<std::string> shown_answers;
    for (const auto& a : answers)
        shown_answers.push_back(debug(a));
    common::log::info(kModels, "result: {}", common::debug_text::list(shown_answers));
    common::log::info(kModels, "result: {}", common::json::to_string(payload_json(answers)));
    if (failures.empty())
        co_return http::Response::with_body(
            200, "application/json",
            to_body(SvcResponse<std::vector<ModelDownLoadResp>>::ok(answers, "crate download job success")));
    // The models that did start keep downloading under the ids the progress stream knows; the answer names
    // the others, so a caller does not take a refused download for a started one.
    std::string names;
    for (const auto& f : failures)
        names += (names.empty() ? "" : ", ") + f.name;
    constexpr std::uint16_t kStatus = 500;
    // The count is taken against the models found in the catalogue, not against the request. With
    // three wanted, one unknown and one refused, the message reads "1 of 2 model downloads did not
    // start: " and the refused file name.
    const SvcResponse<std::vector<ModelDownloadFailure>> failed{
        false, failures,
        std::to_string(failures.size()) + " of " + std::to_string(models.size()) +
            " model downloads did not start: " + names,
        SvcErrorBody{kStatus, std::string(http::reason_phrase(kStatus))}};
    co_return http::Response::with_body(200, "application/json", to_body(failed));
}

// Gives one reading of each job's status without waiting for a change. It is all or nothing: a
// single unknown id fails the whole request, whereas process_bar reports such an id as an error
// entry beside the others.
Task<http::Response> download_process(ApiState state, JobIdList ids) {
    common::log::info(kProgress, "get download process for {}", debug(ids));
    std::vector<ProcessBarResp> answers;
    {
        auto guard = co_await state.jobs->mutex.lock();
        // Every id is checked before any answer is built, and the lock stays held across both
        // loops, so at() below cannot miss.
        for (const auto& id : ids) {
            if (!state.jobs->value.entries.count(id))
                co_return http::Response::with_body(200, "application/json",
                                                    to_body(error_response(SvcError::process(ids))));
        }
        for (const auto& id : ids) {
            const auto& outcome = state.jobs->value.entries.at(id).outcome;
            if (outcome.started)
                answers.push_back(
                    ProcessBarResp{id, outcome.started->handle.status->get(), outcome.started->total});
            else
                answers.push_back(ProcessBarResp{id, DownStatus::done(), 0});
        }
    }
    co_return http::Response::with_body(
        200, "application/json",
        to_body(SvcResponse<std::vector<ProcessBarResp>>::ok(answers, "Get Download Process Done")));
}

// Works in two phases: it picks the installed models under the state lock, then deletes files
// without it and locks again briefly to unlist each model. If nothing asked for is installed, the
// loop is skipped and the answer is still success.
Task<http::Response> remove_models(ApiState state, RemoveModel request) {
    common::log::info(kModels, "Remove models params: {}", debug(request));
    std::vector<ModelArchive> archives;
    std::vector<ModelDesc> kept;
    {
        auto guard = co_await state.state->mutex.lock();
        for (const auto& wanted : request.models) {
            if (keep_installed_models(state.state->value.installed_models, wanted)) {
                kept.push_back(wanted);
                // Only the name and type come from the request; the two fields between them are
                // left empty and zero.
                archives.push_back(model_archive_with_home(state.state->value.home,
                                                           ModelFile{wanted.name, "", 0, wanted.type}));
            }
        }
    }
    common::log::info(kModels, "Will only remove {} which is installed", debug(kept));
    for (const auto& archive : archives) {
        const std::string& name = archive.model().name;
        common::log::info(kModels, "Try to remove {}", name);
        // Files go first and the list entry after, so a model whose removal fails stays listed.
        // The failure ends the request: models handled before it stay removed, and those after it
        // are not tried.
        auto removed = co_await remove_archive_files(archive, request.remove_cache);
        if (!removed)
            co_return http::Response::with_body(
                200, "application/json",
                to_body(error_response(
                    SvcError::with_text(SvcError::Kind::RemoveError, io_error_text(removed.error())))));
        common::log::info(kModels, "model {} is removed", name);
        auto guard = co_await state.state->mutex.lock();
        common::log::info(kModels, "remove {} from States", name);
        auto& installed = state.state->value.installed_models;
        // Matches by type and full file name instead of comparing whole records, since the
        // archive's model was built with blank fields. Every matching entry goes, including
        // repeats from installing the same model more than once.
        std::erase_if(installed, [&](const ModelFile& m) {
            return m.type == archive.model().type && full_file_name(m.name) == archive.file_name();
        });
    }
    co_return http::Response::with_body(
        200, "application/json",
        to_body(SvcResponse<std::string>::ok(std::string("success"), "Remove Models Remove")));
}

}  // namespace service_manager

namespace service_manager {
namespace {

// Latest status by job id, shared by one stream and its watchers. Each holder keeps it through a
// shared_ptr, so a watcher can go on writing after the stream is gone. The mutex is a plain
// blocking one and must not be held across a co_await.
struct ProgressMap {
    std::mutex mutex;
    std::map<std::string, DownStatus> entries;
};

// Returns the pointer by reference so that set_progress_clock can replace it.
common::Clock*& progress_clock() {
    static common::Clock* clock = &common::real_clock();
    return clock;
}

// Copies every change of the job's status into the map until it has ended.
asio::awaitable<void> watch_job(std::string id, StatusWatch status, std::shared_ptr<ProgressMap> map) {
    // Subscribing comes before the first read, so a change that arrives after the read is still
    // reported by changed().
    auto receiver = status->subscribe();
    DownStatus now = receiver.get();
    while (true) {
        {
            std::lock_guard lock(map->mutex);
            map->entries[id] = now;
        }
        // The status is stored before this test, so the final one reaches the map before the loop
        // ends. The loop also ends when changed() returns false.
        if (now.is_final() || !co_await receiver.changed())
            break;
        now = receiver.get();
    }
    if (now.kind == DownStatus::Kind::Done)
        common::log::info(kModels, "Download {} Done", id);
    else if (now.kind == DownStatus::Kind::Error)
        common::log::error(kModels, "Download {} error, {}", id, now.message);
}

// The server-sent events: a data event at once, then one every 2 s, a keep-alive comment after 1 s
// without one, and the end one turn after every job has ended.
struct ProgressStream {
    std::shared_ptr<ProgressMap> map;
    common::Clock* clock;
    bool first = true;
    // Set together with the last data event; the following event() call then returns nullopt,
    // which ends the stream.
    bool done = false;
    bool end_at_once = false;  // nothing was asked for: no reason to keep the stream open
    // Time of the last data event, from which the 2 s are counted. last_sent also moves with
    // keep-alive comments.
    common::Clock::time_point last_event{};
    common::Clock::time_point last_sent{};

    std::optional<std::string> event() {
        if (done) {
            common::log::info(kModels, "the download process stream is done");
            return std::nullopt;
        }
        // The map is copied under the lock and the JSON built from the copy, so the watchers are
        // not held up by the formatting.
        std::map<std::string, DownStatus> snapshot;
        {
            std::lock_guard lock(map->mutex);
            snapshot = map->entries;
        }
        // process_bar enters every requested id, found or not, so an empty map means that no id
        // was asked for.
        if (snapshot.empty()) {
            common::log::info(kModels, "no download process exits");
            done = end_at_once = true;
            return std::string("data: {}\n\n");
        }
        common::json::OrderedJson body = common::json::OrderedJson::object();
        std::size_t finished = 0;
        for (const auto& [id, status] : snapshot) {
            body[id] = common::json::OrderedJson{{"uuid", id}, {"status", to_json(status)}};
            finished += status.is_final() ? 1 : 0;
        }
        const std::string text = common::json::to_string(body);
        // The text is still returned in this turn, so the client sees the final statuses before
        // the stream closes. With two jobs and one ended, 1 >= 2 is false and the stream goes on.
        if (finished >= snapshot.size()) {
            common::log::info(kModels, "all download process done {}", text);
            done = true;
        }
        return "data: " + text + "\n\n";
    }

    asio::awaitable<std::optional<std::string>> next() {
        if (!first && !end_at_once) {
            const auto due = last_event + std::chrono::seconds(2);
            const auto keep_alive = last_sent + std::chrono::seconds(1);
            // With data sent at 0 s, due is 2 s and keep_alive 1 s, so a comment goes out at 1 s.
            // Then keep_alive is 2 s, no longer before due, and the next turn waits for the data
            // event. If the reader comes back after due, the comment is skipped.
            if (keep_alive < due && clock->now() < due) {
                co_await clock->sleep_until(keep_alive);
                last_sent = clock->now();
                co_return std::string(": keep-alive-text\n\n");
            }
            co_await clock->sleep_until(due);
        }
        first = false;
        auto out = event();
        last_event = last_sent = clock->now();
        co_return out;
    }
};

}  // namespace

// Only the address is kept, so the clock must outlive the streams that use it. A stream takes the
// pointer when it is made, so running streams keep their old clock.
void set_progress_clock(common::Clock& clock) {
    progress_clock() = &clock;
}

Task<http::Response> process_bar(ApiState state, JobIdList ids) {
    common::log::info(kModels, "Get Process Bar Params: {}", debug(ids));
    auto map = std::make_shared<ProgressMap>();
    std::vector<std::pair<std::string, StatusWatch>> running;
    {
        // Every requested id is in the map before the stream can look, so it cannot end early.
        auto guard = co_await state.jobs->mutex.lock();
        std::lock_guard lock(map->mutex);
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            auto entry = state.jobs->value.entries.find(*it);
            if (entry == state.jobs->value.entries.end()) {
                common::log::warn(kModels, "download process bar {} not found", *it);
                // An unknown id becomes an ended job with an error, so it does not keep the stream
                // open or fail the other ids.
                map->entries[*it] = DownStatus::error("uuid not fount");
            } else if (entry->second.outcome.started) {
                common::log::info(kModels, "{} is downloading", *it);
                const auto& status = entry->second.outcome.started->handle.status;
                map->entries[*it] = status->get();
                running.emplace_back(*it, status);
            } else {
                common::log::info(kModels, "{} is cached", entry->second.outcome.cached_id);
                map->entries[*it] = DownStatus::done();
            }
        }
    }
    // Watchers start after both locks are released. Their id, status and map are by-value
    // parameters, so they do not depend on this vector once it goes out of scope.
    for (auto& [id, status] : running) {
        auto watcher = common::spawn(watch_job(id, status, map));
        (void)watcher;  // detached: it only updates the map
    }
    auto stream = std::make_shared<ProgressStream>(ProgressStream{map, progress_clock()});
    // Each call produces one chunk, and nullopt ends the body. The coroutine reads the captured
    // pointer through the lambda object, so that object has to live while a call is suspended.
    auto response = http::Response::stream(200, "text/event-stream",
                                           http::BodyStream([stream]() -> Task<std::optional<std::string>> {
                                               auto chunk = co_await stream->next();
                                               co_return chunk;
                                           }));
    response.headers.set("cache-control", "no-cache");
    co_return response;
}

}  // namespace service_manager
