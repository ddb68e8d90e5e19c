// The application state made once at start: the two in-process routers (backend and service manager),
// the backend server state, the service manager and the download jobs; and the start-up task that makes
// it and brings the model servers in line with the selected models.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/async/sync.hpp"
#include "common/http.hpp"
#include "desktop/subsystems.hpp"
#include "host/app.hpp"
#include "server/state.hpp"

namespace desktop {

// A router with the lock each forwarded request holds while it runs.
struct LockedRouter {
    explicit LockedRouter(common::http::Router r) : router(std::move(r)) {}
    std::shared_ptr<common::AsyncMutex> lock = std::make_shared<common::AsyncMutex>();
    common::http::Router router;
};

struct AppState {
    std::shared_ptr<LockedRouter> server_router;
    server::ServerState server_state;
    std::shared_ptr<LockedRouter> service_router;
    ServiceManagerHandle service_manager;
    DownloadJobs download_jobs;
};

// Writes the tools, builds the service manager and both routers, loads the selected models (registering
// ModelState), creates and loads the server state and starts profile sync. Nothing when the tools cannot
// be written or the server state cannot be made (both logged; ModelState is then not registered either).
[[nodiscard]] boost::asio::awaitable<std::optional<AppState>> create_app_state(const host::AppHandle& app);

// create_app_state, registering the AppState, then the model servers of the selection.
boost::asio::awaitable<void> startup_task(const host::AppHandle& app);

}  // namespace desktop
