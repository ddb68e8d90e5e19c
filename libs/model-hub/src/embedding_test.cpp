/*
 * Runs create_embedding against a fake HTTP service and checks both sides: what the service
 * received, and the vector, error or log lines that came back. Replies are queued on the fake
 * before the call, and its record of raw requests shows how often the service was asked. Most
 * tests go through Call; the last two call create_embedding directly because they depend on real
 * elapsed time.
 */
#include "model_hub/embedding.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "test_clock.hpp"
#include "test_support/openai_fake.hpp"

namespace model_hub {
namespace {

using common::json::Json;
using test_support::OpenAiFake;
using test_support::Reply;
using namespace std::chrono_literals;

// Blocks until the coroutine has finished, so a test can look at the fake's records straight
// afterwards. The options come from the base class.
struct Call : testing::JumpCall {
    tl::expected<std::vector<float>, EmbeddingError> run(Json input, const EmbeddingEndpoint& endpoint) {
        return common::block_on(create_embedding(std::move(input), endpoint, options()));
    }
};

TEST(CreateEmbedding, SendsExactBodyAndHeaders) {
    OpenAiFake fake;
    Call call;
    // The base ends in a slash that is not trimmed, hence the two slashes in the request line
    // below. The key is empty, and the header is still sent with just its "Bearer " prefix.
    auto vector = call.run(Json("some text"), {fake.url() + "/", "", "bge"});
    ASSERT_TRUE(vector) << vector.error();
    EXPECT_EQ(*vector, OpenAiFake::vector_for("some text"));
    auto request = fake.raw_requests().at(0);
    EXPECT_EQ(request.request_line(), "POST //embeddings HTTP/1.1");
    EXPECT_EQ(request.body, R"({"model":"bge","input":"some text"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer ");
    EXPECT_EQ(request.header("OpenAI-Beta"), "assistants=v2");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST(CreateEmbedding, LogsTheStepsOfASuccessfulCall) {
    OpenAiFake fake;
    // The 429 is answered by a retry that takes the second reply, so the log shows one rate-limit
    // line between building the request and success.
    fake.answer_embeddings(
        {OpenAiFake::error_reply(429, "later"), Reply(200, OpenAiFake::embeddings_body({{1}}))});
    // Must exist before the call to catch its first line. The info level keeps the request and
    // response debug lines out of the comparison.
    common::log::Capture capture("model_hub=info");
    Call call;
    ASSERT_TRUE(call.run(Json("t"), {fake.url(), "k", "m"}));
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        lines.push_back(record.target + " " + record.message);
    }
    // The whole list is compared, so adding, rewording or moving an info line in create_embedding
    // breaks this test. The rate-limit line has another target because post_json writes it.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "model_hub::embedding Starting embedding generation",
                         "model_hub::embedding OpenAI client created",
                         "model_hub::embedding Successfully parsed input",
                         "model_hub::embedding Embedding request built successfully",
                         "model_hub::client Rate limited: later",
                         "model_hub::embedding Embedding created successfully",
                         "model_hub::embedding Embedding generation completed successfully",
                     }));
}

TEST(CreateEmbedding, InputShapes) {
    struct Case {
        Json input;
        bool accepted;
    };
    // The empty array is accepted because it satisfies the string-array test without any elements.
    // The last two are refused for a mixed array and for a token below zero.
    const Case cases[] = {
        {Json("text"), true},
        {Json::array({"a", "b"}), true},
        {Json::array({1, 2, 3}), true},
        {Json::array({Json::array({1}), Json::array({2, 3})}), true},
        {Json::array(), true},
        {Json(5), false},
        {Json::object({{"text", "x"}}), false},
        {Json::array({"a", 1}), false},
        {Json::array({-1}), false},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so the request records checked below belong to this input
        // alone.
        OpenAiFake fake;
        common::log::Capture capture("trace");
        Call call;
        auto vector = call.run(c.input, {fake.url(), "k", "m"});
        if (c.accepted) {
            // For an accepted input only the request is checked, not the returned vector.
            ASSERT_FALSE(fake.raw_requests().empty()) << c.input;
            // The input goes out as it was given.
            EXPECT_EQ(fake.raw_requests().at(0).body,
                      R"({"model":"m","input":)" + common::json::to_string(c.input) + "}");
            continue;
        }
        ASSERT_FALSE(vector) << c.input;
        EXPECT_EQ(vector.error().to_string(),
                  "Failed to parse input: data did not match any variant of untagged enum EmbeddingInput");
        // The refusal happens before any traffic. The log line checked next is written ahead of
        // the shape test, so it appears for refused inputs as well.
        EXPECT_TRUE(fake.raw_requests().empty());
        EXPECT_TRUE(
            capture.contains(common::log::Level::info, "model_hub::embedding", "OpenAI client created"));
    }
}

