// Embedding vectors from an OpenAI-compatible embeddings endpoint.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json.hpp"
#include "conf/config.hpp"
#include "model_hub/client.hpp"

namespace model_hub {

struct EmbeddingEndpoint {
    std::string api_base;  // requests go to this base followed by "/embeddings"
    std::string api_key;
    std::string model;
};

// The remote set, or with `use_local` the local set (endpoint and model each falling back to the remote one
// on its own); both use `infinity_api_key`.
EmbeddingEndpoint embedding_endpoint_config(bool use_local);
EmbeddingEndpoint embedding_endpoint_config(const conf::BackendConfig& config, bool use_local);

using EmbeddingError = OperationError;

// The vector of the first item of the endpoint's answer, of whatever length it has. `input` is a string, an
// array of strings, an array of token numbers or an array of arrays of token numbers, sent as given.
// Retried only while the endpoint reports rate limiting, as the chat client does.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<float>, EmbeddingError>> create_embedding(
    common::json::Json input, EmbeddingEndpoint endpoint, CallOptions options = {});

}  // namespace model_hub
