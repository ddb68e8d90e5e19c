/*
 * Checks that the OpenAPI document and the router built beside it stay in step, and that the two
 * viewer routers serve the document intact. The first tests register routes on DocumentedRouter
 * objects, nest one in another, and compare the JSON with the routes actually served. The later
 * ones request the Swagger UI and Scalar pages through an in-memory router, so no socket is
 * opened. Handlers are stubs with an empty 200, since status, headers and document content are
 * what matter here.
 */
#include "common/http_openapi.hpp"
#include <gtest/gtest.h>
#include "common/async.hpp"
#include "common/http_docs.hpp"

namespace http = common::http;
using http::Json;

namespace {

// Blocks until the coroutine has finished, so the router reference stays valid for the whole call.
http::Response call(const http::Router& router, std::string method, std::string_view target) {
    return common::block_on(router.call(http::Request::from_target(std::move(method), target)));
}

// std::get throws on a streamed body, so this suits only responses that hold their body as a
// string.
std::string body_of(const http::Response& r) {
    return std::get<std::string>(r.body);
}

http::Handler ok() {
    return [](http::Request) -> http::Task<http::Response> { co_return http::Response::empty(200); };
}

// The operation carries nothing but its id, so the tag "Tag" can reach the document only through
// the route's tag list.
http::DocumentedRoute documented(std::string path, std::vector<std::string> methods, std::string id,
                                 std::vector<std::pair<std::string, Json>> schemas = {}) {
    Json operation = {{"operationId", id}};
    return http::DocumentedRoute{std::move(path), std::move(methods), {"Tag"},
                                 operation,       std::move(schemas), ok()};
}

}  // namespace

TEST(OpenApi, DocumentListsExactlyTheServedRoutesUnderComposedPaths) {
    http::DocumentedRouter group(http::openapi_document(Json::object()));
    group.route(documented("/watch", {"POST"}, "watch", {{"A", Json{{"v", 1}}}}));
    // Schema A is defined three times with v as 1, 2 and 3, so the value that survives shows which
    // definition won.
    group.route(documented("/save", {"POST"}, "save", {{"B", Json{{"v", 1}}}, {"A", Json{{"v", 2}}}}));

    // The outer A is registered before the nest, so a merge that simply overwrote would leave 2
    // instead of 3.
    http::DocumentedRouter top(http::openapi_document(Json{{"title", "t"}, {"version", "1"}}));
    top.route(documented("/only", {"GET"}, "only", {{"A", Json{{"v", 3}}}}));
    top.nest("//profile", std::move(group));
    top.route(documented("/api/health", {"GET", "HEAD"}, "health"));
    auto [router, document] = std::move(top).split();

    std::vector<std::string> paths;
    for (const auto& [path, item] : document["paths"].items()) {
        paths.push_back(path);
    }
    // The expected order is registration order, not alphabetical, so this also needs the JSON
    // object to keep its keys as inserted.
    EXPECT_EQ(paths, router.paths());
    EXPECT_EQ(paths, (std::vector<std::string>{"/only", "//profile/watch", "//profile/save", "/api/health"}));
    // A route with several methods repeats the same operation under each one.
    EXPECT_EQ(document["paths"]["/api/health"]["get"], document["paths"]["/api/health"]["head"]);
    EXPECT_EQ(document["paths"]["//profile/save"]["post"]["tags"], Json::array({"Tag"}));
    // A group's later schema replaces its earlier one; the outer definition wins over the group's.
    EXPECT_EQ(document["components"]["schemas"]["A"]["v"], 3);
    // B is defined only in the group, so finding it here shows that nesting carries schemas up.
    EXPECT_EQ(document["components"]["schemas"]["B"]["v"], 1);
    EXPECT_EQ(call(router, "POST", "//profile/save").status, 200);
    // The path exists but takes only POST, so the 405 answer names the method registered in the
    // group.
    EXPECT_EQ(call(router, "GET", "//profile/save").headers.get("allow"), "POST");
}

