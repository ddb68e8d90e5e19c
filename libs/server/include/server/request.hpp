// JSON request bodies read into a route's record, or a finished rejection answer.
//
//     auto folders = server::extract_json<std::vector<std::string>>(request);
//     if (!folders) co_return server::to_response(folders.error().reply());
//     for (const auto& folder : folders->value) ...
//
// The checks, their order and the rejection texts are those of common/json_body.hpp (415, 413, 400,
// 400, 422). A rejection is answered with its status, Content-Type "application/json" and the failure
// envelope in its generic-value form (keys sorted).
#pragma once

#include <common/http.hpp>
#include <common/json_body.hpp>
#include <optional>
#include <server/response.hpp>
#include <string_view>
#include <tl/expected.hpp>

namespace server {

template <class T>
struct JsonExtractor {
    T value;
};

using BodyError = common::json::BodyError;

struct JsonRejection : common::json::BodyRejection {
    Reply reply() const;
};

template <class T, class ReadBody>
[[nodiscard]] tl::expected<JsonExtractor<T>, JsonRejection> extract_json(
    std::optional<std::string_view> content_type, ReadBody&& read_body) {
    auto record = common::json::read_json_body<T>(content_type, std::forward<ReadBody>(read_body));
    if (!record)
        return tl::unexpected(JsonRejection{std::move(record.error())});
    return JsonExtractor<T>{std::move(*record)};
}

template <class T>
[[nodiscard]] tl::expected<JsonExtractor<T>, JsonRejection> extract_json(
    const common::http::Request& request) {
    auto record = common::json::read_json_body<T>(request);
    if (!record)
        return tl::unexpected(JsonRejection{std::move(record.error())});
    return JsonExtractor<T>{std::move(*record)};
}

}  // namespace server
