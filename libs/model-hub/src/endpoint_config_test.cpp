/*
 * Checks how llm_endpoint_config and embedding_endpoint_config turn one BackendConfig into a base
 * address, a model and a key. One table drives both: a row gives the local fields of the two
 * clients the same values, so a single expected base and model serve both calls. The log capture
 * is renewed for each row, which ties the expected records to that row.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "model_hub/embedding.hpp"
#include "model_hub/llm.hpp"

namespace model_hub {
namespace {

// Both clients pick their endpoint the same way: the local set only with use_local, its endpoint and model
// each falling back to the remote one on its own, and one key for both sets.
TEST(EndpointConfig, LocalFieldsFallBackEachOnTheirOwn) {
    conf::BackendConfig config;
    config.llm_endpoint = "https://remote/v1";
    config.llm_model_name = "remote-model";
    // The two keys differ, so a client that took the other one's key would fail below.
    config.llm_api_key = "chat-key";
    config.embedding_endpoint = "https://remote/v1";
    config.embedding_model = "remote-model";
    config.infinity_api_key = "embedding-key";
    struct Case {
        std::optional<std::string> local_endpoint;
        std::optional<std::string> local_model;
        bool use_local;
        std::string base;
        std::string model;
    };
    const Case cases[] = {
        {"http://local/v1", "local-model", false, "https://remote/v1", "remote-model"},
        {"http://local/v1", "local-model", true, "http://local/v1", "local-model"},
        {std::nullopt, "local-model", true, "https://remote/v1", "local-model"},
        {"http://local/v1", std::nullopt, true, "http://local/v1", "remote-model"},
        {"", std::nullopt, true, "", "remote-model"},  // set but empty is still set
    };
    for (const auto& c : cases) {
        // The config object is shared by all rows, so the local fields are assigned every time,
        // nullopt included; otherwise a value of the row before would remain.
        config.local_llm_endpoint = config.local_embedding_endpoint = c.local_endpoint;
        config.local_llm_model_name = config.local_embedding_model = c.local_model;
        common::log::Capture capture("trace");

        auto chat = llm_endpoint_config(config, c.use_local);
        EXPECT_EQ(chat.api_base, c.base);
        EXPECT_EQ(chat.model, c.model);
        EXPECT_EQ(chat.api_key, "chat-key");
        // Has to come before the embedding call, which writes into the same capture.
        EXPECT_TRUE(capture.records().empty());

        auto embedding = embedding_endpoint_config(config, c.use_local);
        EXPECT_EQ(embedding.api_base, c.base);
        EXPECT_EQ(embedding.model, c.model);
        EXPECT_EQ(embedding.api_key, "embedding-key");
        if (c.use_local) {
            EXPECT_EQ(capture.records(),
                      (std::vector<common::log::Record>{{common::log::Level::info, "model_hub",
                                                         "embedding api base " + c.base + ", true", ""}}));
        } else {
            EXPECT_TRUE(capture.records().empty());
        }
    }
}

}  // namespace
}  // namespace model_hub
