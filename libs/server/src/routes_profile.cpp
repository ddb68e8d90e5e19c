/*
 * Implements the four profile routes: starting and stopping the watch on folders, saving the
 * state, and listing the chunks being processed. Each handler is a coroutine that takes its own
 * ServerState, forwards the work to it and turns the outcome into the shared JSON envelope.
 * ServerState does nothing for these calls in Server mode, and only watch reports that to the
 * caller. The functions ending in _route pair a handler with its OpenAPI description, so a change
 * to what a handler accepts or returns has to be made in both places.
 */
#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/json.hpp"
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

// Log targets, one for each handler, passed first in every log call so that the messages of one
// operation can be told apart.
constexpr std::string_view kWatch = "server::routers::profiles::watch";
constexpr std::string_view kUnwatch = "server::routers::profiles::unwatch";
constexpr std::string_view kSave = "server::routers::profiles::save";
constexpr std::string_view kChunks = "server::routers::profiles::chunks";

// Request body shared by the routes documented as taking a list of paths: a required JSON array of
// strings, such as ["/a","/b"].
Json string_list_body() {
    return Json{
        {"content", Json{{"application/json",
                          Json{{"schema", Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}}}}}},
        {"required", true}};
}

// A JSON answer described with the empty schema.
Json untyped_ok(std::string_view description) {
    // A default does not restrict a value, so this schema accepts any JSON while still listing a
    // response under 200.
    return Json{
        {"200", Json{{"description", description},
                     {"content", Json{{"application/json", Json{{"schema", Json{{"default", nullptr}}}}}}}}}};
}

// Checks the whole request first, then drops the folders already watched, then watches the rest
// one at a time. The checks run in a fixed order: an empty list succeeds and a relative path gets
// 400 in either mode, because both are decided before the mode is looked at.
http::Task<http::Response> watch(ServerState state, http::Request request) {
    auto extracted = extract_json<std::vector<std::string>>(request);
    if (!extracted) {
        co_return to_response(extracted.error().reply());
    }
    // Points into extracted, which lives in the coroutine frame, so it stays valid across each
    // co_await below.
    const std::vector<std::string>* payload = &extracted->value;
    common::log::info(kWatch, "Starting watch operation for paths: {}", json_quoted_list(*payload));
    if (payload->empty()) {
        common::log::warn(kWatch, "Empty payload received - no directories to watch");
        co_return success_response(Empty{}, "No Directories to watch");
    }
    // Watched folders are stored and keyed as given: a relative one would be resolved from wherever the
    // program runs. Nothing is watched when one of them is refused.
    for (const std::string& path : *payload) {
        // Paths are not expanded or resolved first, so "docs", "~/docs" and the empty string are
        // all refused.
        if (!std::filesystem::path(path).is_absolute()) {
            common::log::error(kWatch, "Not an absolute path: {}", path);
            co_return failure_response(400, "Not an absolute path: " + path);
        }
    }
    common::log::debug(kWatch, "Checking server mode and existing watched folders");
    // An empty optional means Server mode, while an empty list means Local mode with nothing
    // watched yet. The two must stay distinct, since only the first ends the request here.
    const auto watched = co_await state.watched_folders();
    if (!watched) {
        common::log::warn(kWatch, "API called in server mode where watching is not allowed");
        // Answered as a success, so a client can tell from the message alone that nothing was
        // watched.
        co_return success_response(Empty{}, "Server Mode, Please do not call this api");
    }
    common::log::debug(kWatch, "Filtering out already watched directories");
    std::vector<std::string> fresh;
    for (const std::string& path : *payload) {
        // Compares exact text without normalising: with "/a" watched, a payload of "/a" is dropped
        // but "/a/" counts as new.
        const bool known = std::any_of(watched->begin(), watched->end(), [&](const std::filesystem::path& w) {
            return common::fs::path_text(w) == path;
        });
        if (!known) {
            fresh.push_back(path);
        }
    }
    common::log::info(kWatch, "Filtered paths to watch: {}", json_quoted_list(fresh));
    common::log::debug(kWatch, "Starting to watch {} directories", fresh.size());
    for (const std::string& path : fresh) {
        common::log::trace(kWatch, "Attempting to watch path: {}", path);
        auto watched_one = co_await state.watch_folder(path);
        if (!watched_one) {
            const std::string text = watched_one.error().to_string();
            common::log::error(kWatch, "Failed to watch path {}: {}", path, text);
            // The first failure ends the request. Folders watched earlier in this loop stay
            // watched, and the later ones are not tried.
            co_return failure_response(500, text);
        }
        common::log::debug(kWatch, "Successfully watching path: {}", path);
    }
    common::log::info(kWatch, "Successfully monitoring all specified directories");
    co_return success_response(Empty{}, "Success monitor all directories");
}

