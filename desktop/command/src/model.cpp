// `set_model`, `get_model` and `embedding_alive`: the model selection at run time and the liveness of
// the two local model servers.
#include "common/async/sync.hpp"
#include "common/log.hpp"
#include "desktop/llama.hpp"
#include "desktop/selected_model.hpp"
#include "desktop/state.hpp"
#include "desktop/utils.hpp"
#include "handlers.hpp"

namespace desktop {

void json_read(common::json::Reader& r, LlamaMode& out) {
    static constexpr std::array<std::string_view, 2> kNames = {"Rename", "Embedding"};
    if (auto index = r.read_unit_variant(kNames)) {
        out = static_cast<LlamaMode>(*index);
    }
}

}  // namespace desktop

namespace command {

namespace {

constexpr std::string_view kModelTarget = "tessary_lib::command::model";
constexpr std::string_view kLlamaTarget = "tessary_lib::command::llama";

nlohmann::ordered_json choice_json(const desktop::ModelType& choice) {
    if (const auto* file = std::get_if<desktop::Local>(&choice)) {
        return {{"type", "Local"}, {"data", service_manager::to_json(*file)}};
    }
    return {{"type", "Online"}};
}

// Whole calls one at a time, so that the servers end as the last selection says.
common::AsyncMutex& set_model_lock() {
    static common::AsyncMutex lock;
    return lock;
}

boost::asio::awaitable<void> bring_server(const host::AppHandle& app, desktop::LlamaMode mode,
                                          const desktop::ModelType& choice, std::uint16_t port) {
    const auto* file = std::get_if<desktop::Local>(&choice);
    if (file == nullptr) {
        if (mode == desktop::LlamaMode::Embedding) {
            common::log::info(kModelTarget, "will stop embedding model");
        }
        co_await desktop::kill_llama(app, mode);
        co_return;
    }
    common::log::info(kModelTarget, "will switch or start {} model",
                      mode == desktop::LlamaMode::Embedding ? "embedding" : "rename");
    std::filesystem::path model = desktop::model_relative_path(*file);
    auto started = co_await desktop::start_llama_server(app, std::move(model), port, mode);
    if (!started) {
        common::log::error(kModelTarget, "start {} llama server failed. {}", desktop::to_string(mode),
                           started.error());
    }
}

}  // namespace

nlohmann::ordered_json selection_json(const desktop::SelectedModel& selection) {
    return {{"rename", choice_json(selection.rename)}, {"embedding", choice_json(selection.embedding)}};
}

namespace handlers {

Reply set_model(const host::Invocation& inv) {
    auto selection = inv.arg<desktop::SelectedModel>("modelType");
    if (!selection) {
        co_return tl::unexpected(selection.error());
    }
    auto force = inv.arg<bool>("forceRestart");
    if (!force) {
        co_return tl::unexpected(force.error());
    }
    auto whole_call = co_await set_model_lock().lock();
    common::log::info(kModelTarget, "set model to {}, force_restart {}", desktop::debug(*selection),
                      *force ? "true" : "false");
    if (auto app = inv.app.try_state<desktop::AppState>()) {
        const bool local = std::holds_alternative<desktop::Local>(selection->embedding);
        common::log::info(kModelTarget, "set tessary use local mode to {}", local ? "true" : "false");
        app->server_state.set_use_local_embedding(local);
        const char* now = app->server_state.use_local_embedding() ? "true" : "false";
        common::log::info(kModelTarget, "now tessary use_local_model is {}", now);
        if (app->server_state.profile_sync()) {
            // Profile sync's components share the one flag of the server state.
            common::log::info(kModelTarget, "now tessary use_local_model is {}", now);
            common::log::info(kModelTarget, "now tessary use_local_model is {}", now);
        }
    }
    auto models = injected<desktop::ModelState>(inv, "currentModel");
    if (!models) {
        co_return tl::unexpected(models.error());
    }
    const desktop::SelectedModel current = co_await desktop::current_selection(**models);
    if (!*force && current == *selection) {
        common::log::info(kModelTarget, "model not changed, just skip");
        co_return nlohmann::ordered_json(nullptr);
    }
    {
        auto guard = co_await (*models)->lock.lock();
        (*models)->selection = *selection;
    }
    co_await bring_server(inv.app, desktop::LlamaMode::Embedding, selection->embedding,
                          desktop::llama_embedding_port());
    co_await bring_server(inv.app, desktop::LlamaMode::Rename, selection->rename,
                          desktop::llama_rename_port());
    co_return nlohmann::ordered_json(nullptr);
}

Reply get_model(const host::Invocation& inv) {
    auto models = injected<desktop::ModelState>(inv, "currentModel");
    if (!models) {
        co_return tl::unexpected(models.error());
    }
    const desktop::SelectedModel current = co_await desktop::current_selection(**models);
    common::log::info(kModelTarget, "get model, current models {}", desktop::debug(current));
    co_return selection_json(current);
}

Reply embedding_alive(const host::Invocation& inv) {
    auto mode = inv.arg<desktop::LlamaMode>("llamaMode");
    if (!mode) {
        co_return tl::unexpected(mode.error());
    }
    auto children = inv.app.try_state<desktop::LlamaChild>();
    if (!children) {
        common::log::info(kLlamaTarget, "llama child is not init yet");
        co_return nlohmann::ordered_json(false);
    }
    const auto name = desktop::to_string(*mode);
    if (auto pid = co_await children->child_pid(*mode)) {
        common::log::info(kLlamaTarget, "llama {} pid {}", name, *pid);
    } else {
        common::log::info(kLlamaTarget, "llamacpp {} is not start", name);
    }
    // Asks the child handle, so an exited server or a reused pid does not count; no child is not alive.
    const bool alive = co_await children->is_llama_alive(*mode);
    common::log::info(kLlamaTarget, "llama {} state {}", name, alive ? "true" : "false");
    co_return nlohmann::ordered_json(alive);
}

}  // namespace handlers

}  // namespace command
