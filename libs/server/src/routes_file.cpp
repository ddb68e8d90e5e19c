/*
 * Serves the POST routes that suggest new file names, match files to directories and extract text
 * from an upload. Each public function builds the API description of one route and pairs it with a
 * handler that starts a coroutine from the unnamed namespace. The coroutines share one course:
 * read the body, return early with a refusal if that fails, await the slow work, then wrap the
 * result in a success or failure reply. The naming and categorize routes carry their own
 * FileModels, the cached route takes its ServerState through with_state, and the parse route
 * shares a DocumentText.
 */
#include "routes_file.hpp"

#include <filesystem>
#include <system_error>

#include "common/async.hpp"
#include "common/debug_text.hpp"
#include "common/http_multipart.hpp"
#include "common/json_body.hpp"
#include "common/log.hpp"
#include "route_support.hpp"
#include "server/request.hpp"
#include "server/response.hpp"
#include "server/state.hpp"

namespace server {

namespace http = common::http;
using http::Json;

namespace {

// Log targets, handed to the log calls as their first argument. The single and the batch rename
// handlers share kRename and are told apart by the bracketed prefix in their messages.
constexpr std::string_view kRename = "server::routers::file::rename";
constexpr std::string_view kCached = "server::routers::file::cached_categorize";
constexpr std::string_view kParse = "server::routers::file::parse";

// The router's plain JSON body reader: its refusals are answered as plain text, without the envelope.
template <class T>
[[nodiscard]] tl::expected<T, http::Response> read_json(const http::Request& request) {
    // The status and the message both come from the body reader's error, so a caller can return
    // the unexpected value as its whole answer without adding anything.
    auto record = common::json::read_json_body<T>(request);
    if (!record) {
        return tl::unexpected(http::Response::with_body(record.error().status, "text/plain; charset=utf-8",
                                                        record.error().message));
    }
    return std::move(*record);
}

// RespError { status_code: 500, error: "text" }.
std::string debug_form(const RespError& error) {
    return common::debug_text::Record("RespError")
        .field("status_code", std::to_string(error.status_code))
        .field("error", common::debug_text::quoted(error.error.to_string()))
        .finish();
}

// Describes a required JSON body by reference to a named schema. The routes that use it also put
// that name in the list they give to file_route, so that the reference has a definition to point
// to.
Json json_body(std::string_view record) {
    return Json{{"content", Json{{"application/json", Json{{"schema", schema_ref(record)}}}}},
                {"required", true}};
}

Json ok_response(std::string_view description, std::string_view media_type, Json schema) {
    Json entry = Json::object();
    // An empty description leaves the key out of the entry instead of publishing an empty text.
    if (!description.empty()) {
        entry["description"] = description;
    }
    entry["content"] = Json{{media_type, Json{{"schema", std::move(schema)}}}};
    return Json{{"200", std::move(entry)}};
}

// Holds what the routes here have in common: the method is POST, there is exactly one tag, and the
// schema names are turned into definitions by schemas_of. The handler is moved in, together with
// whatever its lambda captured.
http::DocumentedRoute file_route(std::string path, Json op, std::string tag, std::vector<std::string> schemas,
                                 http::Handler handler) {
    return http::DocumentedRoute{std::move(path),     {"POST"},          {std::move(tag)}, std::move(op),
                                 schemas_of(schemas), std::move(handler)};
}

NamingSettings naming_settings(const FileModels& models) {
    return NamingSettings::of(models.config());
}

// Asks the chat model for a name and reports it next to the old one; the handler itself renames
// nothing on disk, which is why the log says "would be renamed". Both parameters are taken by
// value because the coroutine outlives the call that starts it, and a reference could dangle after
// the first suspension.
http::Task<http::Response> rename_file(FileModels models, http::Request request) {
    auto body = read_json<RenameFileRequest>(request);
    if (!body) {
        co_return std::move(body.error());
    }
    common::log::info(kRename, "[rename_file] Processing rename request");
    common::log::debug(kRename, "[rename_file] Request details: old_name={}, content={}", body->old_name,
                       body->content ? *body->content : std::string("None"));
    // Copied out first because the whole body is moved into generate_new_name below, while the log
    // line and the reply still need the old name.
    const std::string old_name = body->old_name;
    const NamingSettings settings = naming_settings(models);
    auto named = co_await generate_new_name(std::move(*body), settings, models.chat);
    if (!named) {
        // The rename route answers a failed generation as a bad request.
        co_return failure_response(RespError{400, named.error().error});
    }
    common::log::info(kRename, "[rename_file] File would be renamed from '{}' to '{}'", old_name,
                      named->new_name);
    common::log::info(kRename, "[rename_file] Successfully processed rename request");
    co_return success_response(
        RenameFileResponse{old_name, std::move(named->new_name), std::move(named->debug_info)},
        "File renamed successfully");
}

// Names the files one after another, each awaited before the next begins, so the results keep the
// order of the request. It is all or nothing: if the third of five files fails, the two finished
// names are dropped and only the error is returned. An empty list skips the loop and gives a
// success with no results.
http::Task<http::Response> batch_rename_files(FileModels models, http::Request request) {
    auto body = read_json<BatchRenameFileRequest>(request);
    if (!body) {
        co_return std::move(body.error());
    }
    common::log::info(kRename, "[batch_rename_files] Processing batch rename request for {} files",
                      body->files.size());
    std::vector<RenameFileResponse> results;
    results.reserve(body->files.size());
    for (RenameFileRequest& item : body->files) {
        common::log::debug(kRename, "[batch_rename_files] Processing file: old_name={}", item.old_name);
        std::string old_name = item.old_name;
        // The settings are taken afresh for each file, since this sits inside the loop.
        const NamingSettings settings = naming_settings(models);
        auto named = co_await generate_new_name(std::move(item), settings, models.chat);
        if (!named) {
            common::log::error(kRename, "[batch_rename_files] Error renaming file '{}': {}", old_name,
                               debug_form(named.error()));
            // The error goes out with the status it came with, unlike in rename_file, which
            // replaces the status with 400.
            co_return failure_response(named.error());
        }
        common::log::info(kRename, "[batch_rename_files] File would be renamed from '{}' to '{}'", old_name,
                          named->new_name);
        results.push_back(RenameFileResponse{std::move(old_name), std::move(named->new_name),
                                             std::move(named->debug_info)});
    }
    common::log::info(kRename,
                      "[batch_rename_files] Successfully processed batch rename request for {} files",
                      results.size());
    co_return success_response(std::move(results), "Files renamed successfully");
}

http::Task<http::Response> categorize(FileModels models, http::Request request) {
    auto body = read_json<CategorizeFileRequest>(request);
    if (!body) {
        co_return std::move(body.error());
    }
    // The threshold is read into a local before the await, so one value holds for all files of the
    // request.
    const float threshold = models.config().embedding_threshold;
    // The answers come back without an error branch, so once the body has been read this handler
    // replies with success.
    auto answers = co_await categorize_files(std::move(*body), threshold, models.embeddings);
    co_return success_response(std::move(answers), "Files categorized successfully");
}

// Makes one line for the log. The separator goes in front of an item once there is text before it,
// so {"a.txt", "b.txt"} becomes "a.txt, b.txt" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) {
            out += ", ";
        }
        out += item;
    }
    return out;
}

