/*
 * Connects the desktop program to profile sync and the service manager through thin forwarding
 * functions. The manager handle made here is later passed back in to build the router.
 */
#include "desktop/subsystems.hpp"

#include "profile_sync/service.hpp"

namespace desktop {

server::ProfileSyncFactory make_profile_sync_factory() {
    return profile_sync::service_factory();
}

boost::asio::awaitable<void> stop_profile_sync(const server::ServerState& state) {
    co_await state.stop_profile_sync();
}

ServiceManagerHandle make_service_manager() {
    return service_manager_over(service_manager::svc_state_new());
}

ServiceManagerHandle service_manager_over(ServiceManager state) {
    return ServiceManagerHandle{service_manager::api_state_new(std::move(state))};
}

common::http::Router make_service_router(const ServiceManagerHandle& manager, const DownloadJobs& jobs) {
    // The routes get the manager's own state but the job table the caller passes, not the one
    // inside the handle.
    service_manager::ApiState api{manager.api.state, jobs.table};
    return service_manager::svc_router(std::move(api), manager.shutdown);
}

boost::asio::awaitable<tl::expected<void, std::string>> service_manager_shutdown_all(
    ServiceManager& manager) {
    co_return co_await service_manager::shutdown_all(manager);
}

}  // namespace desktop
