/*
 * Runs the router, the ready-made layers and the small HTTP helpers in memory, without a server.
 * Most tests build a router, send one request through call() and read the answer with body_of(),
 * which also drains streams. Handlers are tiny coroutines that report what they received, so path
 * rewriting, wildcards, state and extensions show up in the response body. The rest check
 * formatting and content type rules with tables of cases.
 */
#include <gtest/gtest.h>
#include <stdexcept>

#include "common/async.hpp"
#include "common/http.hpp"
#include "common/log.hpp"

namespace http = common::http;

namespace {

http::Handler text(std::string body) {
    return [body](http::Request) -> http::Task<http::Response> {
        co_return http::Response::with_body(200, "text/plain", body);
    };
}

// Puts a bar between path and wildcard, so an empty wildcard is visible as a trailing bar.
http::Handler echo_path() {
    return [](http::Request r) -> http::Task<http::Response> {
        co_return http::Response::with_body(200, "text/plain", r.path + "|" + r.wildcard);
    };
}

// The body is set separately because from_target fills only method, path and query.
http::Response call(const http::Router& router, std::string method, std::string_view target,
                    std::string body = {}) {
    http::Request request = http::Request::from_target(std::move(method), target);
    request.body = std::move(body);
    return common::block_on(router.call(std::move(request)));
}

std::string body_of(http::Response r) {
    return common::block_on(http::collect_body(std::move(r)));
}

}  // namespace

TEST(Router, ComposesNestedPathsAsGiven) {
    struct Case {
        std::string_view prefix, path, served;
    };
    // Double slashes in a prefix are kept. Only "/a/" with "//b" loses slashes, because the prefix
    // already ends in one.
    for (const Case& c : {Case{"//file", "/rename", "//file/rename"},
                          Case{"/api/file", "/file/extra", "/api/file/file/extra"},
                          Case{"/api//file", "/rename", "/api//file/rename"}, Case{"/a/", "//b", "/a/b"},
                          Case{"/a", "/", "/a"}, Case{"/file", "/x", "/file/x"}}) {
        EXPECT_EQ(http::compose_path(c.prefix, c.path), c.served) << c.prefix << " + " << c.path;
    }
}

TEST(Router, NestedHandlerSeesPathWithoutPrefixAndOnlyExactPathMatches) {
    http::Router group;
    group.post("/rename", echo_path());
    http::Router top;
    top.nest("//file", std::move(group));

    // The query is split off before matching, and the group sees "/rename" once "//file" is
    // stripped.
    EXPECT_EQ(body_of(call(top, "POST", "//file/rename?x=1")), "/rename|");
    // One slash fewer or a trailing slash makes a different path; nothing is normalised.
    EXPECT_EQ(call(top, "POST", "/file/rename").status, 404);
    EXPECT_EQ(call(top, "POST", "//file/rename/").status, 404);
}

TEST(Router, UnknownPathIs404WithEmptyBody) {
    http::Router router;
    router.get("/a", text("a"));
    http::Response r = call(router, "GET", "/b");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(std::move(r)), "");
}

TEST(Router, WrongMethodIs405WithAllowList) {
    http::Router router;
    router.post("/p", text("p"));
    // GET already brings HEAD into the list, so registering HEAD as well must not list it twice.
    router.route("GET", "/h", text("h")).route("HEAD", "/h", text("h"));
    router.get("/g", text("g"));

    http::Response p = call(router, "GET", "/p");
    EXPECT_EQ(p.status, 405);
    // The header is stored as "allow"; asking for "Allow" also checks that lookup ignores case.
    EXPECT_EQ(p.headers.get("Allow"), "POST");
    EXPECT_EQ(body_of(std::move(p)), "");
    EXPECT_EQ(call(router, "POST", "/h").headers.get("allow"), "GET,HEAD");
    // Only GET was registered here, yet HEAD is listed because GET answers it.
    EXPECT_EQ(call(router, "DELETE", "/g").headers.get("allow"), "GET,HEAD");
}

TEST(Router, HeadKeepsStatusAndHeadersButDropsBody) {
    http::Router router;
    router.get("/g", text("hello"));
    // No HEAD handler exists, so the GET handler runs and the router clears the body afterwards.
    http::Response r = call(router, "HEAD", "/g");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "text/plain");
    EXPECT_EQ(body_of(std::move(r)), "");
}

