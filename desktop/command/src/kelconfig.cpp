// `get_kel_config` and `update_kel_config`: the application configuration record.
#include "common/log.hpp"
#include "desktop/config.hpp"
#include "handlers.hpp"
#include "util/device.hpp"

namespace command {

namespace {

constexpr std::string_view kTarget = "tessary_lib::command::kelconfig";

// An unset group or channel is written as null, so the key is present either way: no group gives
// "group": null. The ordered type keeps the keys in the order listed here.
nlohmann::ordered_json config_json(const desktop::KelConfigInner& config) {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    return {{"fly_mode", config.fly_mode},
            {"user_id", config.user_id},
            {"group", optional(config.group)},
            {"channel", optional(config.channel)},
            {"app_version", config.app_version}};
}

}  // namespace

namespace handlers {

Reply get_kel_config(const host::Invocation& inv) {
    auto state = inv.app.try_state<desktop::AppConfigState>();
    if (!state) {
        co_return tl::unexpected(std::string("Failed to get config"));
    }
    desktop::KelConfigInner copy;
    {
        // The lock is held just for the copy; logging and building the reply work on the copy
        // after the guard is gone.
        auto guard = co_await state->lock.lock();
        copy = state->config;
    }
    common::log::info(kTarget, "get kel config {}", desktop::debug(copy));
    co_return config_json(copy);
}

Reply update_kel_config(const host::Invocation& inv) {
    auto config = inv.arg<desktop::KelConfigInner>("newConfig");
    if (!config) {
        co_return tl::unexpected(config.error());
    }
    common::log::info(kTarget, "update kel config {}", desktop::debug(*config));
    // Set before the state lookup, so the flag changes even when there is no state yet or storing
    // fails later.
    util::fly_mode_flag().store(config->fly_mode);
    auto state = inv.app.try_state<desktop::AppConfigState>();
    // Unlike get_kel_config, a missing state counts as success here and replies null.
    if (!state) {
        common::log::info(kTarget, "app config not init yet");
        co_return nlohmann::ordered_json(nullptr);
    }
    // Replacing and storing under one lock keeps concurrent updates from interleaving. If storing
    // fails, the caller gets the error but the new configuration stays in memory.
    auto guard = co_await state->lock.lock();
    state->config = std::move(*config);
    auto stored = desktop::store_app_config(state->config, inv.app);
    guard.unlock();
    if (!stored) {
        co_return tl::unexpected(stored.error().to_string());
    }
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace handlers

}  // namespace command
