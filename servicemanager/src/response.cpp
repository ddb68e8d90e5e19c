/*
 * Builds the failure envelope for a service error: no data, the error's text as message, and a 500
 * body with its reason phrase.
 */
#include <servicemanager/response.hpp>

#include <common/http.hpp>

namespace service_manager {

SvcResponse<NoPayload> error_response(SvcError error) {
    constexpr std::uint16_t kStatus = 500;
    return SvcResponse<NoPayload>{false, std::nullopt, error.to_string(),
                                  SvcErrorBody{kStatus, std::string(common::http::reason_phrase(kStatus))}};
}

}  // namespace service_manager
