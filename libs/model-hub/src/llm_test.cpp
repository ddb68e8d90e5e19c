/*
 * Runs generate_llm_response against a local fake of the chat endpoint and checks what goes over
 * the wire, what is logged and which error comes back. Call supplies the options and a clock that
 * records the back-off waits, so retries spanning minutes can be checked without sitting through
 * them. The fake holds the scripted replies and keeps the raw requests, whose number shows whether
 * a call was retried or was sent at all. The tests of the request, stall and cancel limits measure
 * real time instead. The last test covers how timeouts are read from settings.
 */
#include "model_hub/llm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

// The shortest conversation with two roles, kept small so that a whole request body can be
// compared as text.
Json two_messages() {
    return Json::array({{{"role", "system"}, {"content", "S"}}, {{"role", "user"}, {"content", "U"}}});
}

// Runs the coroutine to its end on the calling thread with fixed settings: 64 tokens, temperature
// 0.7 and frequency penalty 0.5. A test that needs other options takes options(), changes them and
// calls generate_llm_response itself.
struct Call : testing::JumpCall {
    tl::expected<ChatCompletion, LlmError> run(const LlmEndpoint& endpoint, Json messages = two_messages()) {
        return common::block_on(
            generate_llm_response(endpoint, std::move(messages), 64, 0.7F, 0.5F, options()));
    }
};

// Counts records of one level by the start of their message, whatever their target. The comparison
// is a bool, so each record adds 0 or 1.
std::size_t count(const common::log::Capture& capture, common::log::Level level, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& record : capture.records()) {
        n += record.level == level && record.message.starts_with(prefix);
    }
    return n;
}

TEST(GenerateLlmResponse, SendsExactBodyAndHeaders) {
    OpenAiFake fake;
    Call call;
    // A base ending in "/" is joined as it stands, and an empty key still sends "Bearer ".
    auto answer = call.run({fake.url() + "/", "", "tiny"});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->choices.size(), 1U);
    EXPECT_EQ(answer->choices[0].message.content, "fake answer");
    EXPECT_EQ(answer->choices[0].finish_reason, FinishReason::Stop);
    ASSERT_TRUE(answer->usage);
    EXPECT_EQ(answer->usage->total_tokens, 15U);

    auto requests = fake.raw_requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& request = requests[0];
    // The double slash comes from the base's own "/" followed by "/chat/completions"; nothing is
    // trimmed when they are joined.
    EXPECT_EQ(request.request_line(), "POST //chat/completions HTTP/1.1");
    // Compared as text rather than as parsed JSON, so the field order and the way numbers are
    // written are checked too: 0.7 must not appear as a widened float.
    EXPECT_EQ(request.body, R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
                            R"("model":"tiny","frequency_penalty":0.5,"max_tokens":64,"temperature":0.7})");
    EXPECT_EQ(request.header("Authorization"), "Bearer ");
    EXPECT_EQ(request.header("OpenAI-Beta"), "assistants=v2");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    for (const auto& line : request.header_lines()) {
        EXPECT_FALSE(line.starts_with("OpenAI-Organization") || line.starts_with("OpenAI-Project")) << line;
    }
}

TEST(GenerateLlmResponse, KeyGoesOnlyIntoTheAuthorizationHeader) {
    OpenAiFake fake;
    // Captures down to trace level, because the debug lines print the base address and the whole
    // request body, where a key put in the wrong place would show up.
    common::log::Capture capture("trace");
    Call call;
    ASSERT_TRUE(call.run({fake.url() + "/v1", "sk-secret-123", "tiny"}));
    auto request = fake.raw_requests().at(0);
    EXPECT_EQ(request.request_line(), "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-secret-123");
    EXPECT_EQ(request.body.find("sk-secret"), std::string::npos);
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find("sk-secret"), std::string::npos) << record.message;
    }
}

