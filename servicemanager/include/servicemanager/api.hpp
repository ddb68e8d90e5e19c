// The service-manager API: its state, made once at start from .kel_config and the models tree, and the
// shutdown sequence that stops every service and saves the configuration.
//
//   auto api = service_manager::api_state_new(service_manager::svc_state_new());
//   ...
//   auto guard = co_await api.state->mutex.lock();
//   auto done = co_await service_manager::shutdown_all(api.state->value);
#pragma once

#include <servicemanager/models.hpp>
#include <servicemanager/service.hpp>

#include <servicemanager/errors.hpp>
#include <servicemanager/requests.hpp>
#include <servicemanager/response.hpp>

#include <common/async.hpp>
#include <common/http.hpp>
#include <common/http_openapi.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace service_manager {

struct ServiceState {
    std::filesystem::path home;
    std::vector<ModelFile> installed_models;  // in the order the models tree was walked
    Services services;
};

// A value behind an async mutex: hold `mutex` while using `value`.
template <class T>
struct Guarded {
    common::AsyncMutex mutex;
    T value;
};

struct JobTable;  // the download jobs by job id

struct ApiState {
    std::shared_ptr<Guarded<ServiceState>> state;
    std::shared_ptr<Guarded<JobTable>> jobs;
};

// Reads .kel_config (falling back to the default configuration, and keeping a file that could not be
// read as "<path>.bak" before the first save replaces it), makes the configured services (starting
// none) and lists the catalogue models found under HOME/models.
ServiceState svc_state_new();

// The state behind its mutex and an empty job table behind its own.
ApiState api_state_new(ServiceState state);

// Stops every running service, then writes .kel_config; the first failure's text, if any. The caller
// holds the state's mutex for the whole call.
asio::awaitable<tl::expected<void, std::string>> shutdown_all(ServiceState& state);

// Whether WANTED names an installed model: equal roles, and the wanted name equals the installed one
// (an installed name without ".gguf" compared with it appended).
bool keep_installed_models(const std::vector<ModelFile>& installed, const ModelDesc& wanted);

// The first of NAMES whose service is alive; a missing service counts as not alive.
asio::awaitable<std::optional<std::string>> any_service_alive(Services& services,
                                                              std::vector<std::string> names);

// The envelope of a route's result, status 200 either way.
common::http::Response api_result_into_response(
    const tl::expected<SvcResponse<std::string>, SvcError>& result);
common::http::Response api_result_into_response(const tl::expected<SvcResponse<bool>, SvcError>& result);

// The clock that paces the progress stream (tests inject a manual one).
void set_progress_clock(common::Clock& clock);

// The documented routes, relative to "/api/v1".
common::http::DocumentedRouter api_paths_router();

// The service-manager API under "/api/v1" with its OpenAPI document at "/api/v1/docs/openapi.json",
// bound to STATE; every request carries SHUTDOWN_NOTIFIER as an extension, which the shutdown route
// signals before it stops the services.
common::http::Router svc_router(ApiState state, std::shared_ptr<common::Notify> shutdown_notifier);

}  // namespace service_manager