// Checks the request from the cheapest test to the dearest before the search starts: first the
// file list, then the target on disk, then the form of its path. It reads the body with
// extract_json, so a refused body is answered through to_response and not as the plain text that
// read_json produces.
http::Task<http::Response> cached_categorize(ServerState state, http::Request request) {
    auto body = extract_json<ClassifyFileRequest>(request);
    if (!body) {
        co_return to_response(body.error().reply());
    }
    // A reference into body, which lives in the coroutine frame, so req.target is still valid
    // across the await below.
    const ClassifyFileRequest& req = body->value;
    common::log::info(kCached, "Starting file categorization for files: {} to target: {}", joined(req.files),
                      req.target);
    if (req.files.empty()) {
        common::log::warn(kCached, "Empty files list received in categorization request");
        co_return failure_response(RespError::make(400, "param files can not be empty"));
    }
    common::log::debug(kCached, "Verifying target directory exists: {}", req.target);
    std::error_code error;
    // This overload reports trouble through error and does not throw for a failed lookup. A target
    // that cannot be examined therefore gets the same 400 as one that is missing.
    const auto target_status = std::filesystem::status(req.target, error);
    if (error || !std::filesystem::exists(target_status)) {
        common::log::error(kCached, "Target directory does not exist: {}", req.target);
        co_return failure_response(RespError::make(400, "target directory does not exist"));
    }
    // Keys are absolute paths; a relative one would be scanned from wherever the program runs.
    if (!std::filesystem::path(req.target).is_absolute()) {
        common::log::error(kCached, "Target directory is not an absolute path: {}", req.target);
        co_return failure_response(RespError::make(400, "target directory must be an absolute path"));
    }
    std::vector<std::filesystem::path> files(req.files.begin(), req.files.end());
    common::log::info(kCached, "Converted {} file paths for processing", files.size());
    common::log::info(kCached, "Finding best directory for file categorization");
    // The path list is given away here, while the target stays in the request body.
    auto best = co_await state.find_best_dirs(std::move(files), req.target);
    if (!best) {
        // A failed search is answered as 500 with its own text, whereas the checks above, which
        // concern the request, answer 400.
        const std::string text = best.error().to_string();
        common::log::info(kCached, "File categorization failed: {}", text);
        co_return failure_response(RespError::make(500, text));
    }
    common::log::info(kCached, "Successfully categorized files to target directory");
    co_return success_response(std::move(*best), "Classify Success");
}

