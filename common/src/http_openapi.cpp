/*
 * Registers routes and describes them in an OpenAPI document in the same step, so the two stay
 * together. A DocumentedRouter collects both through route and nest, and split hands them over at
 * the end. Missing paths and schemas objects are created when first needed.
 */
#include <cctype>

#include "common/http_openapi.hpp"

namespace common::http {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

Json& schemas_of(Json& document) {
    if (!document.contains("components")) {
        document["components"] = Json::object();
    }
    Json& components = document["components"];
    if (!components.contains("schemas")) {
        components["schemas"] = Json::object();
    }
    return components["schemas"];
}

Json& paths_of(Json& document) {
    if (!document.contains("paths")) {
        document["paths"] = Json::object();
    }
    return document["paths"];
}

}  // namespace

Json openapi_document(Json info) {
    Json document = Json::object();
    document["openapi"] = "3.1.0";
    document["info"] = std::move(info);
    document["paths"] = Json::object();
    return document;
}

DocumentedRouter::DocumentedRouter(Json document) : document_(std::move(document)) {}

DocumentedRouter& DocumentedRouter::route(DocumentedRoute route) {
    Json operation = route.operation.is_null() ? Json::object() : std::move(route.operation);
    if (!route.tags.empty()) {
        Json& tags = operation["tags"];
        // Tags already in the operation are kept and the route's own are appended; a value that is
        // not an array is replaced.
        if (!tags.is_array()) {
            tags = Json::array();
        }
        for (std::string& tag : route.tags) {
            tags.push_back(std::move(tag));
        }
    }
    Json& item = paths_of(document_)[route.path];
    for (const std::string& method : route.methods) {
        // OpenAPI names methods in lower case, so GET and POST on one path become the keys "get"
        // and "post" of one item, each with its own copy of the operation. The router gets the
        // method as written.
        item[lower(method)] = operation;
        router_.route(method, route.path, route.handler);
    }
    if (!route.schemas.empty()) {
        Json& schemas = schemas_of(document_);
        for (auto& [name, schema] : route.schemas) {
            schemas[name] = std::move(schema);
        }
    }
    return *this;
}

DocumentedRouter& DocumentedRouter::nest(std::string_view prefix, DocumentedRouter group) {
    if (group.document_.contains("paths")) {
        Json& paths = paths_of(document_);
        for (auto& [path, item] : group.document_["paths"].items()) {
            // Merging into an existing item keeps its other methods; only an operation for the
            // same path and method is replaced.
            Json& target = paths[compose_path(prefix, path)];
            for (auto& [method, operation] : item.items()) {
                target[method] = std::move(operation);
            }
        }
    }
    if (group.document_.contains("components") && group.document_["components"].contains("schemas")) {
        Json& schemas = schemas_of(document_);
        for (auto& [name, schema] : group.document_["components"]["schemas"].items()) {
            // On a name clash the outer document's schema stays, whereas route overwrites an
            // existing one.
            if (!schemas.contains(name)) {
                schemas[name] = std::move(schema);
            }
        }
    }
    router_.nest(prefix, std::move(group.router_));
    return *this;
}

// Needs an rvalue, as in std::move(router).split(), because both members are moved out and the
// object gives up its contents.
std::pair<Router, Json> DocumentedRouter::split() && {
    return {std::move(router_), std::move(document_)};
}

}  // namespace common::http
