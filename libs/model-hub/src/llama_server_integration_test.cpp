// The clients against a real llama-server with the tiny generated models, and against a peer that never
// answers.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/http_client.hpp"
#include "model_hub/cache.hpp"
#include "model_hub/embedding.hpp"
#include "model_hub/llm.hpp"
#include "test_support/llama_server.hpp"
#include "test_support/openai_fake.hpp"

namespace model_hub {
namespace {

using namespace std::chrono_literals;
using common::json::Json;

using test_support::LlamaServer;

// Text from random weights has no meaning, so the checks stay on the shape of the answer: its
// object name, one choice, the role, and the presence of content, finish reason and usage.
TEST(LlamaServer, ChatCompletionDecodesStrictly) {
    LlamaServer server("chat.gguf");
    // Stops the test with the server's own account of the failure, so that a server that did not
    // start is not taken for a client error.
    ASSERT_TRUE(server.ready()) << server.failure();
    Json messages = Json::array({{{"role", "system"}, {"content", "You name files."}},
                                 {{"role", "user"}, {"content", "Invoice from ACME, March 2024."}}});
    // Greedy sampling: the random-weight model's answer is then the same on every run, so the server's own
    // parsing of it cannot fail now and then.
    auto answer =
        common::block_on(generate_llm_response({server.base(), "", "chat"}, messages, 8, 0.0F, 0.0F));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->object, "chat.completion");
    ASSERT_EQ(answer->choices.size(), 1U);
    EXPECT_EQ(answer->choices[0].message.role, Role::Assistant);
    EXPECT_TRUE(answer->choices[0].message.content);
    EXPECT_TRUE(answer->choices[0].finish_reason);
    ASSERT_TRUE(answer->usage);
    EXPECT_GT(answer->usage->prompt_tokens, 0U);
    // Eight is the max_tokens passed above. The prompt count is only required to be above zero, as
    // it depends on how the model splits the text.
    EXPECT_LE(answer->usage->completion_tokens, 8U);
}

TEST(LlamaServer, EmbeddingHasTheModelsDimension) {
    LlamaServer server("embedding.gguf", true);
    ASSERT_TRUE(server.ready()) << server.failure();
    const EmbeddingEndpoint endpoint{server.base(), "", "embedding"};
    auto vector = common::block_on(create_embedding(Json("quarterly report on sales"), endpoint));
    ASSERT_TRUE(vector) << vector.error();
    EXPECT_EQ(vector->size(), 64U);

    // The cache starts empty, so this first lookup of the text has to ask the server as well. It
    // must give the same vector as the direct call and leave exactly one entry behind.
    EmbeddingCache cache;
    auto cached =
        common::block_on(compute_text_embedding(cache, endpoint, "quarterly report on sales", true));
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(*cached, *vector);
    EXPECT_EQ(common::block_on(cache.size()), 1U);
}

// The peer gives no answer, so the request limit of 500 ms is what has to end each call. The 5 s
// bound leaves room for a slow machine and still shows that the limit took effect.
TEST(StuckPeer, BothClientsFailWithinTheRequestTimeout) {
    test_support::SilentPeer silent;
    const std::string base = silent.url() + "/v1";
    CallOptions options;
    options.timeouts.request = 500ms;

    auto start = std::chrono::steady_clock::now();
    auto chat = common::block_on(generate_llm_response(
        {base, "k", "chat"}, Json::array({{{"role", "user"}, {"content", "hi"}}}), 8, 0.7F, 0.0F, options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(chat);
    EXPECT_TRUE(chat.error().to_string().starts_with("http error: timed out")) << chat.error();

    // The clock is restarted so that the embedding call is measured without the time the chat call
    // took.
    start = std::chrono::steady_clock::now();
    auto vector = common::block_on(create_embedding(Json("hi"), {base, "k", "embedding"}, options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(vector);
    EXPECT_TRUE(vector.error().to_string().starts_with("http error: timed out")) << vector.error();
}

}  // namespace
}  // namespace model_hub
