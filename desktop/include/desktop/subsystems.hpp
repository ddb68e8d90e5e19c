// What the shell takes from two subsystems that sit beside it: profile sync (handed to the backend server
// state) and the service manager (its state, its router, and stopping its services at exit). Every call
// the shell makes into them goes through this header, so the shell sees one small surface.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/async.hpp"
#include "common/http.hpp"
#include "server/profile_sync.hpp"
#include "server/state.hpp"
#include "servicemanager/api.hpp"

namespace desktop {

using ManagedService = service_manager::ManagedService;
using ServiceManager = service_manager::ServiceState;

// The service manager's state and its download jobs, each behind its own lock, and the notifier its
// shutdown route signals.
struct ServiceManagerHandle {
    service_manager::ApiState api;
    std::shared_ptr<common::Notify> shutdown = std::make_shared<common::Notify>();
};

// The download jobs of the service manager (the same table its router serves).
struct DownloadJobs {
    std::shared_ptr<service_manager::Guarded<service_manager::JobTable>> table;
};

// The profile-sync service the backend server state is created with.
[[nodiscard]] server::ProfileSyncFactory make_profile_sync_factory();
// Ends profile sync's watcher and tasks; called at exit right after its state has been saved.
[[nodiscard]] boost::asio::awaitable<void> stop_profile_sync(const server::ServerState& state);

// The service manager's state from `.kel_config` and the models below its home; never fails.
[[nodiscard]] ServiceManagerHandle make_service_manager();
// A handle over a given state (tests).
[[nodiscard]] ServiceManagerHandle service_manager_over(ServiceManager state);
// The service-manager router ("/api/v1") over the handle's state and jobs.
[[nodiscard]] common::http::Router make_service_router(const ServiceManagerHandle& manager,
                                                       const DownloadJobs& jobs);
// Stops every running service and then rewrites `.kel_config`; the caller holds the state's lock.
[[nodiscard]] boost::asio::awaitable<tl::expected<void, std::string>> service_manager_shutdown_all(
    ServiceManager& manager);

}  // namespace desktop