// Stops watching each listed folder. Unlike watch it checks neither the form of a path nor the
// mode, and unwatch_folder returns no result, so once the body is read the answer is always a
// success, also in Server mode, where the calls do nothing.
http::Task<http::Response> unwatch(ServerState state, http::Request request) {
    auto extracted = extract_json<std::vector<std::string>>(request);
    if (!extracted) {
        co_return to_response(extracted.error().reply());
    }
    const std::vector<std::string>* payload = &extracted->value;
    common::log::info(kUnwatch, "Starting unwatch operation for paths: {}", json_quoted_list(*payload));
    if (payload->empty()) {
        common::log::warn(kUnwatch, "Empty payload received - no directories to unwatch");
        co_return success_response(Empty{}, "No Directories to watch");
    }
    common::log::debug(kUnwatch, "Processing {} directory paths", payload->size());
    for (const std::string& path : *payload) {
        common::log::trace(kUnwatch, "Attempting to unwatch path: {}", path);
        // Awaited one by one, so a folder is finished before the next one starts and the log lines
        // keep the order of the payload.
        co_await state.unwatch_folder(path);
        common::log::debug(kUnwatch, "Successfully unwatched path: {}", path);
    }
    common::log::info(kUnwatch, "Successfully unmonitored all specified directories");
    co_return success_response(Empty{}, "Success unmonitor all directories");
}

// The body is never read.
http::Task<http::Response> save(ServerState state, http::Request) {
    common::log::info(kSave, "Starting profile save operation");
    common::log::debug(kSave, "Attempting to save application state");
    // In Server mode this returns success without saving anything, so an error can only come from
    // a save in Local mode.
    auto saved = co_await state.save_server_state();
    if (!saved) {
        const std::string text = saved.error().to_string();
        common::log::error(kSave, "Failed to save app state: {}", text);
        co_return failure_response(500, text);
    }
    common::log::info(kSave, "Profile saved successfully");
    co_return success_response(Empty{}, "Profile saved successfully");
}

// Gives the JSON form of an event. Most kinds become a plain string, while a directory rename
// becomes an object carrying the new path, for example {"ModifyDirName":"/a/new"}. The strings are
// what clients see and are spelled apart from the enumerators (CrateFile gives "CreateFile"). They
// must match process_type_schema.
common::json::OrderedJson event_of(const ChunkEntry& entry) {
    switch (entry.event_kind) {
        case SyncEventKind::CrateFile:
            return "CreateFile";
        case SyncEventKind::RemoveFile:
            return "RemoveFile";
        case SyncEventKind::ModifyFileContent:
            return "ModifyFileContent";
        case SyncEventKind::CrateDir:
            return "CreateDir";
        case SyncEventKind::RemoveDir:
            return "RemoveDir";
        case SyncEventKind::ModifyDirName:
            return common::json::OrderedJson{{"ModifyDirName", common::fs::path_text(entry.renamed)}};
        // Both kinds leave the switch and are reported as "Refresh". With no default label, the
        // compiler can warn when a new kind is not handled.
        case SyncEventKind::Gap:
        case SyncEventKind::Refresh:
            break;
    }
    return "Refresh";
}

// Lists the entries under way as path and event pairs. The answer is an empty array in Server
// mode, when nothing is being processed, or when each entry is filtered out below.
http::Task<http::Response> current_processing_chunks(ServerState state, http::Request) {
    common::log::info(kChunks, "query current processing chunks");
    common::json::OrderedJson chunks = common::json::OrderedJson::array();
    if (auto entries = co_await state.current_chunk_entries()) {
        for (const ChunkEntry& entry : *entries) {
            // The struct keyword is needed because stat also names the function called on the next
            // line. Only the call's success matters; the contents of info are not used.
            struct stat info {};
            if (::stat(entry.path.c_str(), &info) != 0) {
                // Entries whose path cannot be examined are left out, which includes a removal
                // whose file is already gone.
                continue;
            }
            // Both conditions have to hold: a Gap on any other entry type is still listed, as
            // "Refresh".
            if (entry.type == EntryType::Separator && entry.event_kind == SyncEventKind::Gap) {
                continue;
            }
            // The ordered type keeps keys as inserted, so path comes before event in the answer.
            common::json::OrderedJson chunk = common::json::OrderedJson::object();
            chunk["path"] = common::fs::path_text(entry.path);
            chunk["event"] = event_of(entry);
            chunks.push_back(std::move(chunk));
        }
        // Counts what is left after filtering, so it can be lower than the length logged by
        // ServerState.
        common::log::info(kChunks, "found {} chunks", chunks.size());
    }
    co_return to_response(success_answer(std::move(chunks), "Success Query current processing chunks"));
}

