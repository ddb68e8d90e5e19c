// The application configuration: the installation's identity and the fly-mode choice, kept as managed
// state and under "app_config" in the store "config.json"; and the application version.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/sync.hpp"
#include "common/json.hpp"
#include "host/app.hpp"

namespace desktop {

inline constexpr std::string_view kConfigStore = "config.json";
inline constexpr std::string_view kAppConfigKey = "app_config";

struct KelConfigInner {
    bool fly_mode = false;  // no usage events are sent
    std::string user_id;
    std::optional<std::string> group;
    std::optional<std::string> channel;
    std::string app_version;  // the version under which the identity was fetched
    bool operator==(const KelConfigInner&) const = default;
};

// Object form (any order, other members skipped; group and channel may be missing or null) or the array
// of the five fields in this order.
void json_read(common::json::Reader& r, KelConfigInner& out);
nlohmann::json to_json(const KelConfigInner& config);
// KelConfigInner { fly_mode: false, user_id: "...", group: None, channel: Some("c"), app_version: "" }
std::string debug(const KelConfigInner& config);
// Not fly mode, a new random user id, nothing else.
KelConfigInner fresh_config();

// The managed configuration; every holder keeps the lock for the whole of its access.
struct AppConfigState {
    explicit AppConfigState(KelConfigInner initial) : config(std::move(initial)) {}
    common::AsyncMutex lock;
    KelConfigInner config;
};

struct UserIdentity {
    std::string user_id;
    std::optional<std::string> group;
    std::optional<std::string> channel;
};
// Asks the telemetry service for the installation's identity with a "first-open" event; nothing is sent
// while the fly-mode flag is set, and a failed request gives a new local id.
using IdentityFetch = std::function<UserIdentity()>;
UserIdentity fetch_user_identity();

// Records the application version (the framework's, "0.0.0" without one) for the run.
void init_app_version(const host::AppHandle& app);

// Reads the stored record or makes a fresh one; on first run (empty version or user id) fetches the
// identity; hands user id, channel, group and fly mode to the process-wide values. Never fails.
KelConfigInner load_app_config(const host::AppHandle& app, const IdentityFetch& fetch = fetch_user_identity);
// Loads the record and registers it as AppConfigState.
void init_app_config(const host::AppHandle& app);
// Puts the record into the store; the caller holds the state's lock.
[[nodiscard]] tl::expected<void, host::StoreError> store_app_config(const KelConfigInner& config,
                                                                    const host::AppHandle& app);
// Clears the fly-mode flag when the new record turns fly mode off, then replaces and stores the record
// under the state's lock; success without change when the state is not registered yet.
[[nodiscard]] boost::asio::awaitable<tl::expected<void, host::StoreError>> update_app_config(
    const host::AppHandle& app, KelConfigInner config);

}  // namespace desktop
