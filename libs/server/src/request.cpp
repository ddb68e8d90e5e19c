/*
 * Answers a rejected JSON body with the generic, key-sorted failure envelope.
 */
#include <server/request.hpp>

namespace server {

Reply JsonRejection::reply() const {
    return Reply::json(
        status, common::json::to_string(generic_value(failure_envelope(RespError::make(status, message)))));
}

}  // namespace server