// The first item has index 3 and the second index 0: the vector returned is the first by position,
// and the items are not sorted.
TEST(CreateEmbedding, ReadsTheFirstItemOnly) {
    OpenAiFake fake;
    Call call;
    fake.answer_embeddings(
        {Reply(200, R"({"object":"list","model":"m","usage":{"prompt_tokens":1,"total_tokens":1},
        "data":[{"index":3,"object":"embedding","embedding":[0.25,-1,2e-3]},
                {"index":0,"object":"embedding","embedding":[9]}]})")});
    auto vector = call.run(Json("t"), {fake.url(), "k", "m"});
    ASSERT_TRUE(vector) << vector.error();
    EXPECT_EQ(*vector, (std::vector<float>{0.25F, -1.0F, 0.002F}));

    // One item holding an empty vector is a success, unlike an empty `data` list, which gives "No
    // embedding in response".
    fake.answer_embeddings({Reply(200, OpenAiFake::embeddings_body({{}}))});
    vector = call.run(Json("t"), {fake.url(), "k", "m"});
    ASSERT_TRUE(vector) << vector.error();
    EXPECT_TRUE(vector->empty());
}

TEST(CreateEmbedding, FailuresAndTheirTexts) {
    auto full = Json::parse(OpenAiFake::embeddings_body({{1, 2}}));
    // Removes the key from a fresh copy, so each body lacks exactly one field.
    auto without = [&full](const char* key) {
        auto body = full;
        body.erase(key);
        return common::json::to_string(body);
    };
    // `permanent`: asking again cannot change the answer (a 4xx other than 408 and 429, or a success that is
    // no vector).
    struct Case {
        // The text is compared by its start only, because decoding errors go on with details from
        // the JSON parser. `requests` is 1 in each row: none of these failures is retried.
        Reply reply;
        std::string prefix;
        std::size_t requests;
        bool permanent;
    };
    // The same kind of failure can differ in `permanent` by status: an undecodable body is
    // permanent with 200 or 400 but not with 502. The exhausted quota is not retried within the
    // call, yet as a 429 it does not count as permanent. The numeric code 7 must come out as text,
    // while `true` is refused as a code.
    const Case cases[] = {
        {Reply(200, without("usage")), "failed to deserialize api response: missing field `usage`", 1, true},
        {Reply(200, without("object")), "failed to deserialize api response: missing field `object`", 1,
         true},
        {Reply(200, without("model")), "failed to deserialize api response: missing field `model`", 1, true},
        {Reply(200,
               R"({"object":"list","model":"m","data":[],"usage":{"prompt_tokens":0,"total_tokens":0}})"),
         "No embedding in response", 1, true},
        {Reply(400, R"({"error":{"message":"bad","code":7}})"), "bad (code: 7)", 1, true},
        {Reply(400, R"({"error":{"message":"bad","code":true}})"),
         "failed to deserialize api response: error.code: invalid type: boolean `true`", 1, true},
        {OpenAiFake::error_reply(429, "quota", "insufficient_quota"), "insufficient_quota: quota", 1, false},
        {OpenAiFake::error_reply(404, "no such model", "invalid_request_error", "model", "model_not_found"),
         "invalid_request_error: no such model (param: model) (code: model_not_found)", 1, true},
        {OpenAiFake::error_reply(408, "too slow"), "too slow", 1, false},
        {OpenAiFake::error_reply(500, "down"), "down", 1, false},
        {Reply(502, "<html>bad gateway</html>", "text/html"), "failed to deserialize api response: ", 1,
         false},
    };
    for (const auto& c : cases) {
        OpenAiFake fake;
        fake.answer_embeddings({c.reply});
        Call call;
        auto vector = call.run(Json("t"), {fake.url(), "k", "m"});
        ASSERT_FALSE(vector) << c.reply.body;
        EXPECT_TRUE(vector.error().to_string().starts_with(c.prefix)) << vector.error().to_string();
        EXPECT_EQ(fake.raw_requests().size(), c.requests);
        EXPECT_EQ(vector.error().permanent(), c.permanent) << c.reply.body;
    }
}

// The reply is held back for 30 s and the limit is 300 ms. The 10 s bound leaves room for a slow
// machine and still proves that the call did not wait for the reply.
TEST(CreateEmbedding, AStuckEndpointFailsWithinTheRequestTimeout) {
    OpenAiFake fake;
    fake.answer_embeddings({Reply(200, OpenAiFake::embeddings_body({{1}})).after(30s)});
    // Only the request time-out is changed; the other options keep their defaults.
    CallOptions options;
    options.timeouts.request = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto vector = common::block_on(create_embedding(Json("t"), {fake.url(), "k", "m"}, options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(vector);
    EXPECT_TRUE(vector.error().to_string().starts_with("http error: timed out"))
        << vector.error().to_string();
}

TEST(CreateEmbedding, AnAbandonedCallLeavesOthersAlone) {
    OpenAiFake fake;
    fake.answer_embeddings({Reply(200, OpenAiFake::embeddings_body({{1}})).after(300ms),
                            Reply(200, OpenAiFake::embeddings_body({{2}}))});
    // The caller gives up after 50 ms, while the reply takes 300 ms, so the coroutine is dropped
    // with its request still running on the blocking pool. That job shares ownership of the
    // request, which therefore stays valid.
    auto abandoned =
        common::block_on(common::with_timeout(50ms, create_embedding(Json("a"), {fake.url(), "k", "m"})));
    EXPECT_FALSE(abandoned);
    // The abandoned request runs to its end on its own; a later call is unaffected.
    auto vector = common::block_on(create_embedding(Json("b"), {fake.url(), "k", "m"}));
    ASSERT_TRUE(vector) << vector.error();
    // The value 2 comes from the second queued reply, so the later call did not receive the answer
    // meant for the abandoned one.
    EXPECT_EQ(*vector, std::vector<float>{2});
    // Longer than the 300 ms delay, so the abandoned request has time to end before the count is
    // taken and the fake is destroyed. Two requests in all means that neither call was repeated.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(fake.raw_requests().size(), 2U);
}

}  // namespace
}  // namespace model_hub
