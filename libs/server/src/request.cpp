#include <server/request.hpp>

namespace server {

namespace {
constexpr std::string_view kLengthLimit = "length limit exceeded";
}

Reply JsonRejection::reply() const {
    return Reply::json(
        status, common::json::to_string(generic_value(failure_envelope(RespError::make(status, message)))));
}

namespace detail {

tl::expected<void, JsonRejection> check_content_type(std::optional<std::string_view> content_type) {
    if (content_type && common::http::is_json_content_type(*content_type))
        return {};
    return tl::unexpected(JsonRejection{JsonRejection::Kind::UnsupportedMediaType, 415,
                                        "Expected request with `Content-Type: application/json`"});
}

JsonRejection body_rejection(const BodyError& error) {
    if (error.length_limit) {
        return JsonRejection{JsonRejection::Kind::PayloadTooLarge, 413,
                             "Failed to buffer the request body: " + std::string(kLengthLimit)};
    }
    return JsonRejection{JsonRejection::Kind::BodyUnreadable, 400,
                         "Failed to buffer the request body: " + error.text};
}

JsonRejection decode_rejection(const common::json::Error& error) {
    if (error.is_data()) {
        return JsonRejection{
            JsonRejection::Kind::MismatchedJson, 422,
            "Failed to deserialize the JSON body into the target type: " + error.to_string()};
    }
    return JsonRejection{JsonRejection::Kind::MalformedJson, 400,
                         "Failed to parse the request body as JSON: " + error.to_string()};
}

BodyError to_body_error(const std::string& text) {
    return BodyError{text == kLengthLimit, text};
}

}  // namespace detail

}  // namespace server
