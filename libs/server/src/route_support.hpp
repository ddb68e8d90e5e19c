// Helpers of the route handlers: their answers, OpenAPI operation records, file-name extensions and the
// quoted text forms of the route logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "server/response.hpp"

namespace server {

// The success envelope with `data` and `message`.
template <class T>
common::http::Response success_response(T data, const std::string& message) {
    return to_response(success_answer(std::move(data), message));
}
// The failure envelope of `error` (or of `status` and `text`).
common::http::Response failure_response(const RespError& error);
common::http::Response failure_response(std::uint16_t status, const std::string& text);

// An OpenAPI operation with its id; the summary and description only when they are not empty.
common::json::Json operation_without_empty_texts(std::string_view id, std::string_view summary,
                                                 std::string_view description);
// An OpenAPI operation with its id, summary and description, written even when empty.
common::json::Json operation_with_texts(std::string_view id, std::string_view summary,
                                        std::string_view description);

// The text after the last full stop of the last path component ("/" and "\" both separate); nothing for a
// component without a full stop, one whose only full stop leads, and "..".
std::optional<std::string> path_extension(std::string_view name);
// The text after the last "." of the name; the whole name when it has none.
std::string_view text_after_last_dot(std::string_view file_name);

// "b\"c": a text in the JSON-quoted form the route logs use.
std::string json_quoted(std::string_view text);
// ["a", "b\"c"]: a list of texts in that form.
std::string json_quoted_list(const std::vector<std::string>& items);
// None, or the text in that form.
std::string json_quoted_option(const std::optional<std::string>& text);

}  // namespace server