TEST(OpenApi, TagsAreAppendedToTheOperationsOwn) {
    http::DocumentedRouter router(http::openapi_document(Json::object()));
    http::DocumentedRoute route = documented("/x", {"POST"}, "x");
    // The operation's own tag must stay first, with the route's tag appended after it.
    route.operation["tags"] = Json::array({"Own"});
    router.route(std::move(route));
    EXPECT_EQ(router.document()["paths"]["/x"]["post"]["tags"], Json::array({"Own", "Tag"}));
}

TEST(Docs, SwaggerUiRedirectsServesCarriedFilesAndDocument) {
    // The title would end a script element if pasted into HTML. Here the document is served as its
    // own JSON resource and must come back unchanged.
    const Json document = {{"openapi", "3.1.0"}, {"info", {{"title", "</script><!--"}}}};
    // Knows a single file, so any other name exercises the not-found path.
    http::AssetLookup assets = [](std::string_view name) -> std::optional<std::string_view> {
        if (name == "swagger-ui-bundle.js") {
            return std::string_view("bundle");
        }
        return std::nullopt;
    };
    http::Router router = http::swagger_ui_router("/swagger-ui", "/api-docs/openapi.json", document, assets);

    http::Response redirect = call(router, "GET", "/swagger-ui");
    // Any 3xx status passes; the target with its trailing slash is the part that is fixed.
    EXPECT_EQ(redirect.status / 100, 3);
    EXPECT_EQ(redirect.headers.get("location"), "/swagger-ui/");

    http::Response index = call(router, "GET", "/swagger-ui/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(body_of(index).find("swagger-ui-bundle.js"), std::string::npos);
    // No "http" anywhere in the page means it has no absolute link to another host.
    EXPECT_EQ(body_of(index).find("http"), std::string::npos);
    http::Response init = call(router, "GET", "/swagger-ui/swagger-initializer.js");
    EXPECT_NE(body_of(init).find("\"/api-docs/openapi.json\""), std::string::npos);
    // A null validatorUrl turns off Swagger UI's call to an online validator.
    EXPECT_NE(body_of(init).find("validatorUrl: null"), std::string::npos);
    EXPECT_EQ(body_of(call(router, "GET", "/swagger-ui/swagger-ui-bundle.js")), "bundle");
    EXPECT_EQ(call(router, "GET", "/swagger-ui/missing.js").status, 404);

    http::Response json = call(router, "GET", "/api-docs/openapi.json");
    EXPECT_EQ(json.headers.get("content-type"), "application/json");
    EXPECT_EQ(Json::parse(body_of(json)), document);
}

TEST(Docs, ScalarPageCarriesEscapedDocumentAndLoadsCarriedViewer) {
    // Scalar embeds the document inside the page, so the title tries both a closing script tag and
    // an HTML comment opener.
    const Json document = {{"info", {{"title", "a</script><script>alert(1)</script><!--b"}}}};
    http::Router router = http::scalar_router("/docs", document, "viewer();");

    http::Response page = call(router, "GET", "/docs");
    EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
    const std::string html = body_of(page);
    EXPECT_EQ(html.find("</script><script>alert"), std::string::npos);
    EXPECT_EQ(html.find("<!--b"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);

    // The document comes back unchanged when the carried text is read as JSON.
    const std::string open = "type=\"application/json\">";
    // The text is cut at the first closing script tag after the marker. If the title's own tag
    // were left unescaped, the cut would fall inside the JSON and the parse would fail.
    const std::size_t from = html.find(open) + open.size();
    const std::size_t to = html.find("</script>", from);
    EXPECT_EQ(Json::parse(html.substr(from, to - from)), document);

    // The viewer script is loaded from a path below the page, served by the same router.
    EXPECT_NE(html.find("<script src=\"/docs/scalar-standalone.js\">"), std::string::npos);
    EXPECT_EQ(body_of(call(router, "GET", "/docs/scalar-standalone.js")), "viewer();");
}
