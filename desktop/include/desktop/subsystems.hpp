// What the shell takes from two subsystems that sit beside it: profile sync (handed to the backend server
// state) and the service manager (its state, its router, and stopping its services at exit). Every call
// the shell makes into them goes through this header, so the shell sees one small surface.
//
// Today the service manager's state is the home directory, the model files found under its "models"
// directory and an empty service map; its router answers 404 to everything; and profile sync is a
// service that loads, saves and watches nothing.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/sync.hpp"
#include "common/http.hpp"
#include "server/profile_sync.hpp"
#include "server/state.hpp"
#include "servicemanager/kel_config.hpp"
#include "servicemanager/models.hpp"

namespace desktop {

// A service the service manager runs: what the exit needs of it.
class ManagedService {
  public:
    virtual ~ManagedService() = default;
    virtual std::string name() const = 0;
    // Its kind and port as the service-manager configuration lists them.
    virtual service_manager::ServiceEntry entry() const = 0;
    virtual boost::asio::awaitable<bool> alive() = 0;
    virtual boost::asio::awaitable<tl::expected<void, std::string>> stop() = 0;
};

struct ServiceManager {
    std::string home;                                                 // the service home directory
    std::vector<service_manager::ModelFile> installed;                // in the order found
    std::map<std::string, std::shared_ptr<ManagedService>> services;  // by service name
};

struct ServiceManagerHandle {
    std::shared_ptr<common::AsyncMutex> lock = std::make_shared<common::AsyncMutex>();
    std::shared_ptr<ServiceManager> manager = std::make_shared<ServiceManager>();
};

// Download jobs by job id, each its record; empty at start.
struct DownloadJobs {
    std::shared_ptr<common::AsyncMutex> lock = std::make_shared<common::AsyncMutex>();
    std::shared_ptr<std::map<std::string, nlohmann::json>> jobs =
        std::make_shared<std::map<std::string, nlohmann::json>>();
};

// The profile-sync service the backend server state is created with.
[[nodiscard]] server::ProfileSyncFactory make_profile_sync_factory();
// Ends profile sync's watcher and tasks; called at exit right after its state has been saved.
void stop_profile_sync(const server::ServerState& state);

// The service manager's state from `.kel_config` and the models below its home; never fails.
[[nodiscard]] ServiceManager make_service_manager();
// The service-manager router, bound to the two handles.
[[nodiscard]] common::http::Router make_service_router(const ServiceManagerHandle& manager,
                                                       const DownloadJobs& jobs);
// Stops every running service and then rewrites `.kel_config`; the caller holds the manager's lock.
[[nodiscard]] boost::asio::awaitable<tl::expected<void, std::string>> service_manager_shutdown_all(
    ServiceManager& manager);

// `.kel_config`: KEL_CONFIG_PATH, else in the home directory.
std::filesystem::path kel_config_path();

}  // namespace desktop
