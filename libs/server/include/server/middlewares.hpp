// Layers of the backend router.
#pragma once

#include "common/http.hpp"

namespace server {

// Logs one error line for every answer whose status is not 200; the answer passes unchanged.
common::http::Layer log_error_resp();

}  // namespace server
