// JSON request bodies read into a route's record, or a finished rejection answer.
//
//     auto folders = server::extract_json<std::vector<std::string>>(request);
//     if (!folders) co_return server::to_response(folders.error().reply());
//     for (const auto& folder : folders->value) ...
//
// Rejections, in the order they are checked (the body is not read when the media type is wrong):
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <reading error>"
//   400 "Failed to parse the request body as JSON: <reader error>"           (syntax, early end)
//   422 "Failed to deserialize the JSON body into the target type: <reader error>"  (wrong shape)
// Only the first JSON value of the body is read; bytes after it are not examined. The answer is the
// failure envelope in its generic-value form (keys sorted).
#pragma once

#include <common/http.hpp>
#include <common/json.hpp>
#include <optional>
#include <server/response.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace server {

template <class T>
struct JsonExtractor {
    T value;
};

// Why the body could not be taken.
struct BodyError {
    bool length_limit = false;  // larger than the router's body limit
    std::string text;           // the reading error's display text otherwise
};

struct JsonRejection {
    enum class Kind { UnsupportedMediaType, PayloadTooLarge, BodyUnreadable, MalformedJson, MismatchedJson };
    Kind kind;
    std::uint16_t status;
    std::string message;

    // Status, Content-Type "application/json" and the generic-value form of the failure envelope.
    Reply reply() const;
};

namespace detail {
tl::expected<void, JsonRejection> check_content_type(std::optional<std::string_view> content_type);
JsonRejection body_rejection(const BodyError& error);
JsonRejection decode_rejection(const common::json::Error& error);
BodyError to_body_error(const std::string& text);
}  // namespace detail

// `read_body` is called only after the media type passed; it returns the whole body or a BodyError.
template <class T, class ReadBody>
tl::expected<JsonExtractor<T>, JsonRejection> extract_json(std::optional<std::string_view> content_type,
                                                           ReadBody&& read_body) {
    if (auto checked = detail::check_content_type(content_type); !checked)
        return tl::unexpected(checked.error());
    const tl::expected<std::string_view, BodyError> body = read_body();
    if (!body)
        return tl::unexpected(detail::body_rejection(body.error()));
    auto record = common::json::from_prefix<T>(*body);
    if (!record)
        return tl::unexpected(detail::decode_rejection(record.error()));
    return JsonExtractor<T>{std::move(*record)};
}

// From a router request: its Content-Type header and its body under the attached body limit.
template <class T>
tl::expected<JsonExtractor<T>, JsonRejection> extract_json(const common::http::Request& request) {
    return extract_json<T>(request.headers.get("content-type"),
                           [&request]() -> tl::expected<std::string_view, BodyError> {
                               auto body = common::http::buffered_body(request);
                               if (!body)
                                   return tl::unexpected(detail::to_body_error(body.error()));
                               return *body;
                           });
}

}  // namespace server
