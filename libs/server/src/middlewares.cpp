/*
 * Supplies the router layer that writes one error log line per failed response, made from the
 * method, path, status, body kind and elapsed time that the layer hands to the callback.
 */
#include "server/middlewares.hpp"

#include "common/log.hpp"

namespace server {

common::http::Layer log_error_resp() {
    return common::http::failure_log_layer([](const common::http::FailedResponse& failed) {
        common::log::error("server::middlewares::log_error_resp",
                           "Non-200 Response - Method: {}, Path: {}, Status: {}, Body: {} Duration: {}",
                           failed.method, failed.path, common::http::status_line(failed.status),
                           failed.body_kind, common::http::format_duration(failed.elapsed));
    });
}

}  // namespace server
