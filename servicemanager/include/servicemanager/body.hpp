// Reading a service-manager request body into its record before the handler runs. A body that cannot
// be read is answered in plain text and the handler does not run:
//   415 wrong or missing media type, 413 more than 2 MiB, 400 JSON text faults (and the nesting limit),
//   422 values of the wrong shape; the texts name the path of the fault ("services[0].type: ...").
#pragma once

#include <common/http.hpp>
#include <common/json_body.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace service_manager {

inline constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;

using common::json::BodyRejection;

// One JSON value read into T from a body with that media type; bytes after the value are not examined.
template <class T>
[[nodiscard]] tl::expected<T, BodyRejection> read_json_body(std::optional<std::string_view> content_type,
                                                            std::string_view body) {
    return common::json::read_json_body<T>(
        content_type, [body]() -> tl::expected<std::string_view, common::json::BodyError> {
            if (body.size() > kBodyLimit)
                return tl::unexpected(common::json::BodyError{true, {}});
            return body;
        });
}

// From a router request; a limit attached by a layer is kept, 2 MiB otherwise.
template <class T>
[[nodiscard]] tl::expected<T, BodyRejection> read_json_body(const common::http::Request& request) {
    if (request.body_limit)
        return common::json::read_json_body<T>(request);
    return read_json_body<T>(request.headers.get("content-type"), request.body);
}

// The plain-text answer of a rejection.
common::http::Response rejection_response(const BodyRejection& rejection);

// The text without its "-" characters.
std::string remove_dashes(std::string_view text);

// A new download job id: a random version-4 UUID without its hyphens (32 lowercase hex digits).
std::string new_job_id();

}  // namespace service_manager