// The exact route is registered last and still wins, so precedence does not depend on registration
// order.
TEST(Router, WildcardTailPrefersExactAndLongestStem) {
    http::Router router;
    router.get("/ui/*", echo_path());
    router.get("/ui/deep/*", echo_path());
    router.get("/ui", text("exact"));
    EXPECT_EQ(body_of(call(router, "GET", "/ui/a/b.js")), "/ui/a/b.js|a/b.js");
    // The stem "/ui/" matches with nothing left over, which leaves the wildcard empty.
    EXPECT_EQ(body_of(call(router, "GET", "/ui/")), "/ui/|");
    EXPECT_EQ(body_of(call(router, "GET", "/ui/deep/x")), "/ui/deep/x|x");
    EXPECT_EQ(body_of(call(router, "GET", "/ui")), "exact");
}

// Both routers know "/x" with different methods, so merging must join them under one path and keep
// both handlers.
TEST(Router, MergeAddsRoutesAndMethods) {
    http::Router a;
    a.get("/x", text("get"));
    http::Router b;
    b.post("/x", text("post"));
    b.get("/y", text("y"));
    a.merge(std::move(b));
    EXPECT_EQ(body_of(call(a, "POST", "/x")), "post");
    EXPECT_EQ(body_of(call(a, "GET", "/x")), "get");
    EXPECT_EQ(body_of(call(a, "GET", "/y")), "y");
}

TEST(Router, LayerWrapsRoutesMethodMismatchAndFallbackInOrder) {
    http::Router router;
    router.post("/p", text("p"));
    // Adds its header after the inner handler has answered, so header order shows the order in
    // which layers finish. It uses add() because set() would keep only the last name.
    auto tag = [](std::string name) {
        return [name](http::Request r, http::Handler next) -> http::Task<http::Response> {
            http::Response response = co_await next(std::move(r));
            response.headers.add("x-layer", name);
            co_return response;
        };
    };
    // The second layer wraps the first, so "inner" finishes first and "outer" is appended after
    // it.
    router.layer(tag("inner")).layer(tag("outer"));
    // The four combinations cover a matched route, a wrong method on "/p" and two unknown paths
    // that reach the fallback.
    for (std::string_view target : {"/p", "/nothing"}) {
        for (std::string method : {"POST", "GET"}) {
            http::Response r = call(router, method, target);
            std::vector<std::string> seen;
            for (const auto& [name, value] : r.headers) {
                if (name == "x-layer") {
                    seen.push_back(value);
                }
            }
            EXPECT_EQ(seen, (std::vector<std::string>{"inner", "outer"})) << method << " " << target;
        }
    }
}

TEST(Router, BoundStateReachesStatefulHandlersAsCopy) {
    http::Router router;
    router.get("/s", http::with_state<int>([](int state, http::Request) -> http::Task<http::Response> {
                   co_return http::Response::with_body(200, "text/plain", std::to_string(state));
               }));
    // No state is bound yet, so the stateful handler cannot run and the answer is a 500.
    EXPECT_EQ(call(router, "GET", "/s").status, 500);
    // Binding after the route was added still works, because call() puts the state into each
    // request as it arrives.
    router.with_state(41);
    EXPECT_EQ(body_of(call(router, "GET", "/s")), "41");
}

TEST(Router, ExceptionFromHandlerOrLayerIsLoggedAndAnswered500) {
    // Must exist before the requests are made, so that the error lines are captured.
    common::log::Capture logs("error");
    http::Router router;
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception arrives through the awaited task.
    router.post("/boom", [](http::Request) -> http::Task<http::Response> {
        throw std::runtime_error("string pointer is null");
        co_return http::Response::empty(200);
    });
    router.get("/fine", text("ok"));
    EXPECT_EQ(call(router, "POST", "/boom").status, 500);
    EXPECT_EQ(body_of(call(router, "POST", "/boom")), "Internal Server Error");
    // The message combines method, path and the exception text. The client gets only the fixed
    // body checked above.
    EXPECT_TRUE(logs.contains(common::log::Level::error, "common::http::router",
                              "POST /boom failed: string pointer is null"));

    // Throws before calling next, so the handler for "/fine" does not run. Other paths pass
    // through.
    router.layer([](http::Request r, http::Handler next) -> http::Task<http::Response> {
        if (r.path == "/fine") {
            throw std::logic_error("layer broke");
        }
        co_return co_await next(std::move(r));
    });
    // Replaces the plain text answer used for "/boom" above; the status is now chosen by this
    // function too.
    router.internal_error(
        [] { return http::Response::with_body(500, "application/json", "{\"success\":false}"); });
    const http::Response r = call(router, "GET", "/fine");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r), "{\"success\":false}");
    // The layer also wraps the fallback, and letting this path pass keeps the ordinary 404.
    EXPECT_EQ(call(router, "GET", "/nothing").status, 404);
}

