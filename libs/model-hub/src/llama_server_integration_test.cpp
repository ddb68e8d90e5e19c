// The clients against a real llama-server with the tiny generated models, and against a peer that never
// answers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/http_client.hpp"
#include "common/process.hpp"
#include "model_hub/cache.hpp"
#include "model_hub/embedding.hpp"
#include "model_hub/llm.hpp"
#include "test_support/openai_fake.hpp"

namespace model_hub {
namespace {

using namespace std::chrono_literals;
using common::json::Json;

int free_port() {
    test_support::SilentPeer probe;
    return probe.port();
}

// llama-server on a free port with few threads, ready once /health answers 200.
class LlamaServer {
  public:
    LlamaServer(const std::string& model, bool embeddings) {
        const auto log = std::filesystem::path(::testing::TempDir()) / ("llama-server-" + model + ".log");
        for (int tries = 0; tries < 3 && !ready_; ++tries) {
            port_ = free_port();
            common::process::Command command(TESSARY_LLAMA_SERVER);
            command.args({"-m", std::string(TESSARY_TINY_MODELS_DIR) + "/" + model, "--host", "127.0.0.1",
                          "--port", std::to_string(port_)});
            if (embeddings) {
                command.arg("--embeddings");
            }
            command.env("LLAMA_ARG_THREADS", "2")
                .set_stdin(common::process::Stdio::null())
                .set_stdout(common::process::Stdio::file(log, false))
                .set_stderr(common::process::Stdio::file(log))
                .kill_on_drop();
            auto child = common::process::spawn(command);
            if (!child) {
                log_ = common::process::to_string(child.error());
                return;
            }
            child_.emplace(std::move(*child));
            ready_ = wait_until_healthy();
            if (!ready_) {
                std::ifstream in(log);
                std::stringstream text;
                text << in.rdbuf();
                log_ = text.str();
                child_->kill();
                child_->wait();
                child_.reset();
            }
        }
    }

    ~LlamaServer() {
        if (child_) {
            child_->kill(SIGTERM);
            if (auto ended = child_->wait_for(5s); !ended || !*ended) {
                child_->kill();
                child_->wait();
            }
        }
    }

    bool ready() const { return ready_; }
    const std::string& log() const { return log_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  private:
    bool wait_until_healthy() {
        common::http_client::Client client;
        common::http_client::Request health;
        health.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
        health.total_timeout = 1s;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && child_->is_alive()) {
            if (auto answer = client.perform(health); answer && answer->status == 200) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    int port_ = 0;
    bool ready_ = false;
    std::string log_;
    std::optional<common::process::Child> child_;
};

TEST(LlamaServer, ChatCompletionDecodesStrictly) {
    LlamaServer server("chat.gguf", false);
    ASSERT_TRUE(server.ready()) << server.log();
    Json messages = Json::array({{{"role", "system"}, {"content", "You name files."}},
                                 {{"role", "user"}, {"content", "Invoice from ACME, March 2024."}}});
    auto answer =
        common::block_on(generate_llm_response({server.base(), "", "chat"}, messages, 8, 0.7F, 0.0F));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->object, "chat.completion");
    ASSERT_EQ(answer->choices.size(), 1U);
    EXPECT_EQ(answer->choices[0].message.role, Role::Assistant);
    EXPECT_TRUE(answer->choices[0].message.content);
    EXPECT_TRUE(answer->choices[0].finish_reason);
    ASSERT_TRUE(answer->usage);
    EXPECT_GT(answer->usage->prompt_tokens, 0U);
    EXPECT_LE(answer->usage->completion_tokens, 8U);
}

TEST(LlamaServer, EmbeddingHasTheModelsDimension) {
    LlamaServer server("embedding.gguf", true);
    ASSERT_TRUE(server.ready()) << server.log();
    const EmbeddingEndpoint endpoint{server.base(), "", "embedding"};
    auto vector = common::block_on(create_embedding(Json("quarterly report on sales"), endpoint));
    ASSERT_TRUE(vector) << vector.error();
    EXPECT_EQ(vector->size(), 64U);

    EmbeddingCache cache;
    auto cached =
        common::block_on(compute_text_embedding(cache, endpoint, "quarterly report on sales", true));
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(*cached, *vector);
    EXPECT_EQ(common::block_on(cache.size()), 1U);
}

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

    start = std::chrono::steady_clock::now();
    auto vector = common::block_on(create_embedding(Json("hi"), {base, "k", "embedding"}, options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(vector);
    EXPECT_TRUE(vector.error().to_string().starts_with("http error: timed out")) << vector.error();
}

}  // namespace
}  // namespace model_hub
