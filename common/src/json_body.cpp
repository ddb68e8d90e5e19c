/*
 * Turns failures to accept a JSON request body into rejections with an HTTP status and message:
 * 415 for the media type, 413 or 400 for buffering, and 422 or 400 for decoding.
 */
#include <common/json_body.hpp>

namespace common::json {

namespace {
// Must equal the error text of http::buffered_body, because body_error compares the two strings.
constexpr std::string_view kLengthLimit = "length limit exceeded";
}

tl::expected<void, BodyRejection> check_json_content_type(std::optional<std::string_view> content_type) {
    // A missing header is refused just like a wrong one.
    if (content_type && http::is_json_content_type(*content_type))
        return {};
    return tl::unexpected(BodyRejection{BodyRejection::Kind::UnsupportedMediaType, 415,
                                        "Expected request with `Content-Type: application/json`"});
}

BodyRejection body_rejection(const BodyError& error) {
    if (error.length_limit) {
        return BodyRejection{BodyRejection::Kind::PayloadTooLarge, 413,
                             "Failed to buffer the request body: " + std::string(kLengthLimit)};
    }
    return BodyRejection{BodyRejection::Kind::BodyUnreadable, 400,
                         "Failed to buffer the request body: " + error.text};
}

BodyRejection decode_rejection(const Error& error) {
    // JSON that does not fit the type, such as null for a struct, gets 422. Broken text, such as
    // an array cut short, gets 400.
    if (error.is_data()) {
        return BodyRejection{
            BodyRejection::Kind::MismatchedJson, 422,
            "Failed to deserialize the JSON body into the target type: " + error.to_string()};
    }
    return BodyRejection{BodyRejection::Kind::MalformedJson, 400,
                         "Failed to parse the request body as JSON: " + error.to_string()};
}

BodyError body_error(const std::string& text) {
    return BodyError{text == kLengthLimit, text};
}

}  // namespace common::json
