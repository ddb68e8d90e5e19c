/*
 * Connects the file routes to the model hub: a chat call, an embedding source backed by the shared
 * embedding cache, and access to the configuration. The callbacks of one FileModels share a single
 * Source through shared ownership, so it lives as long as any of them does. The chat call asks for
 * the configuration on each query, while the embedding settings are taken once, on first use, and
 * then stay fixed. Errors of the hub are passed on as plain text.
 */
#include "server/file_models.hpp"

#include <memory>
#include <mutex>

#include "model_hub/cache.hpp"
#include "model_hub/embedding.hpp"
#include "model_hub/llm.hpp"

namespace server {

namespace {

// The configuration and the route's embedding settings, built once from it on first use.
struct Source {
    std::function<const conf::BackendConfig&()> config;
    std::once_flag once;
    model_hub::EmbeddingEndpoint endpoint;

    const model_hub::EmbeddingEndpoint& embedding_endpoint() {
        // Concurrent first callers wait here until one of them has filled the endpoint, so the
        // reference returned below is never to a half-written value. If reading the configuration
        // throws, the next call tries again.
        std::call_once(once, [this] {
            const conf::BackendConfig& c = config();
            endpoint =
                model_hub::EmbeddingEndpoint{c.embedding_endpoint, c.infinity_api_key, c.embedding_model};
        });
        return endpoint;
    }
};

ChatCall chat_at(std::function<const conf::BackendConfig&()> config, bool use_local) {
    // The coroutine reads config and use_local from this closure, so the ChatCall must stay alive
    // until the awaitable it returned has finished.
    return [config = std::move(config),
            use_local](ChatQuery query) -> boost::asio::awaitable<tl::expected<std::string, std::string>> {
        model_hub::LlmEndpoint endpoint = model_hub::llm_endpoint_config(config(), use_local);
        if (use_local) {
            auto grant =
                co_await model_hub::pass_local_gate(model_hub::LocalService::Chat, endpoint.api_base);
            // A refused gate ends the call before any request is sent to the model. The gate needs
            // the endpoint's address, so it has to come before the endpoint is moved away below.
            if (!grant) {
                co_return tl::unexpected(std::move(grant.error()));
            }
        }
        auto completion = co_await model_hub::generate_llm_response(
            std::move(endpoint), std::move(query.messages), query.max_tokens, query.temperature,
            query.frequency_penalty);
        if (!completion) {
            co_return tl::unexpected(completion.error().to_string());
        }
        co_return answer_text(*completion);
    };
}

FileModels models_of(std::shared_ptr<Source> source) {
    FileModels models;
    // The explicit reference return type matters: without it the lambda would return a copy of the
    // configuration, and the reference handed on by the function wrapper would dangle. The false
    // selects the non-local endpoint, so the local gate is skipped.
    models.chat = chat_at([source]() -> const conf::BackendConfig& { return source->config(); }, false);
    models.embeddings.lookup = [source](std::string text) {
        // The key is made from the endpoint settings and the text, in the same way for lookup and
        // store; if the two differed, stored vectors would not be found again.
        return model_hub::embedding_cache().get(
            model_hub::CacheKey::of(source->embedding_endpoint(), std::move(text)));
    };
    models.embeddings.store = [source](std::string text, std::vector<float> vector) {
        return model_hub::embedding_cache().insert(
            model_hub::CacheKey::of(source->embedding_endpoint(), std::move(text)), std::move(vector));
    };
    models.embeddings.embed =
        [source](std::string text) -> boost::asio::awaitable<tl::expected<std::vector<float>, std::string>> {
        auto vector = co_await model_hub::create_embedding(common::json::Json(std::move(text)),
                                                           source->embedding_endpoint());
        if (!vector) {
            co_return tl::unexpected(vector.error().to_string());
        }
        co_return std::move(*vector);
    };
    models.config = [source]() -> const conf::BackendConfig& { return source->config(); };
    return models;
}

}  // namespace

std::string answer_text(const model_hub::ChatCompletion& completion) {
    std::vector<std::optional<std::string>> contents;
    for (const auto& choice : completion.choices) {
        // Choices without content are kept as empty optionals in their original order; the
        // overload taking the list decides what becomes the answer.
        contents.push_back(choice.message.content);
    }
    return answer_text(contents);
}

ChatCall model_hub_chat(bool use_local) {
    return chat_at([]() -> const conf::BackendConfig& { return conf::backend_config(); }, use_local);
}

FileModels model_hub_file_models() {
    auto source = std::make_shared<Source>();
    source->config = []() -> const conf::BackendConfig& { return conf::backend_config(); };
    return models_of(std::move(source));
}

FileModels model_hub_file_models(conf::BackendConfig config) {
    auto source = std::make_shared<Source>();
    // The configuration sits behind a shared pointer, so copies of the function refer to the same
    // object and the returned reference stays valid while one of them exists.
    source->config = [config = std::make_shared<const conf::BackendConfig>(
                          std::move(config))]() -> const conf::BackendConfig& { return *config; };
    return models_of(std::move(source));
}

}  // namespace server
