// The service-manager routes: listing, health, the service routes and shutdown.
#include "model_routes.hpp"

#include <servicemanager/api.hpp>
#include <servicemanager/body.hpp>
#include <servicemanager/catalogue.hpp>
#include <servicemanager/openapi.hpp>

#include <common/debug_text.hpp>
#include <common/docs_viewers.hpp>
#include <common/fs.hpp>
#include <common/http_docs.hpp>
#include <common/log.hpp>

namespace service_manager {
namespace {

namespace http = common::http;
using Json = http::Json;
using common::http::Task;

// Log targets passed as the first argument of the log calls below, one per group of routes.
constexpr std::string_view kModels = "service_manager::api::models";
constexpr std::string_view kService = "service_manager::api::service";
constexpr std::string_view kInstall = "service_manager::api::install";
constexpr std::string_view kShutdown = "service_manager::api::shutdown";

// The shared JSON reply, with a fixed status of 200. Success and failure both pass through here,
// so a client must read the body to tell them apart.
http::Response envelope(std::string body) {
    return http::Response::with_body(200, "application/json", std::move(body));
}

// Turns a handler's result into a reply. An error becomes an error_response body inside the same
// envelope, so a ServiceNotFound also goes out with status 200.
template <class T>
http::Response into_response(const tl::expected<SvcResponse<T>, SvcError>& result) {
    if (result)
        return envelope(to_body(*result));
    return envelope(to_body(error_response(result.error())));
}

// A handler that reads T from the body first; a body that does not read is answered in plain text.
template <class T, class F>
http::Handler with_body(F f) {
    // The inner lambda is a coroutine, and its capture f lives in the lambda object and not in the
    // coroutine frame. The stored handler must therefore outlive every call that is still
    // suspended.
    return http::with_state<ApiState>(
        [f = std::move(f)](ApiState state, http::Request request) -> Task<http::Response> {
            auto body = read_json_body<T>(request);
            // A body that fails to read ends the request here, before f runs, so the handlers
            // below can rely on having a complete T.
            if (!body)
                co_return rejection_response(body.error());
            auto response = co_await f(std::move(state), std::move(*body));
            co_return response;
        });
}

// Example: ref("ModelType") gives {"$ref": "#/components/schemas/ModelType"}. The name has to
// match a key in the schema set given to the route, or the link in the document points at nothing.
Json ref(std::string_view name) {
    return Json{{"$ref", "#/components/schemas/" + std::string(name)}};
}

Json array_of(Json items) {
    return Json{{"type", "array"}, {"items", std::move(items)}};
}

// Documents a 200 answer. Without a schema, text/plain is still listed but maps to an empty
// object, so the content type is stated and its shape is left open.
Json text_success(std::optional<Json> schema = std::nullopt) {
    Json content = Json::object();
    content["text/plain"] = schema ? Json{{"schema", *schema}} : Json::object();
    return Json{{"200", {{"description", "Success"}, {"content", content}}}};
}

// Builds one operation object for the API document. A missing summary or body leaves its key out
// altogether and does not write a null, while a body that is given is marked as required.
Json operation(std::optional<std::string_view> summary, std::string_view id, std::optional<Json> body,
               Json responses) {
    Json out = Json::object();
    if (summary)
        out["summary"] = *summary;
    out["operationId"] = id;
    if (body)
        out["requestBody"] = {{"content", {{"application/json", {{"schema", *body}}}}}, {"required", true}};
    out["responses"] = std::move(responses);
    return out;
}

// The schema is taken by value, so adding the description changes only this copy. Used on a ref,
// it places the description beside the $ref key.
Json described(Json schema, std::string_view description) {
    schema["description"] = description;
    return schema;
}

// Schema for ModelFile. Its type property is a ref, so a route that uses this schema must also
// register ModelType, as the model_file set in api_paths_router does.
Json model_file_schema() {
    Json properties = Json::object();
    properties["name"] =
        described(Json{{"type", "string"}}, "Name of the model file (with or without .gguf extension)");
    properties["sha256"] =
        described(Json{{"type", "string"}}, "SHA256 hash of the model file for integrity verification");
    properties["size"] =
        described(Json{{"type", "integer"}, {"minimum", 0}}, "Size of the model file in bytes");
    properties["type"] = described(ref("ModelType"), "Type/category of the model (LLM, Embedding, etc.)");
    Json out = Json::object();
    out["type"] = "object";
    out["description"] =
        "Represents an AI model file with its metadata.\n\nIncludes:\n- File name\n- SHA256 checksum for "
        "verification\n- File size in bytes\n- Model type classification";
    out["required"] = Json::array({"name", "sha256", "size", "type"});
    out["properties"] = std::move(properties);
    return out;
}

// Differs from the ModelFile schema by the extra required full_name. It needs ModelType registered
// beside it for the same reason.
Json model_list_resp_schema() {
    Json properties = Json::object();
    properties["name"] =
        described(Json{{"type", "string"}}, "Name of the model file (with or without .gguf extension)");
    properties["full_name"] =
        described(Json{{"type", "string"}}, "Full name of the model file including extension");
    properties["sha256"] =
        described(Json{{"type", "string"}}, "SHA256 hash of the model file for integrity verification");
    properties["size"] =
        described(Json{{"type", "integer"}, {"minimum", 0}}, "Size of the model file in bytes");
    properties["type"] = described(ref("ModelType"), "Type/category of the model (LLM, Embedding, etc.)");
    Json out = Json::object();
    out["type"] = "object";
    out["description"] = "Response struct for listing models";
    out["required"] = Json::array({"name", "full_name", "sha256", "size", "type"});
    out["properties"] = std::move(properties);
    return out;
}

Json down_status_schema() {
    // Builds one alternative of a tagged union. The type property is an enum with a single allowed
    // value, which lets a reader pick the right alternative from that property alone.
    const auto variant = [](std::string_view name, std::string_view description,
                            std::optional<Json> content) {
        Json properties = Json::object();
        properties["type"] = Json{{"type", "string"}, {"enum", Json::array({name})}};
        Json required = Json::array({"type"});
        // content is declared and required only for alternatives that carry a value. By this
        // schema {"type": "Processing", "content": 1024} is valid, and so is {"type": "Done"} with
        // no content.
        if (content) {
            properties["content"] = described(*content, description);
            required.push_back("content");
        }
        return Json{{"type", "object"},
                    {"description", description},
                    {"required", required},
                    {"properties", properties}};
    };
    Json out = Json::object();
    out["oneOf"] =
        Json::array({variant("Processing", "Download in progress (bytes downloaded so far)",
                             Json{{"type", "integer"}, {"minimum", 0}}),
                     variant("Error", "Download failed with error message", Json{{"type", "string"}}),
                     variant("Done", "Download completed successfully", std::nullopt)});
    out["description"] = "Represents the current state of a download process";
    return out;
}

// Refers to DownStatus, so the route that uses it registers both schemas. Unlike the ProcessResp
// schema built in api_paths_router, it also requires total.
Json process_bar_resp_schema() {
    Json properties = Json::object();
    properties["uuid"] = Json{{"type", "string"}};
    properties["status"] = ref("DownStatus");
    properties["total"] = Json{{"type", "integer"}, {"minimum", 0}};
    return Json{{"type", "object"},
                {"required", Json::array({"uuid", "status", "total"})},
                {"properties", properties}};
}

Json model_download_resp_schema() {
    Json properties = Json::object();
    properties["name"] = Json{{"type", "string"}};
    properties["uuid"] = Json{{"type", "string"}};
    properties["total"] = Json{{"type", "integer"}, {"minimum", 0}};
    return Json{{"type", "object"},
                {"description", "return the download job id and job total size"},
                {"required", Json::array({"name", "uuid", "total"})},
                {"properties", properties}};
}

// The counterpart of text_success for answers documented as application/json; here the schema is
// mandatory.
Json json_success(Json schema) {
    return Json{
        {"200", {{"description", "Success"}, {"content", {{"application/json", {{"schema", schema}}}}}}}};
}

// Formats the roles for the log. The separator is added before each item except the first, so two
// roles give "[A, B]" and an empty list gives "[]".
std::string roles_text(const ModelTypeList& roles) {
    std::string out = "[";
    for (std::size_t i = 0; i < roles.size(); ++i)
        out += (i ? ", " : "") + std::string(variant_name(roles[i]));
    return out + "]";
}

// Works from the fixed catalogue and ignores the state, so it takes no lock.
Task<http::Response> list(ApiState, ModelTypeList roles) {
    common::log::info(kModels, "get {} avalibe list", roles_text(roles));
    std::vector<ModelListResp> entries;
    // The outer loop runs over the requested roles, so results are grouped in request order. A
    // role given twice lists its models twice, and an empty request gives an empty list.
    for (ModelType role : roles) {
        for (const auto& m : model_catalogue()) {
            if (m.type == role)
                entries.push_back(list_entry(m));
        }
    }
    co_return envelope(
        to_body(SvcResponse<std::vector<ModelListResp>>::ok(std::move(entries), "Get Model List Success")));
}

Task<http::Response> list_installed(ApiState state, http::Request) {
    common::log::info(kModels, "Get installed models");
    std::vector<ModelFile> installed;
    {
        // The list is copied while the mutex is held and turned into JSON after the block ends, so
        // other requests wait only for the copy.
        auto guard = co_await state.state->mutex.lock();
        installed = state.state->value.installed_models;
    }
    co_return envelope(to_body(
        SvcResponse<std::vector<ModelFile>>::ok(std::move(installed), "List Installed Models Success")));
}

using Result = tl::expected<SvcResponse<std::string>, SvcError>;

// Logs and builds the error in one step, so callers can return it directly. The key travels with
// the error as its text.
SvcError not_found(const std::string& key) {
    common::log::error(kService, "service {} not found, please install first", key);
    return SvcError::with_text(SvcError::Kind::ServiceNotFound, key);
}

// The model server is rebuilt with the requested models before it starts.
Task<tl::expected<void, SvcError>> rebuild_wasmedge(ServiceState& s, const ServiceRequest& request,
                                                    const std::string& key) {
    // Runs with the state mutex already held by start, which also keeps s, request and key alive
    // until this coroutine finishes. An absent model list is an error, but a present and empty one
    // passes both checks.
    if (!request.models) {
        common::log::error(kService, "must specify model when to start wasmedge");
        co_return tl::unexpected(SvcError::plain(SvcError::Kind::ModelParamNotFond));
    }
    // All models are checked before anything is stopped, so a request naming a model that is not
    // installed leaves the running server untouched.
    for (const auto& wanted : *request.models) {
        if (!keep_installed_models(s.installed_models, wanted)) {
            common::log::error(kService,
                               "must select the installed models, when to start the wasmedge service");
            co_return tl::unexpected(SvcError::plain(SvcError::Kind::ModelNotInstalled));
        }
    }
    // A registered instance is required even though it is about to be replaced, because the new
    // one takes over its port.
    auto it = s.services.find(key);
    if (it == s.services.end())
        co_return tl::unexpected(not_found(key));
    common::log::info(kService, "try to stop old {} service", key);
    auto old_stop = co_await it->second->stop();
    (void)old_stop;  // an old instance that was not running is fine to replace
    const auto model_path = s.home / "models";
    common::log::info(kService, "new wasmedge service model path {}", common::fs::path_text(model_path));
    // The port is read from the old instance before add_service changes the map. After that call
    // the iterator must not be used again, and start does its own lookup.
    const auto port = it->second->port();
    const bool packed = request.service_type.kind == ServiceKind::PackedWasmEdge;
    // A packed server is built from the path in the request, while the downloaded kind is built
    // from the service home. Both get the same model directory under home and the same port.
    WasmEdgeService record = packed ? wasmedge_service_new(request.service_type.path, model_path, port,
                                                           PackageMode::packed_at(request.service_type.path))
                                    : wasmedge_service_new(s.home, model_path, port, PackageMode::download());
    // Only name and type come from the request. The hash is left empty and the size zero in these
    // entries.
    for (const auto& m : *request.models)
        record.args.models.push_back(ModelFile{m.name, "", 0, m.type});
    common::log::info(kService, "replace wasmedge service to {}", debug(record));
    add_service(s.services, make_wasmedge_service(std::move(record)));
    co_return tl::expected<void, SvcError>{};
}

// The caller must hold the state mutex. Every kind sent here needs redis and postgres, and
// KelAgent also needs qdrant and one of the two model servers. The first dependency that is down
// ends the check and is the one named in the error.
Task<tl::expected<void, SvcError>> check_dependencies(ServiceState& s, ServiceKind kind) {
    std::vector<std::string> deps = {"redis", "postgres"};
    if (kind == ServiceKind::KelAgent)
        deps.push_back("qdrant");
    for (const auto& dep : deps) {
        auto alive = co_await query_service_status(s.services, dep);
        // An empty status counts the same as a service that is down, so both cases fall through to
        // the error below.
        if (alive && *alive) {
            common::log::info(kService, "kelagent dep service {} is started", dep);
            continue;
        }
        common::log::error(kService, "kelagent dep service {} is not started", dep);
        co_return tl::unexpected(SvcError::with_text(SvcError::Kind::DepServiceNotStarted, dep));
    }
    if (kind == ServiceKind::KelAgent) {
        // Either server satisfies the requirement, which is why this is a separate check and not
        // two more entries in deps. When neither is up, the error names wasmedge.
        std::vector<std::string> servers = {"wasmedge", "packed-wasmedge"};
        auto server = co_await any_service_alive(s.services, std::move(servers));
        if (!server) {
            common::log::error(kService, "kelagent dep service wasmedge is not started");
            co_return tl::unexpected(SvcError::with_text(SvcError::Kind::DepServiceNotStarted, "wasmedge"));
        }
    }
    co_return tl::expected<void, SvcError>{};
}

Task<http::Response> start(ApiState state, ServiceRequest request) {
    common::log::info(kService, "Start Service params: {}", debug(request));
    const std::string key(service_name(request.service_type));
    const auto kind = request.service_type.kind;
    // The work sits in a nested coroutine so that each failure can leave early with co_return
    // while the reply is still built in one place. run is a named local, so its captured
    // references stay valid until the await below ends.
    auto run = [&]() -> Task<Result> {
        // The mutex is held through the rebuild, the dependency check and the start itself. No
        // other holder of this lock can stop a dependency in between, but requests that need the
        // state wait until the start finishes.
        auto guard = co_await state.state->mutex.lock();
        ServiceState& s = state.state->value;
        if (kind == ServiceKind::WasmEdge || kind == ServiceKind::PackedWasmEdge) {
            if (auto rebuilt = co_await rebuild_wasmedge(s, request, key); !rebuilt)
                co_return tl::unexpected(std::move(rebuilt.error()));
        }
        // The storage services and the model servers skip this check. The kinds listed here are
        // refused unless what they depend on is already running.
        if (kind == ServiceKind::KelAgent || kind == ServiceKind::PipelineJob ||
            kind == ServiceKind::LocalSync) {
            if (auto checked = co_await check_dependencies(s, kind); !checked)
                co_return tl::unexpected(std::move(checked.error()));
        }
        // The lookup comes after the rebuild on purpose, because the rebuild puts a new instance
        // into the map and an iterator taken earlier could be stale.
        auto it = s.services.find(key);
        if (it == s.services.end())
            co_return tl::unexpected(not_found(key));
        common::log::info(kService, "Starting service {}", key);
        auto started = co_await it->second->start();
        // A failure inside the service is wrapped twice, first as a service error and then as an
        // archive error, so it fits the common SvcError type.
        if (!started)
            co_return tl::unexpected(SvcError::archive(SvcArchiveError::service(std::move(started.error()))));
        common::log::info(kService, "Service {} started", key);
        co_return SvcResponse<std::string>::ok(std::string("ok"), "started");
    };
    auto result = co_await run();
    co_return into_response(result);
}

Task<http::Response> stop(ApiState state, ServiceRequest request) {
    common::log::info(kService, "Stop Service params: {}", debug(request));
    const std::string key(service_name(request.service_type));
    auto run = [&]() -> Task<Result> {
        // As in start, the lock covers the lookup and the awaited stop, so the map entry behind
        // the iterator cannot be replaced by another lock holder in the meantime. Services that
        // depend on this one are not checked.
        auto guard = co_await state.state->mutex.lock();
        auto& services = state.state->value.services;
        auto it = services.find(key);
        if (it == services.end())
            co_return tl::unexpected(not_found(key));
        common::log::info(kService, "Stopping service {}", key);
        auto stopped = co_await it->second->stop();
        if (!stopped)
            co_return tl::unexpected(SvcError::archive(SvcArchiveError::service(std::move(stopped.error()))));
        common::log::info(kService, "Service {} stopped", key);
        co_return SvcResponse<std::string>::ok(std::string("ok"), "started");
    };
    auto result = co_await run();
    co_return into_response(result);
}

Task<http::Response> alive(ApiState state, ServiceRequest request) {
    common::log::info(kService, "Query Service Alive params: {}", debug(request));
    const std::string key(service_name(request.service_type));
    // The result carries a bool instead of text, which is why run spells out its own type here and
    // does not use Result.
    auto run = [&]() -> Task<tl::expected<SvcResponse<bool>, SvcError>> {
        auto guard = co_await state.state->mutex.lock();
        auto& services = state.state->value.services;
        auto it = services.find(key);
        if (it == services.end())
            co_return tl::unexpected(not_found(key));
        common::log::info(kService, "Querying service {}", key);
        // A registered service that is not running is a normal answer with false. Only a name
        // missing from the map gives an error.
        const bool running = co_await it->second->alive();
        common::log::info(kService, "Service {} alive {}", key, running);
        co_return SvcResponse<bool>::ok(running, "started");
    };
    auto result = co_await run();
    co_return into_response(result);
}

std::string debug_kinds(const std::vector<ServiceType>& kinds) {
    std::vector<std::string> items;
    for (const auto& k : kinds)
        items.push_back(debug(k));
    return common::debug_text::list(items);
}

Task<http::Response> install(ApiState state, InstallRequest request) {
    common::log::info(kInstall, "request for install, params: {}", debug(request));
    auto run = [&]() -> Task<Result> {
        const auto success = SvcResponse<std::string>::ok(std::string("success"), "service install success");
        // Ports are matched to services by position, so a non-empty list must have the same
        // length. Two services with three ports are refused, while an absent or empty list is
        // accepted. This is checked before any state is touched.
        if (request.port && !request.port->empty() && request.port->size() != request.services.size()) {
            std::vector<std::string> ports;
            for (auto p : *request.port)
                ports.push_back(std::to_string(p));
            common::log::error(kInstall, "service: {}, port: {} number not match",
                               debug_kinds(request.services), common::debug_text::list(ports));
            co_return tl::unexpected(SvcError::plain(SvcError::Kind::Install));
        }
        const bool force = request.force.value_or(false);
        // An empty but present port list makes the services with their default ports.
        const bool with_ports = request.port && !request.port->empty();
        // The services still to be installed, each with its chosen port or with nullopt to ask for
        // the default.
        std::vector<std::pair<ServiceType, std::optional<std::uint16_t>>> wanted;
        {
            auto guard = co_await state.state->mutex.lock();
            for (std::size_t i = 0; i < request.services.size(); ++i) {
                const auto& type = request.services[i];
                // Without force, a service already in the map is skipped. With force it is kept,
                // so it is built and installed again.
                if (!force && state.state->value.services.count(std::string(service_name(type))))
                    continue;
                // The port is indexed by the position in the request, not in the filtered list.
                // For services A, B, C with ports 1, 2, 3 and A already registered, B still gets 2
                // and C gets 3.
                wanted.emplace_back(type, with_ports ? std::optional((*request.port)[i]) : std::nullopt);
            }
        }
        std::vector<ServiceType> kinds;
        for (const auto& w : wanted)
            kinds.push_back(w.first);
        common::log::info(kInstall, "Just install {}, force_install: {}", debug_kinds(kinds), force);
        // When every requested service was skipped, the answer is success and the stored home
        // stays as it was, even if the request named another path.
        if (wanted.empty())
            co_return success;
        const std::filesystem::path home =
            request.install_path ? std::filesystem::path(*request.install_path) : default_service_home();
        common::log::info(kInstall, "Kel Home is {}", common::fs::path_text(home));
        {
            // The block limits the guard to this one update. The install loop takes the same mutex
            // again, so the lock must be released before it.
            auto guard = co_await state.state->mutex.lock();
            common::log::info(kInstall, "Update State Kel from {} to {}",
                              common::fs::path_text(state.state->value.home), common::fs::path_text(home));
            // The home is shared state: a later start of the model server derives its model
            // directory from it.
            state.state->value.home = home;
        }
        std::vector<std::unique_ptr<ManagedService>> made;
        // All service objects are created before the first install, so the log can list the whole
        // batch up front.
        for (const auto& [type, port] : wanted)
            made.push_back(make_service(type, home, port));
        for (const auto& m : made)
            common::log::info(kInstall, "will install service: {}", m->name());
        for (auto& m : made) {
            const std::string name = m->name();
            common::log::info(kInstall, "Starting install {}", name);
            // The install runs without the lock, so other requests can use the state during a long
            // download or unpack.
            auto installed = co_await m->install();
            // The first failure ends the batch. With three services and a failure in the second,
            // the first stays registered and the third is never tried.
            if (!installed)
                co_return tl::unexpected(SvcError::archive(std::move(installed.error())));
            common::log::info(kInstall, "Install {} Done", name);
            // A new guard is taken for each service and released at the end of the iteration, so a
            // service becomes visible to other requests only once its own install has succeeded.
            auto guard = co_await state.state->mutex.lock();
            common::log::info(kInstall, "add service {} to manager", name);
            add_boxed_service(state.state->value.services, std::move(m));
        }
        co_return success;
    };
    auto result = co_await run();
    co_return into_response(result);
}

Task<http::Response> health(http::Request) {
    co_return http::Response::with_body(200, "text/plain; charset=utf-8", "ok");
}

Task<http::Response> handle_shutdown(ApiState state, http::Request request) {
    // The notifier is attached to the router by svc_router under exactly this shared_ptr type, and
    // the lookup depends on it. A missing or null notifier gives status 500 before any service is
    // touched.
    const auto* notifier = request.extension<std::shared_ptr<common::Notify>>();
    if (notifier == nullptr || !*notifier)
        co_return http::Response::with_body(
            500, "text/plain; charset=utf-8",
            "missing request extension: the shutdown notifier is not attached");
    common::log::info(kShutdown, "Shutdown command received");
    (*notifier)->notify_one();
    {
        auto guard = co_await state.state->mutex.lock();
        auto done = co_await shutdown_all(state.state->value);
        // A failure while stopping the services is only logged. The client gets the same
        // acknowledgement either way, so the reply confirms that the command was received and not
        // that all services stopped.
        if (!done)
            common::log::error(kShutdown, "shutdown error. {}", done.error());
    }
    co_return envelope(to_body(
        SvcResponse<std::string>::ok(std::string("Shutdown command received"), "shutdown command received")));
}

}  // namespace

bool keep_installed_models(const std::vector<ModelFile>& installed, const ModelDesc& wanted) {
    for (const auto& m : installed) {
        // Both the type and the name must match. Only the installed name goes through
        // full_file_name; the wanted name is compared as given, so it has to be the full file
        // name.
        if (m.type == wanted.type && full_file_name(m.name) == wanted.name)
            return true;
    }
    return false;
}

asio::awaitable<std::optional<std::string>> any_service_alive(Services& services,
                                                              std::vector<std::string> names) {
    // Services are asked one after another and the search ends at the first live one, so the order
    // of names decides which is reported. An empty list gives nullopt. names is taken by value so
    // the coroutine owns it across each await.
    for (const auto& name : names) {
        auto alive = co_await query_service_status(services, name);
        if (alive && *alive) {
            common::log::info(kService, "{} is alive", name);
            co_return name;
        }
    }
    co_return std::nullopt;
}

// into_response is a template in an unnamed namespace and cannot be reached from other source
// files. These two overloads expose its text and bool forms.
http::Response api_result_into_response(const tl::expected<SvcResponse<std::string>, SvcError>& result) {
    return into_response(result);
}

http::Response api_result_into_response(const tl::expected<SvcResponse<bool>, SvcError>& result) {
    return into_response(result);
}

// Paths here are relative, and svc_router puts them under /api/v1. Each entry gives path, methods,
// tags, operation, the schemas its refs need and the handler.
http::DocumentedRouter api_paths_router() {
    using openapi::Schemas;
    http::DocumentedRouter router(
        http::openapi_document(Json{{"title", "service-manager"}, {"version", "0.0.1"}}));
    // Schema sets include what the schemas themselves refer to: ModelListResp points to ModelType,
    // so both are listed.
    const Schemas model_list = {{"ModelType", openapi::model_type_schema()},
                                {"ModelListResp", model_list_resp_schema()}};
    const Schemas model_file = {{"ModelFile", model_file_schema()},
                                {"ModelType", openapi::model_type_schema()}};
    router.route({"/models/list",
                  {"POST"},
                  {},
                  operation("list all available models by types", "list", array_of(ref("ModelType")),
                            text_success(array_of(ref("ModelListResp")))),
                  model_list,
                  with_body<ModelTypeList>(list)});
    // This route has no body, so the handler is bound with with_state alone. Routes that expect
    // JSON go through with_body, which parses it first.
    router.route({"/models/installed/list",
                  {"GET"},
                  {},
                  operation("list already downloaded models", "list_installed", std::nullopt,
                            text_success(array_of(ref("ModelFile")))),
                  model_file,
                  http::with_state<ApiState>(list_installed)});
    // additionalProperties describes an object whose keys are not known in advance and whose
    // values all have the ProcessResp shape.
    Json progress = Json::object();
    progress["type"] = "object";
    progress["additionalProperties"] = ref("ProcessResp");
    Json process_resp = Json{{"type", "object"},
                             {"required", Json::array({"uuid", "status"})},
                             {"properties", {{"uuid", {{"type", "string"}}}, {"status", ref("DownStatus")}}}};
    router.route({"/models/process",
                  {"POST"},
                  {},
                  operation(std::nullopt, "parocess_bar", array_of(Json{{"type", "string"}}),
                            Json{{"200",
                                  {{"description", "Success"},
                                   {"content", {{"text/event-stream", {{"schema", progress}}}}}}}}),
                  {{"ProcessResp", process_resp}, {"DownStatus", down_status_schema()}},
                  with_body<JobIdList>(process_bar)});
    router.route({"/models/download",
                  {"POST"},
                  {},
                  operation(std::nullopt, "download", array_of(ref("ModelDesc")),
                            json_success(ref("ModelDownLoadResp"))),
                  {{"ModelDownLoadResp", model_download_resp_schema()},
                   {"ModelDesc", openapi::model_desc_schema()},
                   {"ModelType", openapi::model_type_schema()}},
                  with_body<ModelList>(download_models)});
    router.route(
        {"/models/remove",
         {"POST"},
         {},
         operation(std::nullopt, "remove", ref("RemoveModel"), text_success(Json{{"type", "string"}})),
         {{"RemoveModel", openapi::remove_model_schema()},
          {"ModelDesc", openapi::model_desc_schema()},
          {"ModelType", openapi::model_type_schema()}},
         with_body<RemoveModel>(remove_models)});
    router.route({"/service/start",
                  {"POST"},
                  {openapi::kTagServiceStart},
                  openapi::start_operation(),
                  openapi::service_request_schemas(),
                  with_body<ServiceRequest>(start)});
    router.route({"/service/stop",
                  {"POST"},
                  {openapi::kTagServiceStart},
                  openapi::stop_operation(),
                  openapi::service_request_schemas(),
                  with_body<ServiceRequest>(stop)});
    // Although this is a GET route, with_body still reads the ServiceRequest from a JSON body,
    // just as for start and stop.
    router.route({"/service/alive",
                  {"GET"},
                  {openapi::kTagServiceAlive},
                  openapi::alive_operation(),
                  openapi::service_request_schemas(),
                  with_body<ServiceRequest>(alive)});
    router.route(
        {"/service/install",
         {"POST"},
         {"Service Install"},
         operation("install service, if not specify path, use default $HOME/.norkel\nthe port, if not "
                   "specify, use default port\nthe optional values for the services are WasmEdge, Redis, "
                   "Postgres, and Qdrant",
                   "install", ref("InstallRequest"), text_success()),
         {{"InstallRequest", openapi::install_request_schema()},
          {"ServiceType", openapi::service_type_schema()}},
         with_body<InstallRequest>(install)});
    Json bars = Json::object();
    bars["type"] = "object";
    bars["additionalProperties"] = ref("ProcessBarResp");
    router.route(
        {"/download/process",
         {"POST"},
         {},
         operation(std::nullopt, "download_process", array_of(Json{{"type", "string"}}), json_success(bars)),
         {{"ProcessBarResp", process_bar_resp_schema()}, {"DownStatus", down_status_schema()}},
         with_body<JobIdList>(download_process)});
    // HEAD is listed explicitly, which keeps refuse_head_where_unlisted from replacing it with a
    // 405. The handler needs no state and is passed as it is.
    router.route({"/health",
                  {"GET", "HEAD"},
                  {"Health"},
                  operation("server health check", "health", std::nullopt, text_success()),
                  {},
                  health});
    router.route({"/shutdown",
                  {"POST"},
                  {openapi::kTagShutdown},
                  openapi::shutdown_operation(),
                  {},
                  http::with_state<ApiState>(handle_shutdown)});
    return router;
}

namespace {

// The router answers HEAD with a path's GET handler; here a route answers only the methods it lists, so
// HEAD on a GET-only route (the documented ones without "head", and the documentation pages) is 405.
void refuse_head_where_unlisted(http::Router& router, const Json& document) {
    const auto refuse = [](http::Request) -> Task<http::Response> {
        http::Response response = http::Response::empty(405);
        // The 405 names GET as the allowed method, which fits because this handler is added only
        // to paths judged to be GET-only.
        response.headers.set("allow", "GET");
        co_return response;
    };
    const Json& paths = document.at("paths");
    for (const std::string& path : router.paths()) {
        const auto item = paths.find(path);
        // A path absent from the document is taken to be a documentation page. A path that has GET
        // without HEAD, such as the alive route, is refused, the health route is left alone for
        // listing HEAD, and a POST-only route is left alone for having no GET.
        const bool get_only = item == paths.end() || (item->contains("get") && !item->contains("head"));
        if (get_only)
            router.route("HEAD", path, refuse);
    }
}

}  // namespace

http::Router svc_router(ApiState state, std::shared_ptr<common::Notify> shutdown_notifier) {
    http::DocumentedRouter documented(
        http::openapi_document(Json{{"title", "service-manager"}, {"version", "0.0.1"}}));
    // Nesting comes before split, so the routes and their descriptions are placed under the prefix
    // together.
    documented.nest("/api/v1", api_paths_router());
    auto [router, document] = std::move(documented).split();
    // The viewers are merged after the split, so their own pages do not appear in the document
    // they show. The document is passed on without a move because it is needed again below.
    router.merge(http::swagger_ui_router("/api/v1/swagger", "/api/v1/docs/openapi.json", document,
                                         http::carried_swagger_ui_file));
    router.merge(http::scalar_router("/docs", document, http::carried_scalar_viewer()));
    // Must follow both merges, since it walks the paths the router has at that moment and would
    // otherwise miss the documentation pages.
    refuse_head_where_unlisted(router, document);
    router.with_state(std::move(state));
    // Makes the notifier available to handlers as a request extension; handle_shutdown fetches it
    // from there.
    router.extension(std::move(shutdown_notifier));
    // router is a structured binding, which the language does not move implicitly on return, so
    // the explicit std::move is needed to avoid a copy.
    return std::move(router);
}

}  // namespace service_manager