// Messages are rebuilt from their decoded form, not passed through. The unknown field "extra" is
// dropped, the assistant's null content is left out, and the function message, which had no
// content, gets an explicit null.
TEST(GenerateLlmResponse, WritesMessagesBackAsDecoded) {
    OpenAiFake fake;
    Call call;
    Json messages = Json::array({
        {{"content", "be brief"}, {"role", "system"}, {"name", "rules"}, {"extra", 1}},
        {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({{{"id", "t1"}}})}},
        {{"role", "tool"}, {"content", "42"}, {"tool_call_id", "t1"}},
        {{"role", "function"}, {"name", "f"}},
    });
    ASSERT_TRUE(call.run({fake.url(), "k", "tiny"}, messages));
    // Parsing into Json sorts the keys by name, so this comparison covers which fields are present
    // and their values, but not their order.
    auto body = Json::parse(fake.raw_requests().at(0).body);
    EXPECT_EQ(common::json::to_string(body["messages"]),
              R"([{"content":"be brief","name":"rules","role":"system"},)"
              R"({"role":"assistant","tool_calls":[{"id":"t1"}]},)"
              R"({"content":"42","role":"tool","tool_call_id":"t1"},)"
              R"({"content":null,"name":"f","role":"function"}])");
    // The wire order is fixed: "role" first, then "content".
    EXPECT_TRUE(fake.raw_requests().at(0).body.starts_with(
        R"({"messages":[{"role":"system","content":"be brief","name":"rules"},)"
        R"({"role":"assistant","tool_calls":[{"id":"t1"}]},)"
        R"({"role":"tool","content":"42","tool_call_id":"t1"},)"
        R"({"role":"function","content":null,"name":"f"}])"));
}

// An empty list is valid input: it decodes to zero messages and the request is still sent.
TEST(GenerateLlmResponse, EmptyMessagesAreSentAsAnEmptyArray) {
    OpenAiFake fake;
    common::log::Capture capture("trace");
    Call call;
    ASSERT_TRUE(call.run({fake.url(), "k", "tiny"}, Json::array()));
    EXPECT_TRUE(fake.raw_requests().at(0).body.starts_with(R"({"messages":[],"model":"tiny")"));
    EXPECT_TRUE(capture.contains(common::log::Level::info, "model_hub::llm",
                                 "Successfully parsed 0 messages for chat completion"));
}

TEST(GenerateLlmResponse, MessagesThatDoNotDecodeSendNothing) {
    OpenAiFake fake;
    // In turn: an object instead of an array, a bare string, an unknown role, no role, a user
    // message without content, a tool message without tool_call_id, and content that is a number.
    const Json cases[] = {
        Json::object({{"role", "user"}, {"content", "x"}}),
        Json("just text"),
        Json::array({{{"role", "moderator"}, {"content", "x"}}}),
        Json::array({{{"content", "x"}}}),
        Json::array({{{"role", "user"}}}),
        Json::array({{{"role", "tool"}, {"content", "x"}}}),
        Json::array({{{"role", "user"}, {"content", 5}}}),
    };
    for (const auto& messages : cases) {
        Call call;
        auto answer = call.run({fake.url(), "k", "tiny"}, messages);
        ASSERT_FALSE(answer) << messages;
        // No client error means that the failure came from decoding the messages, before the
        // exchange began.
        EXPECT_FALSE(answer.error().client);
        const std::string text = answer.error().to_string();
        EXPECT_TRUE(text.starts_with("Failed to parse messages: ")) << text;
        EXPECT_NE(text.find(". Raw messages: " + common::json::to_string(messages)), std::string::npos)
            << text;
    }
    // One fake serves all the cases, so this single check covers every one of them.
    EXPECT_TRUE(fake.raw_requests().empty());
}

