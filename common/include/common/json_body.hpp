// JSON request bodies: the checks every JSON body extractor makes, in this order, and its rejections.
//
//   415 "Expected request with `Content-Type: application/json`"    the body is not read
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <reading error>"
//   400 "Failed to parse the request body as JSON: <reader error>"  syntax faults, early end
//   422 "Failed to deserialize the JSON body into the target type: <reader error>"  wrong shape
//
// Only the first JSON value of the body is read (common::json::from_prefix); bytes after it are not
// examined. How a rejection is answered (an envelope, plain text) is the caller's choice.
#pragma once

#include <common/http.hpp>
#include <common/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace common::json {

struct BodyRejection {
    enum class Kind { UnsupportedMediaType, PayloadTooLarge, BodyUnreadable, MalformedJson, MismatchedJson };
    Kind kind;
    std::uint16_t status;
    std::string message;
};

// Why a body could not be taken.
struct BodyError {
    bool length_limit = false;  // larger than the body limit
    std::string text;           // the reading error's display text otherwise
};

[[nodiscard]] tl::expected<void, BodyRejection> check_json_content_type(
    std::optional<std::string_view> content_type);
BodyRejection body_rejection(const BodyError& error);
BodyRejection decode_rejection(const Error& error);
// A body-reading error of the router ("length limit exceeded" is the limit).
BodyError body_error(const std::string& text);

// `read_body` is called only after the media type passed; it returns the whole body or a BodyError.
template <class T, class ReadBody>
[[nodiscard]] tl::expected<T, BodyRejection> read_json_body(std::optional<std::string_view> content_type,
                                                            ReadBody&& read_body) {
    if (auto checked = check_json_content_type(content_type); !checked)
        return tl::unexpected(checked.error());
    const tl::expected<std::string_view, BodyError> body = read_body();
    if (!body)
        return tl::unexpected(body_rejection(body.error()));
    auto record = from_prefix<T>(*body);
    if (!record)
        return tl::unexpected(decode_rejection(record.error()));
    return std::move(*record);
}

// From a router request: its Content-Type header and its body under the attached body limit.
template <class T>
[[nodiscard]] tl::expected<T, BodyRejection> read_json_body(const http::Request& request) {
    return read_json_body<T>(request.headers.get("content-type"),
                             [&request]() -> tl::expected<std::string_view, BodyError> {
                                 auto body = http::buffered_body(request);
                                 if (!body)
                                     return tl::unexpected(body_error(body.error()));
                                 return *body;
                             });
}

}  // namespace common::json
