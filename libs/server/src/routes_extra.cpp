#include "answers.hpp"
#include "common/log.hpp"
#include "routes.hpp"
#include "server/state.hpp"

namespace server {

namespace http = common::http;
using http::Json;

namespace {

constexpr std::string_view kExtra = "server::routers::extra";

// The debug form of an optional text: None, or the text in quotes.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? quoted_text(*text) : "None";
}

// The text after the last full stop of the last path component ("/" and "\" both separate).
// Nothing for a component without a full stop, one whose only full stop leads, and "..".
std::optional<std::string> extension_of(std::string_view name) {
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

http::Task<http::Response> file_extra(std::shared_ptr<DocumentText> text, ServerState,
                                      http::Request request) {
    auto req = detail::extract_quenda_req(request);
    if (!req) {
        co_return std::move(req.error());
    }
    common::log::info(kExtra, "parse document params: file_name: {}, file_path: {}, data: {}",
                      optional_text(req->filename), optional_text(req->file_path), req->data.has_value());
    if (req->filename && req->data) {
        common::log::info(kExtra, "parse document by content");
        const std::optional<std::string> extension = extension_of(*req->filename);
        if (!extension) {
            co_return detail::fail_answer(500, "param filename not contains a extension");
        }
        auto extracted = text->dispatch_document(*req->data, *extension);
        if (!extracted) {
            common::log::error(kExtra, "extra document {} content failed. {}", *req->filename,
                               extracted.error());
            co_return detail::fail_answer(500, extracted.error());
        }
        co_return detail::ok_answer(std::move(*extracted), "parse document by content and extension success");
    }
    if (req->file_path) {
        common::log::info(kExtra, "parse document by path {}", *req->file_path);
        auto extracted = text->parse_document_from_path(*req->file_path);
        if (!extracted) {
            co_return detail::fail_answer(500, extracted.error());
        }
        co_return detail::ok_answer(std::move(*extracted), "parse document by file path success");
    }
    co_return detail::fail_answer(400, "bad request");
}

Json quenda_req_schema() {
    Json properties = Json::object();
    properties["filename"] = Json{{"type", Json::array({"string", "null"})}};
    properties["data"] =
        Json{{"type", Json::array({"array", "null"})},
             {"items", Json{{"type", "integer"}, {"format", "int32"}, {"minimum", 0}, {"maximum", 255}}}};
    properties["file_path"] = Json{{"type", Json::array({"string", "null"})}};
    return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

}  // namespace

http::DocumentedRoute file_extra_route(std::shared_ptr<DocumentText> document_text) {
    Json op = Json::object();
    op["operationId"] = "file_extra";
    op["requestBody"] =
        Json{{"content",
              Json{{"application/json", Json{{"schema", Json{{"$ref", "#/components/schemas/QuendaReq"}}}}}}},
             {"required", true}};
    op["responses"] = Json{
        {"200", Json{{"description", "The plain text of the document"},
                     {"content", Json{{"application/json", Json{{"schema", Json{{"default", nullptr}}}}}}}}}};
    auto handler = [document_text](ServerState state, http::Request request) {
        return file_extra(document_text, std::move(state), std::move(request));
    };
    return http::DocumentedRoute{"/file/extra",
                                 {"POST"},
                                 {"quenda"},
                                 std::move(op),
                                 {{"QuendaReq", quenda_req_schema()}},
                                 http::with_state<ServerState>(handler)};
}

}  // namespace server
