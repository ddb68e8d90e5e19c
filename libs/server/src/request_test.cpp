/*
 * Checks how extract_json turns a bad request body into a rejection, and what reply that rejection
 * gives. The post helper builds requests with or without a content type and body limit; one test
 * passes a body reader instead. Expected texts are compared exactly, because the key order is part
 * of the answer.
 */
#include <gtest/gtest.h>

#include <server/request.hpp>

namespace {

// The watch and unwatch routes take a list of folders.
using Folders = std::vector<std::string>;

// Without a content type no header is set, and without a limit body_limit stays empty, so each
// test varies one condition.
common::http::Request post(std::optional<std::string> content_type, std::string body,
                           std::optional<std::uint64_t> limit = std::nullopt) {
    auto request = common::http::Request::from_target("POST", "/profile/watch");
    if (content_type) {
        request.headers.set("Content-Type", *content_type);
    }
    request.body = std::move(body);
    request.body_limit = limit;
    return request;
}

// Eleven bytes long, which the limit test relies on: a limit of 10 refuses it and 11 lets it pass.
const char* const kValid = R"(["/a","/b"])";

TEST(JsonExtractor, EmptyBodyIsAMalformedJsonAnswer) {
    auto extracted = server::extract_json<Folders>(post("application/json", ""));
    ASSERT_FALSE(extracted);
    const auto reply = extracted.error().reply();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(
        reply.body,
        R"({"data":null,"error":{"code":400,"message":"Bad Request"},)"
        R"("message":"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0",)"
        R"("success":false})");
    EXPECT_EQ(reply.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

TEST(JsonExtractor, LimitAndReadingErrorsAnswerTheirOwnStatus) {
    auto over = server::extract_json<Folders>(post("application/json", kValid, 10));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().status, 413);
    const auto reply = over.error().reply();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body,
              R"({"data":null,"error":{"code":413,"message":"Payload Too Large"},)"
              R"("message":"Failed to buffer the request body: length limit exceeded","success":false})");
    EXPECT_TRUE(server::extract_json<Folders>(post("application/json", kValid, 11)));

    // This overload pulls the body from a callback, so a read can fail midway. The false flag
    // leads to status 400 here, not 413.
    auto broken = server::extract_json<Folders>("application/json", [] {
        return tl::expected<std::string_view, server::BodyError>(
            tl::unexpected(server::BodyError{false, "connection reset"}));
    });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().status, 400);
    EXPECT_EQ(broken.error().message, "Failed to buffer the request body: connection reset");
}

// The four requests fail for a missing content type, cut-off JSON, an object where a list is
// expected, and 11 bytes against a limit of 1.
TEST(JsonExtractor, EveryRejectionIsAnEnvelopeWithSortedKeys) {
    for (const auto& request : {post(std::nullopt, kValid), post("application/json", "{"),
                                post("application/json", "{}"), post("application/json", kValid, 1)}) {
        auto extracted = server::extract_json<Folders>(request);
        ASSERT_FALSE(extracted);
        const auto reply = extracted.error().reply();
        const auto body = common::json::Json::parse(reply.body);
        EXPECT_EQ(body["success"], false);
        EXPECT_TRUE(body["data"].is_null());
        EXPECT_EQ(body["error"]["code"], reply.status);
        // Looks at the raw text, since a parsed value can't show the order in which the keys were
        // written.
        EXPECT_TRUE(reply.body.starts_with(R"({"data":null,"error":{"code":)")) << reply.body;
    }
}

}  // namespace
