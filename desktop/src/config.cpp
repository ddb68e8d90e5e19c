/*
 * Loads the application record from the config store, completes it with an identity where one is
 * lacking, and hands the result to process-wide settings: the fly-mode flag, the device sn, and
 * the telemetry channel and group. init_app_config publishes the loaded record as AppConfigState;
 * update_app_config later replaces it under its lock and passes it to store_app_config. Loading
 * never writes the record back, so a fetched identity outlasts the run only once a caller stores
 * it. Until init_app_config has run, updates are accepted but not stored.
 */
#include "desktop/config.hpp"

#include "common/async/runtime.hpp"
#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "util/device.hpp"
#include "util/telemetry/client.hpp"
#include "util/telemetry/event.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "tessary_lib::config";

// An absent value prints as None and a present one as Some(...) around its quoted text, so the log
// tells an empty string from no value.
std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + common::debug_text::quoted(*value) + ")" : std::string("None");
}

}  // namespace

// The fields are listed in the order of the array form, so moving one changes how [false, "u",
// null, "c", ""] reads. Only group and channel may be missing or null.
void json_read(common::json::Reader& r, KelConfigInner& out) {
    using common::json::field;
    r.read_struct("KelConfigInner", out, field("fly_mode", &KelConfigInner::fly_mode),
                  field("user_id", &KelConfigInner::user_id), field("group", &KelConfigInner::group),
                  field("channel", &KelConfigInner::channel),
                  field("app_version", &KelConfigInner::app_version));
}

nlohmann::json to_json(const KelConfigInner& config) {
    // An absent group or channel is written as null instead of being left out, so a stored record
    // has the same five members whatever its content.
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"fly_mode", config.fly_mode},
                          {"user_id", config.user_id},
                          {"group", optional(config.group)},
                          {"channel", optional(config.channel)},
                          {"app_version", config.app_version}};
}

std::string debug(const KelConfigInner& config) {
    return "KelConfigInner { fly_mode: " + std::string(config.fly_mode ? "true" : "false") +
           ", user_id: " + common::debug_text::quoted(config.user_id) +
           ", group: " + debug_optional(config.group) + ", channel: " + debug_optional(config.channel) +
           ", app_version: " + common::debug_text::quoted(config.app_version) + " }";
}

// The version is left empty on purpose: load_app_config takes an empty version as the sign that an
// identity must still be fetched, so the random id here is only provisional.
KelConfigInner fresh_config() {
    return KelConfigInner{false, util::random_uuid_v4(), {}, {}, {}};
}

// Blocks the calling thread until the registration has finished. With fly mode on it sends nothing
// and still yields a user id, but no group, so the flag has to be right before this is called.
UserIdentity fetch_user_identity() {
    auto registered = common::block_on(util::telemetry::register_first_open);
    return UserIdentity{std::move(registered.user_id), std::move(registered.group),
                        std::move(registered.channel)};
}

// Gives util the version of the running program. The app_version in the record is separate and may
// be older, since a stored one is kept.
void init_app_version(const host::AppHandle& app) {
    const auto version = app.version();
    common::log::info(kTarget, "init app version {}", version);
    util::init_app_version(version);
}

KelConfigInner load_app_config(const host::AppHandle& app, const IdentityFetch& fetch) {
    KelConfigInner config;
    if (auto store = app.stores().open(std::string(kConfigStore))) {
        // Stays empty when the key is absent and also when its value does not read, for instance
        // with fly_mode given as "no". Both cases continue with a fresh record and are not
        // reported to the caller.
        std::optional<KelConfigInner> stored;
        if (auto value = (*store)->get(std::string(kAppConfigKey))) {
            if (auto read = common::json::from_value<KelConfigInner>(*value)) {
                stored = std::move(*read);
            }
        }
        if (stored) {
            config = std::move(*stored);
        } else {
            config = fresh_config();
            // The file was there but neither it nor its last good copy could be read: the user's choice is
            // unknown, and fly mode keeps the program silent until they choose again.
            if ((*store)->lost()) {
                config.fly_mode = true;
                common::log::error(kTarget, "app config lost with {}; fly mode stays on",
                                   common::fs::path_text((*store)->path()));
            }
        }
        common::log::info(kTarget, "load app config {}", debug(config));
    } else {
        common::log::error(kTarget, "load app config error, {}", store.error().message);
        config = fresh_config();
    }

    // The stored choice applies before anything can be sent, so a first start in fly mode stays silent.
    util::fly_mode_flag().exchange(config.fly_mode);
    // A fresh record has an id but no version, so it always gets here. A stored record with
    // version "" has its id, group and channel replaced as well, while one with an id and version
    // 1.0.0 is kept unchanged even when the program is at 1.2.20. The fly-mode choice is not
    // touched.
    if (config.app_version.empty() || config.user_id.empty()) {
        auto identity = fetch();
        config.user_id = std::move(identity.user_id);
        config.group = std::move(identity.group);
        config.channel = std::move(identity.channel);
        config.app_version = app.version();
    }
    common::log::info(kTarget, "load kel config {}", debug(config));

    // The settings below are made after the fetch, so that they take the final identity and not
    // the provisional random id.
    common::log::info(kTarget, "init device sn with {}", config.user_id);
    util::init_device_sn(config.user_id);
    common::log::info(kTarget, "init channel with {}", debug_optional(config.channel));
    util::telemetry::set_event_channel(config.channel);
    common::log::info(kTarget, "init group with {}", debug_optional(config.group));
    util::telemetry::set_event_group(config.group);
    util::fly_mode_flag().store(config.fly_mode);
    return config;
}

void init_app_config(const host::AppHandle& app) {
    common::log::info(kTarget, "init app config");
    auto config = load_app_config(app);
    common::log::info(kTarget, "add app config to the managed state");
    app.state().emplace<AppConfigState>(std::move(config));
}

// Success means that the store has accepted the record; its file is written later, or at once by
// flushing the stores.
tl::expected<void, host::StoreError> store_app_config(const KelConfigInner& config,
                                                      const host::AppHandle& app) {
    common::log::info(kTarget, "store app config {}", debug(config));
    auto value = to_json(config);
    auto store = app.stores().open(std::string(kConfigStore));
    if (!store) {
        return tl::unexpected(store.error());
    }
    if (auto stored = (*store)->set(std::string(kAppConfigKey), std::move(value)); !stored) {
        return tl::unexpected(stored.error());
    }
    common::log::info(kTarget, "store app config success");
    return {};
}

// The record is taken by value because the coroutine can suspend at the lock; `app` is a reference
// and must stay alive until the coroutine ends.
boost::asio::awaitable<tl::expected<void, host::StoreError>> update_app_config(const host::AppHandle& app,
                                                                               KelConfigInner config) {
    // An update can only clear the flag; turning fly mode on takes effect at the next start.
    if (!config.fly_mode) {
        util::fly_mode_flag().store(false);
    }
    auto state = app.try_state<AppConfigState>();
    // Before init_app_config there is no record to replace: the call reports success and stores
    // nothing, although the flag may already have been cleared.
    if (!state) {
        common::log::info(kTarget, "app config not init yet");
        co_return tl::expected<void, host::StoreError>{};
    }
    // The lock is held until the store has the record, so two concurrent updates reach memory and
    // store in the same order.
    auto guard = co_await state->lock.lock();
    state->config = std::move(config);
    co_return store_app_config(state->config, app);
}

}  // namespace desktop
