/*
 * Builds routers that serve API documentation, with either Swagger UI or Scalar as the viewer.
 * Page text and the serialized document are produced once, while the router is built, and the
 * handlers then answer from those shared strings. The Swagger page loads the document from its own
 * URL, whereas the Scalar page carries it inline. Both that URL and the inline document pass
 * through json_for_script before they enter script text.
 */
#include <memory>

#include "common/http_docs.hpp"

namespace common::http {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kViewerName = "scalar-standalone.js";

std::string content_type_of(std::string_view name) {
    if (name.ends_with(".css")) {
        return "text/css";
    }
    if (name.ends_with(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (name.ends_with(".png")) {
        return "image/png";
    }
    if (name.ends_with(".html")) {
        return std::string(kHtml);
    }
    return "application/octet-stream";
}

// The links are relative, so they need a page address that ends in a slash: from "/docs/",
// "./index.css" means "/docs/index.css", but from "/docs" it would mean "/index.css". The redirect
// in swagger_ui_router ensures the slash.
constexpr std::string_view kSwaggerIndex = R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="UTF-8">
    <title>Swagger UI</title>
    <link rel="stylesheet" type="text/css" href="./swagger-ui.css" />
    <link rel="stylesheet" type="text/css" href="./index.css" />
    <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32" />
    <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16" />
  </head>
  <body>
    <div id="swagger-ui"></div>
    <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
    <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
    <script src="./swagger-initializer.js" charset="UTF-8"></script>
  </body>
</html>
)";

// validatorUrl null keeps Swagger UI from asking the public validator about the document.
std::string swagger_initializer(const std::string& document_url) {
    // Dumping the URL as JSON supplies the quotes and escapes that make it a valid JavaScript
    // string literal.
    return "window.onload = function() {\n"
           "  window.ui = SwaggerUIBundle({\n"
           "    url: " +
           json_for_script(Json(document_url)) +
           ",\n"
           "    dom_id: '#swagger-ui',\n"
           "    deepLinking: true,\n"
           "    validatorUrl: null,\n"
           "    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],\n"
           "    plugins: [SwaggerUIBundle.plugins.DownloadUrl],\n"
           "    layout: \"StandaloneLayout\"\n"
           "  });\n"
           "};\n";
}

// The coroutine reads its captures through the closure, so the handler must stay alive until the
// task finishes. Copies of the handler share one body string.
Handler fixed(std::uint16_t status, std::string content_type, std::shared_ptr<const std::string> body) {
    return [status, content_type = std::move(content_type), body = std::move(body)](
               Request) -> Task<Response> { co_return Response::with_body(status, content_type, *body); };
}

}  // namespace

std::string json_for_script(const Json& value) {
    const std::string text = value.dump();
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

Router swagger_ui_router(std::string path, std::string document_url, const Json& document,
                         AssetLookup assets) {
    Router router;
    const std::string root = path + "/";
    router.get(path, [root](Request) -> Task<Response> { co_return Response::redirect(root); });

    auto index = std::make_shared<const std::string>(kSwaggerIndex);
    auto initializer = std::make_shared<const std::string>(swagger_initializer(document_url));
    router.get(root + "*", [index, initializer, assets](Request request) -> Task<Response> {
        const std::string& name = request.wildcard;
        if (name.empty() || name == "index.html") {
            co_return Response::with_body(200, std::string(kHtml), *index);
        }
        if (name == "swagger-initializer.js") {
            co_return Response::with_body(200, content_type_of(name), *initializer);
        }
        // Only names in this list reach the asset lookup. A listed name for which the lookup finds
        // nothing ends in the 404 below.
        for (std::string_view carried : kSwaggerUiFiles) {
            if (carried == name) {
                if (std::optional<std::string_view> bytes = assets(name)) {
                    co_return Response::with_body(200, content_type_of(name), std::string(*bytes));
                }
            }
        }
        co_return Response::empty(404);
    });
    // The document is serialized here, so later changes to it do not show. The route uses
    // document_url as given, not below root.
    router.get(document_url,
               fixed(200, "application/json", std::make_shared<const std::string>(document.dump())));
    return router;
}

std::string scalar_page(const Json& document, std::string_view viewer_url) {
    std::string page =
        "<!doctype html>\n"
        "<html>\n"
        "  <head>\n"
        "    <title>Scalar</title>\n"
        "    <meta charset=\"utf-8\" />\n"
        "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
        "  </head>\n"
        "  <body>\n"
        "    <div id=\"app\"></div>\n"
        "    <script id=\"api-document\" type=\"application/json\">";
    // The document sits in a script element that the browser does not execute; the page's own
    // script reads its text and parses it.
    page += json_for_script(document);
    page += "</script>\n    <script src=\"";
    page += viewer_url;
    page +=
        "\"></script>\n"
        "    <script>\n"
        "      Scalar.createApiReference('#app', {\n"
        "        content: JSON.parse(document.getElementById('api-document').textContent),\n"
        "        withDefaultFonts: false,\n"
        "        telemetry: false,\n"
        "        agent: { disabled: true },\n"
        "        mcp: { disabled: true }\n"
        "      });\n"
        "    </script>\n"
        "  </body>\n"
        "</html>\n";
    return page;
}

Router scalar_router(std::string path, const Json& document, std::string_view viewer_script) {
    // The page and the route share this URL, so the script link in the page leads to the handler
    // registered below.
    const std::string viewer_url = compose_path(path, "/" + std::string(kViewerName));
    Router router;
    router.get(path, fixed(200, std::string(kHtml),
                           std::make_shared<const std::string>(scalar_page(document, viewer_url))));
    // viewer_script is copied into an owned string, so the caller's buffer need not outlive the
    // router.
    router.get(viewer_url,
               fixed(200, content_type_of(kViewerName), std::make_shared<const std::string>(viewer_script)));
    return router;
}

}  // namespace common::http
