/*
 * Turns a document into plain text for one POST route, which takes either the bytes with a file
 * name or a path. file_extra_route builds the API description and a handler that holds the shared
 * DocumentText, and each request starts the coroutine file_extra. That coroutine reads a
 * QuendaReq, picks the content or the path branch, runs the extraction on the blocking pool and
 * wraps the text or the error in a reply.
 */
#include "common/async.hpp"
#include "common/log.hpp"
#include "route_support.hpp"
#include "routes.hpp"
#include "server/request.hpp"
#include "server/response.hpp"
#include "server/state.hpp"

namespace server {

namespace http = common::http;
using http::Json;

namespace {

constexpr std::string_view kExtra = "server::routers::extra";

// The body of the route; any field may be missing or null.
struct QuendaReq {
    std::optional<std::string> filename;
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::string> file_path;
};

// The strings are the JSON keys, and quenda_req_schema repeats them for the published description,
// so a renamed or added field has to change in both places.
void json_read(common::json::Reader& r, QuendaReq& out) {
    using common::json::field;
    r.read_struct("QuendaReq", out, field("filename", &QuendaReq::filename), field("data", &QuendaReq::data),
                  field("file_path", &QuendaReq::file_path));
}

http::Task<http::Response> file_extra(std::shared_ptr<DocumentText> text, ServerState,
                                      http::Request request) {
    auto extracted = extract_json<QuendaReq>(request);
    if (!extracted) {
        co_return to_response(extracted.error().reply());
    }
    QuendaReq* req = &extracted->value;
    // For data only its presence is logged, as true or false, which keeps the document's bytes out
    // of the log.
    common::log::info(kExtra, "parse document params: file_name: {}, file_path: {}, data: {}",
                      json_quoted_option(req->filename), json_quoted_option(req->file_path),
                      req->data.has_value());
    // Content wins when both forms are given, but it needs filename and data together. With only
    // one of them the request falls through to file_path, and without that it ends in the 400 at
    // the bottom.
    if (req->filename && req->data) {
        common::log::info(kExtra, "parse document by content");
        const std::optional<std::string> extension = path_extension(*req->filename);
        if (!extension) {
            co_return failure_response(500, "param filename not contains a extension");
        }
        // Extraction is CPU and library work: it runs on the blocking pool, on bytes it owns.
        auto work = [text, data = std::move(*req->data), extension = *extension] {
            return text->dispatch_document(data, extension);
        };
        auto text_of = co_await common::blocking(std::move(work));
        if (!text_of) {
            common::log::error(kExtra, "extra document {} content failed. {}", *req->filename,
                               text_of.error());
            co_return failure_response(500, text_of.error());
        }
        co_return success_response(std::move(*text_of), "parse document by content and extension success");
    }
    if (req->file_path) {
        common::log::info(kExtra, "parse document by path {}", *req->file_path);
        auto work = [text, path = *req->file_path] { return text->parse_document_from_path(path); };
        auto text_of = co_await common::blocking(std::move(work));
        if (!text_of) {
            co_return failure_response(500, text_of.error());
        }
        co_return success_response(std::move(*text_of), "parse document by file path success");
    }
    co_return failure_response(400, "bad request");
}

Json quenda_req_schema() {
    Json properties = Json::object();
    properties["filename"] = Json{{"type", Json::array({"string", "null"})}};
    // The bytes are described as a JSON array with one number for each byte, hence the limits 0
    // and 255; the text "Hi" would be [72, 105].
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
    // The lambda only starts the coroutine, which keeps its own copies of the parameters, so a
    // suspended request holds DocumentText alive by itself.
    auto handler = [document_text](ServerState state, http::Request request) {
        return file_extra(document_text, std::move(state), std::move(request));
    };
    // The schema name given here must match the end of the $ref above, or the request body refers
    // to nothing.
    return http::DocumentedRoute{"/file/extra",
                                 {"POST"},
                                 {"quenda"},
                                 std::move(op),
                                 {{"QuendaReq", quenda_req_schema()}},
                                 http::with_state<ServerState>(handler)};
}

}  // namespace server