// Describes each value event_of can return: six fixed strings and the rename object. A new event
// needs an entry in both functions.
Json process_type_schema() {
    // An enum with a single value makes each alternative match exactly one string, so oneOf never
    // finds two matches.
    auto unit = [](std::string_view name, std::string_view description) {
        return Json{{"type", "string"}, {"description", description}, {"enum", Json::array({name})}};
    };
    constexpr std::string_view kRename =
        "Operation to rename a directory (contains new name as String parameter)";
    Json rename = Json::object();
    rename["type"] = "object";
    rename["description"] = kRename;
    // Required, because otherwise an object without the new name would also match this
    // alternative.
    rename["required"] = Json::array({"ModifyDirName"});
    rename["properties"] = Json{{"ModifyDirName", Json{{"type", "string"}, {"description", kRename}}}};
    Json schema = Json::object();
    schema["description"] = "Enum representing different types of file/directory operations";
    schema["oneOf"] = Json::array({unit("CreateFile", "Operation to create a new file"),
                                   unit("RemoveFile", "Operation to delete/remove a file"),
                                   unit("ModifyFileContent", "Operation to modify file contents"),
                                   unit("CreateDir", "Operation to create a new directory"),
                                   unit("RemoveDir", "Operation to delete/remove a directory"), rename,
                                   unit("Refresh", "Refresh operation (typically to sync or reload state)")});
    return schema;
}

// Describes the objects built in current_processing_chunks, which sets both keys on every chunk;
// hence both are required here.
Json chunk_schema() {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["description"] = "Data structure representing a processing chunk";
    schema["required"] = Json::array({"path", "event"});
    Json properties = Json::object();
    properties["path"] =
        Json{{"type", "string"}, {"description", "Path of the file/directory being processed"}};
    properties["event"] = Json{{"$ref", "#/components/schemas/ProcessType"},
                               {"description", "Type of operation being performed"}};
    schema["properties"] = std::move(properties);
    return schema;
}

}  // namespace

// The initialiser gives, in order, the path within the group, the methods, the tags, the
// operation, the component schemas and the handler. The operation is moved in, so it has to be
// complete before the return. with_state supplies the handler's ServerState argument.
http::DocumentedRoute watch_route() {
    Json op = operation_with_texts("watch", "Handles POST request to watch specified directories",
                                   "# Arguments\n"
                                   "* `state` - Application state containing watched directories\n"
                                   "* `payload` - List of directory paths to start watching\n"
                                   "\n"
                                   "# Returns\n"
                                   "Success message or appropriate error response");
    op["requestBody"] = string_list_body();
    op["responses"] = untyped_ok("Watch file successfully");
    return http::DocumentedRoute{"/watch",      {"POST"}, {"Profile"},
                                 std::move(op), {},       http::with_state<ServerState>(watch)};
}

// Takes the same body as the watch route, so a client can send the same list to undo a watch.
http::DocumentedRoute unwatch_route() {
    Json op = operation_with_texts("unwatch", "Handles POST request to unwatch specified directories",
                                   "# Arguments\n"
                                   "* `state` - Application state containing watched directories\n"
                                   "* `payload` - List of directory paths to stop watching\n"
                                   "\n"
                                   "# Returns\n"
                                   "Success message or appropriate error response");
    op["requestBody"] = string_list_body();
    op["responses"] = untyped_ok("UnWatch file successfully");
    return http::DocumentedRoute{"/unwatch",    {"POST"}, {"Profile"},
                                 std::move(op), {},       http::with_state<ServerState>(unwatch)};
}

// Reports a failed save as 500 with the text of the error; the success answer carries no data
// worth a schema.
http::DocumentedRoute save_route() {
    Json op = operation_with_texts("save", "Endpoint for saving the current application state as a profile",
                                   "# Path\n"
                                   "POST /save\n"
                                   "\n"
                                   "# Request Body\n"
                                   "Expects a JSON array of strings representing the profile data\n"
                                   "\n"
                                   "# Responses\n"
                                   "- 200: Success response with no data\n"
                                   "- Other: Error responses as defined in RespError");
    op["requestBody"] = string_list_body();
    op["responses"] = untyped_ok("Save profile successfully");
    return http::DocumentedRoute{"/save",       {"POST"}, {"Profile"},
                                 std::move(op), {},       http::with_state<ServerState>(save)};
}

// The handler takes no input, so unlike the other three routes the operation has no requestBody.
http::DocumentedRoute chunks_route() {
    Json op =
        operation_with_texts("current_processing_chunks", "Endpoint for querying current processing chunks",
                             "# Path\n"
                             "POST /processing/chunks\n"
                             "\n"
                             "# Request Body\n"
                             "No request body required\n"
                             "\n"
                             "# Responses\n"
                             "- 200: Success response with a list of processing chunks\n"
                             "- Other: Error responses as defined in RespError");
    Json array = Json{{"type", "array"}, {"items", Json{{"$ref", "#/components/schemas/Chunk"}}}};
    op["responses"] = Json{{"200", Json{{"description", "Query current processing chunks successfully"},
                                        {"content", Json{{"application/json", Json{{"schema", array}}}}}}}};
    // Both schemas must be registered: the response refers to Chunk, and Chunk refers to
    // ProcessType. Without either one a reference in the document would lead nowhere.
    return http::DocumentedRoute{"/processing/chunks",
                                 {"POST"},
                                 {"Profile"},
                                 std::move(op),
                                 {{"Chunk", chunk_schema()}, {"ProcessType", process_type_schema()}},
                                 http::with_state<ServerState>(current_processing_chunks)};
}

}  // namespace server
