/*
 * Checks how a request record is read from JSON and turned into a router request, without starting
 * a router. Records are mostly made by a small helper and given to `build_request`, whose error
 * text or resulting fields are compared. The JSON test goes one step earlier and covers both
 * accepted shapes and the faults of reading. No state is shared between the tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/commands.hpp"
#include "test_support/matchers.hpp"

namespace {

using test_support::IsErrorWithText;
using test_support::IsOk;
using ::testing::HasSubstr;

// The body is left unset here; a test that needs one assigns it afterwards.
command::HttpRequest request(std::string path, std::string method = "GET",
                             std::map<std::string, std::string> headers = {}) {
    return command::HttpRequest{std::move(path), std::move(method), std::nullopt, std::move(headers)};
}

TEST(Forward, RequestsThatDoNotBuildNameTheirFault) {
    struct Case {
        command::HttpRequest record;
        std::string error;
    };
    // The long path has 70001 bytes, above the limit of 65534. The accented path fails on its
    // first byte from 0x80 on, although such bytes are accepted in header values, as the next test
    // shows.
    const Case cases[] = {
        {request("/api/health", "GET", {{"bad name", "x"}}), "invalid HTTP header name"},
        {request("/api/health", "GET", {{"", "x"}}), "invalid HTTP header name"},
        {request("/api/health", "GET", {{"x-a", "line\nfeed"}}), "failed to parse header value"},
        {request("/api/health", "GET", {{"x-a", "del\x7f"}}), "failed to parse header value"},
        {request(""), "empty string"},
        {request("/a b"), "invalid uri character"},
        {request("/caf\xc3\xa9"), "invalid uri character"},
        {request("relative/path"), "invalid format"},
        {request("/" + std::string(70000, 'a')), "uri too long"},
        {request("http:///x"), "authority missing"},
        {request("/api/health", ""), "invalid HTTP method"},
        {request("/api/health", "GE T"), "invalid HTTP method"},
        // The header fault comes before the target's and the method's.
        {request("", "", {{"bad name", "x"}}), "invalid HTTP header name"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(command::build_request(c.record), IsErrorWithText(c.error)) << c.record.path;
    }
}

TEST(Forward, TheRouterSeesMethodPathQueryHeadersAndBody) {
    // The lower-case method and the tab and high bytes in the headers are there to prove that they
    // pass through unchanged.
    auto record = request("/file/rename?x=1&y=2", "get", {{"X-Tab", "a\tb"}, {"X-High", "caf\xc3\xa9"}});
    record.body = "{\"a\":1}";
    auto built = command::build_request(record);
    ASSERT_THAT(built, IsOk());
    EXPECT_EQ(built->method, "get");
    EXPECT_EQ(built->path, "/file/rename");
    EXPECT_EQ(built->query, "x=1&y=2");
    // The headers went in as "X-Tab" and "X-High", so the lower-case lookup also shows that names
    // are matched without regard to case.
    EXPECT_EQ(built->headers.get("x-tab"), "a\tb");
    EXPECT_EQ(built->headers.get("x-high"), "caf\xc3\xa9");
    EXPECT_EQ(built->body, "{\"a\":1}");

    // Scheme, host and port are dropped from an absolute target; the path and the query remain.
    auto absolute = command::build_request(request("http://localhost:8080/api/health?z"));
    ASSERT_THAT(absolute, IsOk());
    EXPECT_EQ(absolute->path, "/api/health");
    EXPECT_EQ(absolute->query, "z");
}

TEST(Forward, TheRecordIsReadStrictlyFromAnObjectOrFourValues) {
    auto read = [](std::string_view text) {
        return common::json::from_str<command::HttpRequest>(std::string(text));
    };
    // The unknown field "other" must be skipped without a fault, and a null body must read as no
    // body rather than as an empty one.
    auto object = read(R"({"path":"/p","method":"GET","body":null,"headers":{"a":"b"},"other":1})");
    ASSERT_THAT(object, IsOk());
    EXPECT_FALSE(object->body.has_value());
    EXPECT_EQ(object->headers.at("a"), "b");
    auto array = read(R"(["/p","POST","x",{}])");
    ASSERT_THAT(array, IsOk());
    EXPECT_EQ(array->body, "x");

    // The first three rows are about the set of fields, the last three about types, including a
    // header value that is a number inside an otherwise good map.
    const std::pair<std::string_view, std::string_view> faults[] = {
        {R"({"method":"GET","headers":{}})", "missing field `path`"},
        {R"({"path":"/p","method":"GET"})", "missing field `headers`"},
        {R"({"path":"/p","path":"/q","method":"GET","headers":{}})", "duplicate field `path`"},
        {R"({"path":1,"method":"GET","headers":{}})", "invalid type"},
        {R"({"path":"/p","method":"GET","headers":[]})", "invalid type"},
        {R"({"path":"/p","method":"GET","headers":{"a":1}})", "invalid type"},
    };
    for (const auto& [text, error] : faults) {
        auto result = read(text);
        // The result must be a failure before its error is read, hence the assertion that stops
        // the test.
        ASSERT_FALSE(result) << text;
        // A part of the text is enough, so the reader may add details such as a position to its
        // message.
        EXPECT_THAT(result.error().to_string(), HasSubstr(error)) << text;
    }
}

}  // namespace