// Walks the form until it meets the first part named "file", then extracts the text of that part.
// A form that cannot be opened as multipart is refused in plain text; the later failures go
// through failure_response.
http::Task<http::Response> parse(std::shared_ptr<DocumentText> document_text, http::Request request) {
    auto reader = http::MultipartReader::from_request(request);
    if (!reader) {
        co_return http::Response::with_body(400, "text/plain; charset=utf-8", reader.error());
    }
    std::optional<std::string> file_name;
    std::string_view bytes;
    // file_name doubles as the stop signal: once it is set the loop ends and the parts after it
    // are not read. With a part "note" followed by "file", the first pass warns and continues, and
    // the second sets file_name and finishes.
    while (!file_name) {
        // The result has two layers. The outer one fails when the next part cannot be read; the
        // inner one is empty when the form has no more parts, and that ends the loop without an
        // error.
        auto field = reader->next_field();
        if (!field) {
            co_return failure_response(RespError::make(500, field.error()));
        }
        if (!*field) {
            break;
        }
        const http::MultipartField& part = **field;
        if (!part.name) {
            co_return failure_response(RespError::make(500, "form key is required"));
        }
        if (*part.name != "file") {
            common::log::warn(kParse, "Unexpected form field: {}", *part.name);
            continue;
        }
        common::log::debug(kParse, "Processing file upload");
        if (!part.file_name) {
            co_return failure_response(RespError::make(500, "file name is required"));
        }
        // The name is stored as a string of its own because it is used after the loop, while bytes
        // is only a view and is copied below before the coroutine suspends.
        file_name = *part.file_name;
        bytes = part.data;
        common::log::info(kParse, "Received file: {}", *file_name);
    }
    if (!file_name) {
        // A form without a file is the client's fault, not a parsed document.
        common::log::error(kParse, "empty file, or invalid file name");
        co_return failure_response(RespError::make(400, "empty file, or invalid file name"));
    }
    // Extraction is CPU and library work: it runs on the blocking pool, on its own copy of the bytes so
    // that a cancelled request cannot pull them away from under it.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    // The copy is moved into the closure, so the bytes are duplicated just once. The extension is
    // made a string for the same reason as the copy: the work must not look into file_name from
    // another thread.
    auto work = [document_text, data = std::move(data),
                 extension = std::string(text_after_last_dot(*file_name))] {
        return document_text->dispatch_document(data, extension);
    };
    auto text = co_await common::blocking(std::move(work));
    // The client gets a fixed message with 400; the text of the extraction error is not part of
    // the reply.
    if (!text) {
        co_return failure_response(RespError::make(400, "parse document failed"));
    }
    common::log::info(kParse, "Parsed document: {} successfully", *file_name);
    co_return success_response(std::move(*text), "File parsed successfully");
}

}  // namespace

