/*
 * Assembles the backend's router from the file group, the profile group, the health route and two
 * documentation viewers. Routes are collected in a DocumentedRouter, which is then split into the
 * router and its OpenAPI document; the viewers receive that document. Log, body limit and CORS
 * layers and the answer for exceptions are added at the end.
 */
#include "server/router.hpp"

#include "common/http_docs.hpp"

#include "common/docs_viewers.hpp"
#include "routes.hpp"
#include "routes_file.hpp"
#include "server/middlewares.hpp"

namespace server {

namespace http = common::http;
using http::Json;

namespace {

http::Task<http::Response> health(http::Request) {
    co_return http::Response::with_body(200, "text/plain; charset=utf-8", "ok");
}

}  // namespace

Json server_api_doc() {
    Json info = Json::object();
    info["title"] = "server";
    info["license"] = Json{{"name", ""}};
    info["version"] = "0.0.1";
    return http::openapi_document(std::move(info));
}

// One handler serves GET and HEAD. It returns "ok" for both, and the router tests expect the HEAD
// answer to arrive without a body.
http::DocumentedRoute health_route() {
    Json operation = Json::object();
    operation["summary"] = "Get health of the API.";
    operation["operationId"] = "health";
    operation["responses"] =
        Json{{"200", Json{{"description", "Success"},
                          {"content", Json{{"text/plain", Json{{"schema", Json{{"type", "string"}}}}}}}}}};
    return http::DocumentedRoute{"/api/health", {"GET", "HEAD"}, {"Common"}, std::move(operation), {},
                                 health};
}

// Takes the models and the text extractor from deps when given, else the built-in ones. The parse
// and extra routes share one extractor.
http::DocumentedRouter file_router(const BackendDeps& deps) {
    // The group's info stays empty; title and version come from server_api_doc on the top router.
    http::DocumentedRouter group(http::openapi_document(Json::object()));
    const FileModels models = deps.file_models ? *deps.file_models : model_hub_file_models();
    const std::shared_ptr<DocumentText> text =
        deps.document_text ? deps.document_text : carrisk_document_text();
    group.route(rename_route(models));
    group.route(batch_rename_route(models));
    group.route(categorize_route(models));
    group.route(cached_categorize_route());
    group.route(parse_route(text));
    group.route(file_extra_route(text));
    return group;
}

http::DocumentedRouter profile_router() {
    http::DocumentedRouter group(http::openapi_document(Json::object()));
    group.route(watch_route());
    group.route(unwatch_route());
    group.route(save_route());
    group.route(chunks_route());
    return group;
}

RouterSettings router_settings(const conf::BackendConfig& config) {
    return RouterSettings{conf::base_uri_join(config, "/file"), conf::base_uri_join(config, "/profile"),
                          config.max_upload_size_mb};
}

http::Router build_backend_router(const BackendDeps& deps) {
    return build_backend_router(router_settings(conf::backend_config()), deps);
}

http::Router build_backend_router(const RouterSettings& settings, const BackendDeps& deps) {
    http::DocumentedRouter top(server_api_doc());
    top.nest(settings.file_prefix, file_router(deps));
    top.nest(settings.profile_prefix, profile_router());
    top.route(health_route());
    // Must follow the last documented route, since the document is fixed here. The viewer pages
    // are merged afterwards and so are not listed in it.
    auto [router, document] = std::move(top).split();

    router.merge(http::swagger_ui_router("/swagger-ui", "/api-docs/openapi.json", document,
                                         http::carried_swagger_ui_file));
    router.merge(http::scalar_router("/docs", document, http::carried_scalar_viewer()));

    // Follows the merges; the tests expect a line for the /swagger-ui redirect and for unknown
    // paths too.
    router.layer(log_error_resp());
    // The shift turns mebibytes into bytes: 1 becomes 1,048,576, and 0 refuses even a two-byte
    // body on routes that read one.
    router.layer(http::body_limit_layer(settings.max_upload_size_mb << 20));
    // Added after the log layer; the tests expect preflights to be answered without a failure
    // line.
    router.layer(http::cors_layer());
    // Answers when a handler throws. The text is fixed, so the exception's own message stays out
    // of the response.
    router.internal_error(
        [] { return to_response(failure_answer(RespError::make(500, "Internal Server Error"))); });
    return router;
}

}  // namespace server
