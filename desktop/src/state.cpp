#include "desktop/state.hpp"

#include "common/log.hpp"
#include "desktop/llama.hpp"
#include "desktop/selected_model.hpp"
#include "lexmora_emb/tools.hpp"
#include "server/router.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "tessary_lib::state";

SelectedModel selection_now(const host::AppHandle& app) {
    auto models = app.try_state<ModelState>();
    return models ? models->selection : SelectedModel{};  // nothing else holds it yet
}

// The roles whose chosen file is installed are starting: profile sync, which runs before the servers are
// started, waits for them rather than finding none.
boost::asio::awaitable<void> mark_starting(const host::AppHandle& app, const SelectedModel& selection,
                                           const std::filesystem::path& home) {
    if (!app.try_state<LlamaChild>()) {
        (void)app.state().emplace<LlamaChild>();
    }
    auto children = app.try_state<LlamaChild>();
    for (auto [mode, choice] : {std::pair{LlamaMode::Embedding, &selection.embedding},
                                std::pair{LlamaMode::Rename, &selection.rename}}) {
        const auto* file = std::get_if<Local>(choice);
        std::error_code ec;
        if (file != nullptr &&
            std::filesystem::is_regular_file(home / "models" / model_relative_path(*file), ec)) {
            (void)co_await children->begin_start(mode, file->name, log_size(llama_log_path(app, mode)));
        }
    }
}

// A role marked as starting whose start did not happen (an earlier start failed) is not left waiting.
boost::asio::awaitable<void> clear_unstarted(const host::AppHandle& app) {
    auto children = app.try_state<LlamaChild>();
    if (!children) {
        co_return;
    }
    for (auto mode : {LlamaMode::Embedding, LlamaMode::Rename}) {
        const ServerStatus now = co_await children->status(mode);
        if (now.starting && !now.has_child) {
            co_await children->start_failed(mode, now.generation, "it was not started at start-up");
        }
    }
}

}  // namespace

boost::asio::awaitable<std::optional<AppState>> create_app_state(const host::AppHandle& app) {
    common::log::info(kTarget, "init lexmora tools");
    if (auto tools = lexmora_emb::install_embedded_tools(); !tools) {
        common::log::error(kTarget, "init lexmora tools error. {}", tools.error().to_string());
        co_return std::nullopt;
    }

    ServiceManagerHandle service_manager = make_service_manager();
    const std::vector<svc::ModelFile> installed = service_manager.api.state->value.installed_models;
    DownloadJobs download_jobs{service_manager.api.jobs};
    auto service_router = std::make_shared<LockedRouter>(make_service_router(service_manager, download_jobs));

    common::log::info(kTarget, "init selected models");
    SelectedModel selection;
    if (auto loaded = load_selected_models(app, installed)) {
        selection = std::move(*loaded);
    } else {
        common::log::error(kTarget, "load selected models error. {}", loaded.error().to_string());
    }

    common::http::Router backend = server::build_backend_router();
    const bool local_embedding = std::holds_alternative<Local>(selection.embedding);
    auto server_state = server::ServerState::create(local_embedding, make_profile_sync_factory());
    if (!server_state) {
        common::log::error(kTarget, "create app state error, {}", server_state.error().to_string());
        co_return std::nullopt;
    }
    // An earlier registration would win; there is none, the state is made once per run.
    (void)app.state().emplace<ModelState>(std::move(selection));
    common::log::info(kTarget, "init selected done");

    // Requests for the local models go only to servers of ours: from here on they wait while the chosen
    // servers start, and are refused for a role whose server does not run.
    install_local_gate(app);
    co_await mark_starting(app, selection_now(app), service_manager.api.state->value.home);

    common::log::info(kTarget, "load app state");
    co_await server_state->load_server_state();
    common::log::info(kTarget, "run profile-sync");
    server_state->start_profile_sync();
    backend.with_state(*server_state);

    co_return AppState{std::make_shared<LockedRouter>(std::move(backend)), std::move(*server_state),
                       std::move(service_router), std::move(service_manager), std::move(download_jobs)};
}

boost::asio::awaitable<void> startup_task(const host::AppHandle& app) {
    auto state = co_await create_app_state(app);
    if (!state) {
        co_return;
    }
    (void)app.manage(std::move(*state));  // registered once per run
    common::log::info(kTarget, "try to start llamacpp at start");
    auto models = app.try_state<ModelState>();
    if (!models) {
        co_return;
    }
    SelectedModel selection = co_await current_selection(*models);
    // A failed start has been logged by the start itself; the window runs either way.
    (void)co_await start_llama_at_start(app, std::move(selection));
    co_await clear_unstarted(app);
}

}  // namespace desktop
