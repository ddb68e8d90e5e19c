// The backend router: the /file and /profile route groups below the configured base URI, the health
// route, the OpenAPI document and the docs pages, inside the failure-logging, body-limit and CORS
// layers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/http.hpp"
#include "common/http_docs.hpp"
#include "common/http_openapi.hpp"
#include "server/document_text.hpp"
#include "server/state.hpp"

namespace server {

struct RouterSettings {
    std::string file_prefix;     // the base URI followed by "/file"
    std::string profile_prefix;  // the base URI followed by "/profile"
    std::uint64_t max_upload_size_mb = 0;
};

struct BackendDeps {
    // Document text for /file/extra; the in-process extraction when left empty.
    std::shared_ptr<DocumentText> document_text;
    // The docs viewers; the carried ones when left empty.
    common::http::AssetLookup swagger_ui_assets;
    std::optional<std::string_view> scalar_viewer;
};

// The document's base: "info" only.
common::http::Json server_api_doc();
common::http::DocumentedRouter file_router(const BackendDeps& deps);
common::http::DocumentedRouter profile_router();
common::http::DocumentedRoute health_route();

// The router reading the prefixes and the body limit from the backend configuration. Its handlers
// expect a ServerState: bind one with with_state before running requests.
common::http::Router build_backend_router(const BackendDeps& deps = {});
common::http::Router build_backend_router(const RouterSettings& settings, const BackendDeps& deps);

// The in-process text extraction (the carrisk library).
std::shared_ptr<DocumentText> carrisk_document_text();

// The settings of the backend configuration.
RouterSettings configured_router_settings();

}  // namespace server
