// Documentation pages for an OpenAPI document: Swagger UI and the Scalar reference. Their viewer files
// (from the npm packages swagger-ui-dist and @scalar/api-reference) are carried in the program and
// handed in by the caller; the pages load nothing from outside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/http_openapi.hpp"

namespace common::http {

// Finds a carried viewer file by name ("swagger-ui-bundle.js"); nothing for an unknown name.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The Swagger UI files served besides the generated index page and initializer.
inline constexpr std::string_view kSwaggerUiFiles[] = {
    "swagger-ui.css",    "index.css",         "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
    "favicon-32x32.png", "favicon-16x16.png", "oauth2-redirect.html", "oauth2-redirect.js"};

// Compact JSON that may stand inside a <script> element: every "<" (which JSON has only inside strings)
// is written as \u003c, so neither "</script" nor "<!--" can end or change the element.
std::string json_for_script(const Json& value);

// GET `path` redirects to `path`/; `path`/ serves the index page, `path`/NAME the carried files; GET
// `document_url` answers the document as JSON.
Router swagger_ui_router(std::string path, std::string document_url, const Json& document,
                         AssetLookup assets);

// The Scalar reference page for the document, built once.
std::string scalar_page(const Json& document, std::string_view viewer_url);

// GET `path` answers the page; GET `path`/scalar-standalone.js answers the viewer.
Router scalar_router(std::string path, const Json& document, std::string_view viewer_script);

}  // namespace common::http
