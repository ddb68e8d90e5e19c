// The model download, install job, progress query and removal routes.
#include "model_routes.hpp"

#include <servicemanager/body.hpp>
#include <servicemanager/catalogue.hpp>

#include <common/debug_text.hpp>
#include <common/fs.hpp>
#include <common/log.hpp>

namespace service_manager {
namespace {

namespace http = common::http;
using common::http::Task;
constexpr std::string_view kModels = "service_manager::api::models";
constexpr std::string_view kProgress = "service_manager::api::progress";
constexpr std::string_view kJob = "service_manager::api::install";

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
    const std::string id = outcome.started ? outcome.started->handle.id : outcome.cached_id;
    common::log::info(kJob, "Start install {}:{} job", file, id);
    if (outcome.started) {
        const DownStatus final_status = co_await wait_final(outcome.started->handle.status);
        if (final_status.kind == DownStatus::Kind::Error) {
            common::log::error(kJob, "download {}:{} error: {}\nSo will not install it", file, id,
                               final_status.message);
            co_return;
        }
    }
    common::log::info(kJob, "starting install model {}:{}", file, id);
    auto removed = co_await remove_archive_files(archive, false);
    (void)removed;  // a model installed for the first time has nothing to remove
    auto copied = co_await copy_model_file(archive);
    if (!copied) {
        common::log::error(kJob, "unpack model {}:{} error: {}", file, id, copied.error().to_string());
        co_return;
    }
    common::log::info(kJob, "tag {} is installed", file);
    auto guard = co_await state->mutex.lock();
    state->value.installed_models.push_back(archive.model());
}

}  // namespace

Task<http::Response> download_models(ApiState state, ModelList request) {
    std::vector<std::string> shown;
    for (const auto& m : request)
        shown.push_back(debug(m));
    common::log::info(kModels, "Download models params: {}", common::debug_text::list(shown));
    std::filesystem::path home;
    {
        auto guard = co_await state.state->mutex.lock();
        home = state.state->value.home;
    }
    std::vector<ModelFile> models;
    for (const auto& wanted : request) {
        if (auto found = find_model(wanted.name, wanted.type))
            models.push_back(*found);
    }
    common::log::info(kModels, "Just downloaded models: {}", debug_models(models));
    std::vector<ModelDownLoadResp> answers;
    std::vector<JobEntry> entries;
    for (const auto& model : models) {
        const ModelArchive archive = model_archive_with_home(home, model);
        auto outcome = co_await cache_or_download(archive);
        if (!outcome) {
            common::log::error(kModels, "download {} error: {}", archive.file_name(),
                               outcome.error().to_string());
            continue;
        }
        const bool started = outcome->started.has_value();
        const std::string id = started ? outcome->started->handle.id : outcome->cached_id;
        answers.push_back(ModelDownLoadResp{archive.file_name(), id, started ? outcome->started->total : 0});
        entries.push_back(JobEntry{*outcome, model, home});
        auto job = common::spawn(install_model_job(archive, *outcome, state.state));
        (void)job;  // detached: its log lines and the installed list tell the outcome
    }
    {
        auto guard = co_await state.jobs->mutex.lock();
        for (auto& entry : entries) {
            const std::string id =
                entry.outcome.started ? entry.outcome.started->handle.id : entry.outcome.cached_id;
            state.jobs->value.entries[id] = std::move(entry);
        }
    }
    const auto body =
        to_body(SvcResponse<std::vector<ModelDownLoadResp>>::ok(answers, "crate download job success"));
    common::log::info(kModels, "result: {}", common::json::to_string(payload_json(answers)));
    co_return http::Response::with_body(200, "application/json", body);
}

Task<http::Response> download_process(ApiState state, JobIdList ids) {
    common::log::info(kProgress, "get download process for {}", debug(ids));
    std::vector<ProcessBarResp> answers;
    {
        auto guard = co_await state.jobs->mutex.lock();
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

Task<http::Response> remove_models(ApiState state, RemoveModel request) {
    common::log::info(kModels, "Remove models params: {}", debug(request));
    std::vector<ModelArchive> archives;
    std::vector<ModelDesc> kept;
    {
        auto guard = co_await state.state->mutex.lock();
        for (const auto& wanted : request.models) {
            if (keep_installed_models(state.state->value.installed_models, wanted)) {
                kept.push_back(wanted);
                archives.push_back(model_archive_with_home(state.state->value.home,
                                                           ModelFile{wanted.name, "", 0, wanted.type}));
            }
        }
    }
    common::log::info(kModels, "Will only remove {} which is installed", debug(kept));
    for (const auto& archive : archives) {
        const std::string& name = archive.model().name;
        common::log::info(kModels, "Try to remove {}", name);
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
        std::erase_if(installed, [&](const ModelFile& m) {
            return m.type == archive.model().type && full_file_name(m.name) == archive.file_name();
        });
    }
    co_return http::Response::with_body(
        200, "application/json",
        to_body(SvcResponse<std::string>::ok(std::string("success"), "Remove Models Remove")));
}

}  // namespace service_manager
