/*
 * Gives the route handlers shared helpers for failure answers, OpenAPI operation records, file
 * extensions and quoted log texts. Both failure_response overloads end in failure_answer, so
 * handler failures use the direct envelope form.
 */
#include "route_support.hpp"

#include "common/debug_text.hpp"

namespace server {

namespace http = common::http;
using common::json::Json;

http::Response failure_response(const RespError& error) {
    return to_response(failure_answer(error));
}

http::Response failure_response(std::uint16_t status, const std::string& text) {
    return failure_response(RespError::make(status, text));
}

Json operation_without_empty_texts(std::string_view id, std::string_view summary,
                                   std::string_view description) {
    Json op = Json::object();
    if (!summary.empty()) {
        op["summary"] = summary;
    }
    if (!description.empty()) {
        op["description"] = description;
    }
    op["operationId"] = id;
    return op;
}

Json operation_with_texts(std::string_view id, std::string_view summary, std::string_view description) {
    Json op = Json::object();
    op["summary"] = summary;
    op["description"] = description;
    op["operationId"] = id;
    return op;
}

// "dir.v2/report.docx" gives docx, since the dot in the folder name is cut away first. "name."
// gives an empty extension, which differs from none, and a path ending in a separator gives none.
std::optional<std::string> path_extension(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    const std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (component == "..") {
        return std::nullopt;
    }
    const std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return std::string(component.substr(dot + 1));
}

// Returns a view into file_name, so that text must outlive the result. Folders are not split off:
// "a.b/c" gives "b/c", and ".pdf" gives pdf.
std::string_view text_after_last_dot(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    return dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
}

std::string json_quoted(std::string_view text) {
    return common::json::quote(text);
}

std::string json_quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    quoted.reserve(items.size());
    for (const auto& item : items) {
        quoted.push_back(json_quoted(item));
    }
    return common::debug_text::list(quoted);
}

// The missing value is written without quotes, so it can't be confused with the text None, which
// appears quoted.
std::string json_quoted_option(const std::optional<std::string>& text) {
    return text ? json_quoted(*text) : "None";
}

}  // namespace server