TEST(GenerateLlmResponse, RetriesRateLimitingWithJitteredWaits) {
    OpenAiFake fake;
    // The replies are used in order. The first 429 has an error type and the second has none, and
    // both must be retried.
    fake.answer_chat({OpenAiFake::error_reply(429, "slow down", "requests"),
                      OpenAiFake::error_reply(429, "again"),
                      Reply(200, OpenAiFake::completion_body("done"))});
    common::log::Capture capture("trace");
    Call call;
    call.r = 0.0;
    auto answer = call.run({fake.url(), "k", "tiny"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->choices.at(0).message.content, "done");
    EXPECT_EQ(fake.raw_requests().size(), 3U);
    // The bottom of each range: half of the 0.5 s and the 0.75 s intervals.
    ASSERT_EQ(call.clock.waits.size(), 2U);
    EXPECT_EQ(call.clock.waits[0], 250ms);
    EXPECT_EQ(call.clock.waits[1], 375ms);
    EXPECT_EQ(count(capture, common::log::Level::warn, "Rate limited: "), 2U);
    EXPECT_TRUE(capture.contains(common::log::Level::warn, "model_hub::client", "Rate limited: slow down"));
    EXPECT_TRUE(capture.contains(common::log::Level::warn, "model_hub::client", "Rate limited: again"));
}

// The first interval is 500 ms and waits spread half of it either way, from 250 ms to 750 ms. This
// covers the upper end.
TEST(GenerateLlmResponse, WaitsNearTheTopOfTheirRange) {
    OpenAiFake fake;
    fake.answer_chat({OpenAiFake::error_reply(429, "wait"), Reply(200, OpenAiFake::completion_body("ok"))});
    Call call;
    call.r = 0.999999;
    ASSERT_TRUE(call.run({fake.url(), "k", "tiny"}));
    ASSERT_EQ(call.clock.waits.size(), 1U);
    EXPECT_GT(call.clock.waits[0], 749ms);
    EXPECT_LE(call.clock.waits[0], 750ms);
}

// The endpoint answers 429 every time, so only the time budget can end the call. The caller then
// gets the API error itself, not a separate error about the budget.
TEST(GenerateLlmResponse, GivesUpWhenTheRateLimitBudgetIsSpent) {
    OpenAiFake fake;
    fake.answer_chat({OpenAiFake::error_reply(429, "busy", "tokens", std::nullopt, "rate_limit_exceeded")});
    Call call;
    call.r = 0.5;
    auto answer = call.run({fake.url(), "k", "tiny"});
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().client);
    EXPECT_EQ(answer.error().client->kind, ClientError::Kind::Api);
    EXPECT_EQ(answer.error().to_string(), "tokens: busy (code: rate_limit_exceeded)");
    common::Clock::duration total{};
    for (auto wait : call.clock.waits) {
        total += wait;
    }
    // The call stops before a wait that would pass 900 s. If each wait equals its interval, the
    // twelve growing ones from 0.5 s add up to about 128.7 s, and twelve more at the 60 s cap give
    // about 848.7 s; another 60 s would be too much.
    EXPECT_LE(total, 900s);
    EXPECT_GT(total, 840s);
    // Each wait is followed by one more request, and the answer to the last request ends the call
    // without a wait.
    EXPECT_EQ(fake.raw_requests().size(), call.clock.waits.size() + 1);
}

TEST(GenerateLlmResponse, FailsAtOnceWithoutRetry) {
    struct Case {
        Reply reply;
        ClientError::Kind kind;
        std::string text;
    };
    // A 429 of type insufficient_quota is not retried, unlike the other 429 answers, and neither
    // is a 503. An error answer that cannot be read becomes a JsonDecode error even though its
    // status already says it failed. In the last case, column 34 is where the number 4.5 ends in
    // the body.
    const Case cases[] = {
        {OpenAiFake::error_reply(429, "You exceeded your current quota", "insufficient_quota"),
         ClientError::Kind::Api, "insufficient_quota: You exceeded your current quota"},
        {OpenAiFake::error_reply(503, "overloaded", "server_error", "model", "busy"), ClientError::Kind::Api,
         "server_error: overloaded (param: model) (code: busy)"},
        {OpenAiFake::error_reply(400, "bad"), ClientError::Kind::Api, "bad"},
        {Reply(500, "Internal Server Error", "text/plain"), ClientError::Kind::JsonDecode,
         "failed to deserialize api response: expected value at line 1 column 1"},
        // llama-server's answers carry the code as a number.
        {Reply(500, R"({"error":{"code":500,"message":"Failed to parse messages","type":"server_error"}})"),
         ClientError::Kind::Api, "server_error: Failed to parse messages (code: 500)"},
        {Reply(400, R"({"error":{"message":"m","code":-1}})"), ClientError::Kind::Api, "m (code: -1)"},
        {Reply(400, R"({"error":{"message":"m","code":4.5}})"), ClientError::Kind::JsonDecode,
         "failed to deserialize api response: error.code: invalid type: number `4.5`, expected a string or "
         "an integer at line 1 column 34"},
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps the request count below to that case alone.
        OpenAiFake fake;
        fake.answer_chat({c.reply});
        common::log::Capture capture("trace");
        Call call;
        auto answer = call.run({fake.url(), "k", "tiny"});
        ASSERT_FALSE(answer);
        ASSERT_TRUE(answer.error().client);
        EXPECT_EQ(answer.error().client->kind, c.kind);
        EXPECT_EQ(answer.error().to_string(), c.text);
        EXPECT_EQ(fake.raw_requests().size(), 1U);
        EXPECT_TRUE(call.clock.waits.empty());
        EXPECT_EQ(count(capture, common::log::Level::error, "Error creating chat completion: "), 1U);
        // An unreadable body is logged in full by the exchange under its own target, in addition
        // to the error line counted above.
        if (c.kind == ClientError::Kind::JsonDecode) {
            EXPECT_TRUE(capture.contains(common::log::Level::error, "model_hub::client",
                                         "failed deserialization of: " + c.reply.body));
        }
    }
}

