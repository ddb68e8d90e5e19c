// The model routes' handlers, mounted by the router.
#pragma once

#include <servicemanager/api.hpp>
#include <servicemanager/requests.hpp>

namespace service_manager {

// These are coroutines that take the state and the parsed body by value, so what they use stays in
// their own frame while they are suspended.
common::http::Task<common::http::Response> download_models(ApiState state, ModelList request);
common::http::Task<common::http::Response> download_process(ApiState state, JobIdList ids);
common::http::Task<common::http::Response> process_bar(ApiState state, JobIdList ids);
common::http::Task<common::http::Response> remove_models(ApiState state, RemoveModel request);

}  // namespace service_manager
