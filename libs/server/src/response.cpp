/*
 * Builds the failure envelope and turns replies into router responses. A RespError becomes an
 * envelope, which is then written either in direct form by failure_answer or as a key-sorted
 * generic value.
 */
#include <server/response.hpp>

namespace server {

std::string reason_phrase(std::uint16_t status) {
    return std::string(common::http::reason_phrase(status));
}

// The status code supplies both the code and its phrase, while the message is the error's own
// text; data stays empty.
ApiResponse<Empty> failure_envelope(const RespError& failure) {
    return ApiResponse<Empty>{false, std::nullopt, failure.error.to_string(),
                              ErrorDetails{failure.status_code, reason_phrase(failure.status_code)}};
}

common::json::Json generic_value(const ApiResponse<Empty>& envelope) {
    return common::json::Json(common::http::to_json(to_envelope(envelope)));
}

Reply failure_answer(const RespError& failure) {
    return Reply::json(failure.status_code, direct_form(failure_envelope(failure)));
}

// Takes the reply by value, so header texts and body can be moved out without touching the
// caller's copy.
common::http::Response to_response(Reply reply) {
    common::http::Response response;
    response.status = reply.status;
    for (auto& [name, value] : reply.headers)
        response.headers.add(std::move(name), std::move(value));
    response.body = std::move(reply.body);
    return response;
}

}  // namespace server