http::DocumentedRoute rename_route(FileModels models) {
    Json op = operation_without_empty_texts(
        "rename_file", "Rename a file",
        "# Arguments\n* `request` - The request containing current path, new name and optional "
        "content\n\n# Returns\n* `RenameFileResponse` - The new file name and path");
    op["requestBody"] = json_body("RenameFileRequest");
    op["responses"] =
        ok_response("File renamed successfully", "application/json", schema_ref("RenameFileResponse"));
    // The lambda keeps one FileModels for the life of the route and passes a copy to each request.
    // It must not move it out, or the next request would find it emptied.
    return file_route("/rename", std::move(op), "File", {"RenameFileRequest", "RenameFileResponse"},
                      [models = std::move(models)](http::Request request) {
                          return rename_file(models, std::move(request));
                      });
}

http::DocumentedRoute batch_rename_route(FileModels models) {
    Json op = operation_without_empty_texts(
        "batch_rename_files", "Batch rename files",
        "# Arguments\n* `request` - The request containing a list of files to rename\n\n# "
        "Returns\n* `Vec<RenameFileResponse>` - The list of new file names");
    op["requestBody"] = json_body("BatchRenameFileRequest");
    // The reply is described as an array with one RenameFileResponse for each file, while the
    // single route describes one object.
    op["responses"] = ok_response("Files renamed successfully", "application/json",
                                  Json{{"type", "array"}, {"items", schema_ref("RenameFileResponse")}});
    return file_route("/batch-rename", std::move(op), "File",
                      {"BatchRenameFileRequest", "RenameFileResponse"},
                      [models = std::move(models)](http::Request request) {
                          return batch_rename_files(models, std::move(request));
                      });
}

http::DocumentedRoute categorize_route(FileModels models) {
    Json op = operation_without_empty_texts(
        "categorize_files", "Categorize files to determine the most appropriate directory for each file",
        "This function analyzes file content and compares it against directory contents\nto find the best "
        "matching directory for each file in the request.\n\n# Arguments\n* `request` - JSON payload "
        "containing files to categorize and available directories\n\n# Returns\n* "
        "`Vec<CategorizeFileResponse>` - List of categorization results with directory matches and "
        "confidence "
        "scores");
    op["requestBody"] = json_body("CategorizeFileRequest");
    op["responses"] = ok_response("File categorized successfully", "application/json",
                                  schema_ref("CategorizeFileResponse"));
    // Both schemas named in the description are listed here, the one for the request and the one
    // for the response.
    return file_route("/categorize", std::move(op), "File",
                      {"CategorizeFileRequest", "CategorizeFileResponse"},
                      [models = std::move(models)](http::Request request) {
                          return categorize(models, std::move(request));
                      });
}

http::DocumentedRoute cached_categorize_route() {
    Json op = operation_without_empty_texts(
        "categorize_files", "Endpoint for categorizing files using cached information",
        "# Path\nPOST /cached/categorize\n\n# Request Body\nExpects a ClassifyFileRequest "
        "containing files to categorize and target directory\n\n# Responses\n- 200: Success "
        "response with categorization results\n- 400: Error responses for invalid requests");
    op["requestBody"] = json_body("ClassifyFileRequest");
    // Describes a map whose keys and values are both strings. It is written out in place, so only
    // the request type appears in the schema list below.
    op["responses"] = ok_response("File categorized successfully", "application/json",
                                  Json{{"type", "object"},
                                       {"propertyNames", Json{{"type", "string"}}},
                                       {"additionalProperties", Json{{"type", "string"}}}});
    // with_state supplies the ServerState that cached_categorize takes as its first parameter, so
    // this route needs no models of its own and the coroutine is passed directly.
    return file_route("/cached/categorize", std::move(op), "CategoorizeFileWithCache",
                      {"ClassifyFileRequest"}, http::with_state<ServerState>(cached_categorize));
}

http::DocumentedRoute parse_route(std::shared_ptr<DocumentText> document_text) {
    Json op = operation_without_empty_texts("parse", "", "");
    // Written by hand because json_body always names application/json, and an upload arrives as
    // multipart/form-data.
    op["requestBody"] =
        Json{{"content", Json{{"multipart/form-data", Json{{"schema", schema_ref("UploadMultiPartReq")}}}}},
             {"required", true}};
    op["responses"] = ok_response("The text of the document", "text/plain", Json{{"type", "string"}});
    // The captured shared pointer keeps the extractor alive as long as the route, and each request
    // takes its own share when parse starts.
    return file_route("/parse", std::move(op), "File", {"UploadMultiPartReq"},
                      [document_text = std::move(document_text)](http::Request request) {
                          return parse(document_text, std::move(request));
                      });
}

}  // namespace server