TEST(Headers, NamesAreCaseInsensitive) {
    http::Headers h;
    h.set("Content-Type", "a");
    // The second set replaces the first despite the different case, which leaves one entry with
    // value "b".
    h.set("content-type", "b");
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h.get("CONTENT-TYPE"), "b");
    h.remove("Content-type");
    EXPECT_FALSE(h.contains("content-type"));
}

// A browser sends OPTIONS as a preflight before some cross-origin requests, so the layer has to
// answer it even where no route exists.
TEST(Layers, CorsAnswersEveryOptionsItselfAndMarksOtherAnswers) {
    http::Router router;
    bool reached = false;
    router.post("/p", [&reached](http::Request) -> http::Task<http::Response> {
        reached = true;
        co_return http::Response::empty(200);
    });
    router.layer(http::cors_layer());
    // "/p" has only a POST handler and "/elsewhere" has none, so without the layer these would be
    // 405 and 404.
    for (std::string_view target : {"/p", "/elsewhere"}) {
        http::Request request = http::Request::from_target("OPTIONS", target);
        // Asks for private network access, which the answer must grant in a header of its own.
        request.headers.set("access-control-request-private-network", "true");
        http::Response r = common::block_on(router.call(std::move(request)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*");
        EXPECT_EQ(r.headers.get("access-control-allow-methods"), "*");
        EXPECT_EQ(r.headers.get("access-control-allow-headers"), "*");
        EXPECT_EQ(r.headers.get("access-control-allow-private-network"), "true");
        EXPECT_FALSE(r.headers.contains("access-control-allow-credentials"));
        EXPECT_FALSE(r.headers.contains("access-control-max-age"));
        EXPECT_EQ(body_of(std::move(r)), "");
    }
    // The preflight must not run the POST handler.
    EXPECT_FALSE(reached);
    http::Response post = call(router, "POST", "/p");
    EXPECT_TRUE(reached);
    EXPECT_EQ(post.headers.get("access-control-allow-origin"), "*");
    // An ordinary answer gets the allowed origin but not the preflight headers.
    EXPECT_FALSE(post.headers.contains("access-control-allow-methods"));
}

TEST(Layers, BodyLimitIsInclusive) {
    http::Router router;
    router.post("/p", [](http::Request r) -> http::Task<http::Response> {
        // The layer does not reject anything by itself here: the handler meets the limit when it
        // asks for the buffered body.
        auto body = http::buffered_body(r);
        co_return body ? http::Response::empty(200)
                       : http::Response::with_body(413, "text/plain", body.error());
    });
    router.layer(http::body_limit_layer(4));
    // Four bytes equal the limit and pass; five exceed it.
    EXPECT_EQ(call(router, "POST", "/p", "abcd").status, 200);
    http::Response over = call(router, "POST", "/p", "abcde");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(body_of(std::move(over)), "length limit exceeded");
}

TEST(Layers, FailureLogReportsEveryNon200OnceWithPathOnly) {
    std::vector<http::FailedResponse> reports;
    http::Router router;
    router.post("/p", [](http::Request r) -> http::Task<http::Response> {
        // The query is the status to answer, so "/p?422" returns 422. The body "secret" stands for
        // content that reports should not carry.
        co_return http::Response::with_body(static_cast<std::uint16_t>(std::stoi(r.query)), "text/plain",
                                            "secret");
    });
    router.layer(http::failure_log_layer([&](const http::FailedResponse& f) { reports.push_back(f); }));
    EXPECT_EQ(body_of(call(router, "POST", "/p?200")), "secret");
    EXPECT_TRUE(reports.empty());
    // Success codes other than 200 and redirects count as failures for this log, so 201, 204 and
    // 302 are reported too.
    for (std::string_view target : {"/p?201", "/p?204", "/p?302", "/p?422", "/p?500"}) {
        call(router, "POST", target);
    }
    // Answered with 405 before the POST handler could try to read "x=1" as a number.
    call(router, "GET", "/p?x=1");
    call(router, "GET", "/none");
    // Five statuses from the loop, then the 405 and the 404.
    ASSERT_EQ(reports.size(), 7u);
    // Reports are in request order, so index 3 is the "/p?422" request. Its path has lost the
    // query.
    EXPECT_EQ(reports[3].status, 422);
    EXPECT_EQ(reports[3].path, "/p");
    EXPECT_EQ(reports[3].method, "POST");
    EXPECT_EQ(reports[3].body_kind, "Body(Full)");
    EXPECT_EQ(reports[5].status, 405);
    EXPECT_EQ(reports[6].status, 404);
}

TEST(Format, StatusLineAndCompactDuration) {
    EXPECT_EQ(http::status_line(422), "422 Unprocessable Entity");
    EXPECT_EQ(http::status_line(413), "413 Payload Too Large");
    // 599 has no registered reason phrase, so a fixed text takes its place.
    EXPECT_EQ(http::status_line(599), "599 <unknown status code>");
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t ns;
        std::string_view text;
    };
    // The largest unit that gives at least 1 is used and trailing zeros are dropped: 12340 ns is
    // 12.34 microseconds. A single extra nanosecond on a second still shows, with all nine
    // decimals.
    for (const Case& c :
         {Case{2'500'000'000, "2.5s"}, Case{2'000'000'000, "2s"}, Case{1'000'000'001, "1.000000001s"},
          Case{1'500'000, "1.5ms"}, Case{1'000'000, "1ms"}, Case{12'340, "12.34\u00b5s"}, Case{999, "999ns"},
          Case{0, "0ns"}}) {
        EXPECT_EQ(http::format_duration(nanoseconds(c.ns)), c.text) << c.ns;
    }
}

TEST(Format, JsonContentTypes) {
    struct Case {
        std::string_view value;
        bool json;
    };
    // Parameters and letter case do not matter, and a "+json" suffix under application counts. A
    // trailing control character makes the value invalid.
    for (const Case& c : {Case{"application/json", true}, Case{"application/json; charset=utf-8", true},
                          Case{"APPLICATION/JSON", true}, Case{"application/problem+json", true},
                          Case{"text/json", false}, Case{"application/x-json", false}, Case{"", false},
                          Case{"application/json\x01", false}, Case{"application", false}}) {
        EXPECT_EQ(http::is_json_content_type(c.value), c.json) << c.value;
    }
}

TEST(Body, StreamIsCollectedInOrder) {
    auto chunks =
        std::make_shared<std::vector<std::string>>(std::vector<std::string>{"data: a\n\n", "data: b\n\n"});
    // Shared rather than captured by value, so the position survives between calls and across
    // copies of the callable.
    auto index = std::make_shared<std::size_t>(0);
    http::BodyStream stream([chunks, index]() -> http::Task<std::optional<std::string>> {
        if (*index == chunks->size()) {
            co_return std::nullopt;
        }
        // Returns the current chunk and then advances. After two chunks the index equals the size
        // and the next call ends the stream.
        co_return (*chunks)[(*index)++];
    });
    http::Response r = http::Response::stream(200, "text/event-stream", stream);
    EXPECT_EQ(r.body_kind(), "Body(Stream)");
    EXPECT_EQ(body_of(std::move(r)), "data: a\n\ndata: b\n\n");
}

TEST(Router, ExtensionsReachNestedHandlersByType) {
    http::Router inner;
    inner.get("/x", [](http::Request r) -> http::Task<http::Response> {
        // Extensions are found by their exact type, here the shared pointer, so reading the number
        // takes two dereferences.
        const auto* shared = r.extension<std::shared_ptr<int>>();
        // No string was registered, so the lookup gives null and the body ends in a full stop.
        const auto* missing = r.extension<std::string>();
        co_return http::Response::with_body(
            200, "text/plain", (shared ? std::to_string(**shared) : "none") + (missing ? "!" : "."));
    });
    http::Router outer;
    outer.nest("/api", std::move(inner));
    // Set on the outer router after nesting; the inner handler still gets it because call() adds
    // extensions per request.
    outer.extension(std::make_shared<int>(7));
    EXPECT_EQ(body_of(call(outer, "GET", "/api/x")), "7.");
}
