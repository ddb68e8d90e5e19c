// OpenAPI 3.1 documents that grow with the routes: each route is registered together with its
// operation and schemas, so the document lists exactly what the router serves.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"

namespace common::http {

using Json = nlohmann::ordered_json;

// {"openapi": "3.1.0", "info": info, "paths": {}}.
Json openapi_document(Json info);

// What a handler module supplies for one route.
struct DocumentedRoute {
    std::string path;
    std::vector<std::string> methods;  // upper case: "GET", "POST", ...
    std::vector<std::string> tags;
    Json operation;
    std::vector<std::pair<std::string, Json>> schemas;
    Handler handler;
};

// A route group under construction: the router and the document fragment that describes it.
class DocumentedRouter {
  public:
    explicit DocumentedRouter(Json document);

    // Routes the handler for each method and adds the operation (tags appended to its own) under the
    // path, merged method by method; a later schema replaces an earlier one of the same name.
    DocumentedRouter& route(DocumentedRoute route);
    // Serves the group below the prefix and adds its paths under the composed paths; a schema name
    // already present keeps its first definition.
    DocumentedRouter& nest(std::string_view prefix, DocumentedRouter group);

    const Json& document() const { return document_; }
    Router& router() { return router_; }

    // The finished router and document, used apart from then on.
    std::pair<Router, Json> split() &&;

  private:
    Router router_;
    Json document_;
};

}  // namespace common::http