TEST(GenerateLlmResponse, AnswersThatDoNotDecode) {
    auto completion = Json::parse(OpenAiFake::completion_body("x"));
    struct Case {
        Json body;
        std::string reason;
    };
    // Each case is a copy of a valid answer with one thing changed, so the reason found in the
    // error can only come from that change.
    auto without_object = completion;
    without_object.erase("object");
    auto bad_finish = completion;
    bad_finish["choices"][0]["finish_reason"] = "tired";
    auto bad_role = completion;
    bad_role["choices"][0]["message"]["role"] = "robot";
    auto no_id = completion;
    no_id.erase("id");
    const Case cases[] = {
        {without_object, "missing field `object`"},
        {bad_finish, "unknown variant `tired`"},
        {bad_role, "unknown variant `robot`"},
        {no_id, "missing field `id`"},
    };
    for (const auto& c : cases) {
        OpenAiFake fake;
        fake.answer_chat({Reply(200, common::json::to_string(c.body))});
        Call call;
        auto answer = call.run({fake.url(), "k", "tiny"});
        ASSERT_FALSE(answer);
        ASSERT_TRUE(answer.error().client);
        EXPECT_EQ(answer.error().client->kind, ClientError::Kind::JsonDecode);
        EXPECT_TRUE(answer.error().to_string().starts_with("failed to deserialize api response: "));
        EXPECT_NE(answer.error().to_string().find(c.reason), std::string::npos) << answer.error().to_string();
    }
}

// An answer may have no choices and no usage. The value of "object" is not checked, as "x" passes,
// though the field itself must be present.
TEST(GenerateLlmResponse, SparseAnswersDecode) {
    OpenAiFake fake;
    fake.answer_chat({Reply(200, R"({"id":"a","choices":[],"created":1,"model":"m","object":"x"})")});
    Call call;
    auto answer = call.run({fake.url(), "k", "tiny"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->choices.empty());
    EXPECT_FALSE(answer->usage);
}

TEST(GenerateLlmResponse, TransportFailuresAreHttpErrorsWithoutRetry) {
    OpenAiFake fake;
    // The fake drops its first connection without a reply, which is what the last base in the list
    // runs into.
    fake.close_without_answer(1);
    std::string refused;
    {
        // The server exists only to obtain an address; once the block ends nothing listens there,
        // so a connection is refused.
        test_support::LoopbackServer gone;
        refused = gone.url();
    }
    // The empty base gives the address "/chat/completions" and the second one has no scheme, so
    // both fail before reaching a server.
    const std::string bases[] = {"", "localhost/v1", refused, fake.url()};
    for (const auto& base : bases) {
        Call call;
        auto answer = call.run({base, "k", "tiny"});
        ASSERT_FALSE(answer) << base;
        ASSERT_TRUE(answer.error().client);
        EXPECT_EQ(answer.error().client->kind, ClientError::Kind::Http);
        EXPECT_TRUE(answer.error().to_string().starts_with("http error: ")) << answer.error().to_string();
        EXPECT_TRUE(call.clock.waits.empty());
    }
    // Only the last base leads to the fake. A single request shows that a dropped connection is
    // not tried again.
    EXPECT_EQ(fake.raw_requests().size(), 1U);
}

TEST(GenerateLlmResponse, AStuckEndpointFailsWithinTheRequestTimeout) {
    OpenAiFake fake;
    fake.answer_chat({Reply(200, OpenAiFake::completion_body("late")).after(30s)});
    Call call;
    auto options = call.options();
    // The reply would come after 30 s, so an end within 10 s can only be due to this limit.
    options.timeouts.request = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto answer = common::block_on(
        generate_llm_response({fake.url(), "k", "tiny"}, two_messages(), 64, 0.7F, 0.5F, options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().client);
    EXPECT_EQ(answer.error().client->kind, ClientError::Kind::Http);
    EXPECT_NE(answer.error().to_string().find("timed out"), std::string::npos) << answer.error().to_string();
}

// The overall limit stays far off: only the stall limit can end these calls in time.
TEST(GenerateLlmResponse, AnEndpointThatSendsNothingOrAByteASecondFailsWithinTheStallLimit) {
    const std::string body = OpenAiFake::completion_body("late");
    // One string for each byte of the body, so that the fake can send them as separate chunks a
    // second apart.
    std::vector<std::string> bytes;
    for (char c : body) {
        bytes.emplace_back(1, c);
    }
    const std::pair<std::string, Reply> peers[] = {
        {"silent", Reply(200, body).after(60s)},
        {"byte a second", Reply(200, body).in_chunks(bytes, 1s)},
    };
    for (const auto& [name, reply] : peers) {
        OpenAiFake fake;
        fake.answer_chat({reply});
        Call call;
        auto options = call.options();
        // One byte a second is below the floor of 16 bytes a second, so a trickle counts as a
        // stall just as silence does, and both peers give the same error.
        options.timeouts.stall = 2s;
        const auto start = std::chrono::steady_clock::now();
        auto answer = common::block_on(
            generate_llm_response({fake.url(), "k", "tiny"}, two_messages(), 64, 0.7F, 0.5F, options));
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the call was given the full stall window and did not fail
        // early for another reason.
        EXPECT_GE(took, 2s) << name;
        EXPECT_LT(took, 4s) << name;
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error().to_string(),
                  "http error: timed out: stalled: less than 16 bytes a second for 2s")
            << name;
    }
}

TEST(GenerateLlmResponse, ACancelledCallEndsAtOnceWithoutWaitingForTheEndpoint) {
    OpenAiFake fake;
    fake.answer_chat({Reply(200, OpenAiFake::completion_body("late")).after(60s)});
    Call call;
    auto options = call.options();
    const common::http_client::CancelToken cancel;
    // The options hold a pointer to the token, so the token has to outlive every call made with
    // them.
    options.cancel = &cancel;
    // The thread takes its own copy of the token, and cancelling that copy reaches the call, so
    // copies share one state. It waits until the request has arrived, so that the cancellation
    // meets a call in progress; after 10 s it cancels anyway, so the test cannot hang.
    std::thread canceller([&fake, cancel] {
        (void)fake.wait_for_raw_requests(1, 10s);
        cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto answer = common::block_on(
        generate_llm_response({fake.url(), "k", "tiny"}, two_messages(), 64, 0.7F, 0.5F, options));
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "http error: cancelled: request cancelled");
    // A call that starts after the cancellation sends nothing.
    auto late = common::block_on(
        generate_llm_response({fake.url(), "k", "tiny"}, two_messages(), 64, 0.7F, 0.5F, options));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "http error: cancelled: request cancelled");
    // Still one request in total, the one sent by the first call.
    EXPECT_EQ(fake.raw_requests().size(), 1U);
}

// The limit here is 4294967301. Cutting it to 32 bits would send 5, a tiny limit in place of a
// huge one, so the largest value, 4294967295, is expected.
TEST(GenerateLlmResponse, OutputLimitBeyondThirtyTwoBitsIsSaturated) {
    OpenAiFake fake;
    Call call;
    ASSERT_TRUE(common::block_on(generate_llm_response({fake.url(), "k", "tiny"}, two_messages(),
                                                       (1ULL << 32) + 5, 1.0F, 0.0F, call.options())));
    EXPECT_NE(fake.raw_requests().at(0).body.find(R"("frequency_penalty":0.0,"max_tokens":4294967295,)"
                                                  R"("temperature":1.0})"),
              std::string::npos)
        << fake.raw_requests().at(0).body;
}

TEST(Timeouts, SettingsOverrideTheDefaults) {
    auto lookup = [](std::map<std::string, std::string> values) {
        // The map is captured by copy because the parameter is gone by the time the returned
        // function is called. A missing name gives nullopt, as an unset setting would.
        return [values](const std::string& name) -> std::optional<std::string> {
            auto found = values.find(name);
            return found == values.end() ? std::nullopt : std::optional(found->second);
        };
    };
    auto defaults = timeouts_from(lookup({}));
    EXPECT_EQ(defaults.connect, 30s);
    EXPECT_EQ(defaults.stall, 180s);
    EXPECT_EQ(defaults.request, 600s);
    // A leading plus sign is accepted, so "+90" reads as 90 seconds.
    auto set = timeouts_from(lookup({{"MODEL_CONNECT_TIMEOUT_SECS", "5"},
                                     {"MODEL_STALL_TIMEOUT_SECS", "7"},
                                     {"MODEL_REQUEST_TIMEOUT_SECS", "+90"}}));
    EXPECT_EQ(set.connect, 5s);
    EXPECT_EQ(set.stall, 7s);
    EXPECT_EQ(set.request, 90s);
    // Zero, a negative number and a number with a unit are all refused, and each falls back to its
    // own default instead of failing or switching the limit off.
    auto bad = timeouts_from(lookup({{"MODEL_CONNECT_TIMEOUT_SECS", "0"},
                                     {"MODEL_STALL_TIMEOUT_SECS", "-3"},
                                     {"MODEL_REQUEST_TIMEOUT_SECS", "1m"}}));
    EXPECT_EQ(bad.connect, 30s);
    EXPECT_EQ(bad.stall, 180s);
    EXPECT_EQ(bad.request, 600s);
}

}  // namespace
}  // namespace model_hub
