/*
 * Turns a JSON input into one embedding vector by posting it to an endpoint's /embeddings path.
 * create_embedding first checks the input against the four accepted shapes, so a bad one costs no
 * request, then hands the body to detail::exchange and returns the vector of the first item in the
 * answer. An error carries either a text made here or the ClientError from the exchange.
 * embedding_endpoint_config chooses the address, key and model that the caller passes in.
 */
#include "model_hub/embedding.hpp"

#include <cstdint>
#include <utility>

#include "common/log.hpp"
#include "exchange.hpp"

namespace model_hub {

namespace {

using common::json::field;
using common::json::Json;

constexpr std::string_view kTarget = "model_hub::embedding";

struct EmbeddingItem {
    std::uint32_t index = 0;
    std::string object;
    std::vector<float> embedding;
};

struct EmbeddingUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t total_tokens = 0;
};

// Only the first vector in `data` is returned, but the other fields are still required: an answer
// without `usage`, `object` or `model` fails to decode.
struct EmbeddingAnswer {
    std::string object;
    std::string model;
    std::vector<EmbeddingItem> data;
    EmbeddingUsage usage;
};

void json_read(common::json::Reader& r, EmbeddingItem& out) {
    r.read_struct("Embedding", out, field("index", &EmbeddingItem::index),
                  field("object", &EmbeddingItem::object), field("embedding", &EmbeddingItem::embedding));
}

void json_read(common::json::Reader& r, EmbeddingUsage& out) {
    r.read_struct("EmbeddingUsage", out, field("prompt_tokens", &EmbeddingUsage::prompt_tokens),
                  field("total_tokens", &EmbeddingUsage::total_tokens));
}

void json_read(common::json::Reader& r, EmbeddingAnswer& out) {
    r.read_struct("CreateEmbeddingResponse", out, field("object", &EmbeddingAnswer::object),
                  field("model", &EmbeddingAnswer::model), field("data", &EmbeddingAnswer::data),
                  field("usage", &EmbeddingAnswer::usage));
}

// Accepts whole numbers from 0 to 4294967295; -1, 1.5 and 4294967296 are refused. Unsigned values
// are tested on their own because one above the int64 range would not survive being read as int64.
bool is_token(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= UINT32_MAX;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
           value.get<std::int64_t>() <= UINT32_MAX;
}

// True for an empty array, which input_shape relies on.
template <class Predicate>
bool all_of(const Json& array, Predicate&& predicate) {
    for (const auto& element : array) {
        if (!predicate(element)) {
            return false;
        }
    }
    return true;
}

// The first of the input shapes the value fits, in the order string, array of strings, array of tokens,
// array of token arrays.
std::optional<std::string_view> input_shape(const Json& input) {
    if (input.is_string()) {
        return "String";
    }
    if (!input.is_array()) {
        return std::nullopt;
    }
    // An empty array lands here, as no element contradicts the test, so [] is accepted and
    // reported as "StringArray".
    if (all_of(input, [](const Json& e) { return e.is_string(); })) {
        return "StringArray";
    }
    if (all_of(input, is_token)) {
        return "IntegerArray";
    }
    // Mixed arrays such as ["a", 1] have failed the earlier tests and fail this one too. [[1], [2,
    // 3]] passes, and so does [[]].
    if (all_of(input, [](const Json& e) { return e.is_array() && all_of(e, is_token); })) {
        return "ArrayOfIntegerArray";
    }
    return std::nullopt;
}

// Writes out every float of every item, so the text can be very long; the caller builds it only
// when debug logging is on.
std::string describe_answer(const EmbeddingAnswer& answer) {
    std::string out = "CreateEmbeddingResponse { object: " + common::json::quote(answer.object) +
                      ", model: " + common::json::quote(answer.model) + ", data: [";
    for (std::size_t i = 0; i < answer.data.size(); ++i) {
        const auto& item = answer.data[i];
        // The std::string in the middle is needed: two character pointers cannot be joined with +.
        out += (i ? ", " : "") + std::string("Embedding { index: ") + std::to_string(item.index) +
               ", object: " + common::json::quote(item.object) + ", embedding: [";
        for (std::size_t j = 0; j < item.embedding.size(); ++j) {
            out += (j ? ", " : "") + common::json::format_f32(item.embedding[j]);
        }
        out += "] }";
    }
    return out + "], usage: EmbeddingUsage { prompt_tokens: " + std::to_string(answer.usage.prompt_tokens) +
           ", total_tokens: " + std::to_string(answer.usage.total_tokens) + " } }";
}

}  // namespace

// The local address and model fall back separately. With only a local address configured, the
// local service is asked for the ordinary embedding model. The API key is the same in both cases.
EmbeddingEndpoint embedding_endpoint_config(const conf::BackendConfig& config, bool use_local) {
    if (!use_local) {
        return {config.embedding_endpoint, config.infinity_api_key, config.embedding_model};
    }
    EmbeddingEndpoint endpoint{config.local_embedding_endpoint.value_or(config.embedding_endpoint),
                               config.infinity_api_key,
                               config.local_embedding_model.value_or(config.embedding_model)};
    common::log::info("model_hub", "embedding api base {}, {}", endpoint.api_base, use_local);
    return endpoint;
}

EmbeddingEndpoint embedding_endpoint_config(bool use_local) {
    return embedding_endpoint_config(conf::backend_config(), use_local);
}

// The shape found here decides only whether to go on and what the debug line says; the input
// itself is sent exactly as given.
boost::asio::awaitable<tl::expected<std::vector<float>, EmbeddingError>> create_embedding(
    Json input, EmbeddingEndpoint endpoint, CallOptions options) {
    common::log::info(kTarget, "Starting embedding generation");
    std::string api_key = endpoint.api_key;
    // From here `api_key` is the one copy this function has to look after: it is wiped on the
    // early return or moved into the exchange.
    detail::wipe(endpoint.api_key);
    common::log::info(kTarget, "OpenAI client created");

    const auto shape = input_shape(input);
    if (!shape) {
        detail::wipe(api_key);
        std::string text =
            "Failed to parse input: data did not match any variant of untagged enum EmbeddingInput";
        common::log::error(kTarget, "{}", text);
        co_return tl::unexpected(EmbeddingError{std::move(text), std::nullopt});
    }
    common::log::info(kTarget, "Successfully parsed input");

    // The ordered type keeps insertion order, so `model` precedes `input` in the body; a test
    // compares the body byte for byte.
    common::json::OrderedJson request = common::json::OrderedJson::object();
    request["model"] = endpoint.model;
    request["input"] = input;
    std::string body = common::json::to_string(request);
    common::log::info(kTarget, "Embedding request built successfully");
    common::log::debug(kTarget,
                       "Request: CreateEmbeddingRequest {{ model: {}, input: {}({}), encoding_format: None, "
                       "user: None, dimensions: None }}",
                       common::json::quote(endpoint.model), *shape, common::json::to_string(input));

    // The path is appended as is, so a base ending in "/" produces "//embeddings".
    auto decoded = co_await detail::exchange<EmbeddingAnswer>(
        endpoint.api_base + "/embeddings", std::move(api_key), std::move(body), std::move(options));
    if (!decoded) {
        common::log::error(kTarget, "Error creating embedding: {}", decoded.error().debug());
        // The text stays empty because the ClientError describes the failure, including whether it
        // is permanent.
        co_return tl::unexpected(EmbeddingError{{}, std::move(decoded.error())});
    }
    common::log::info(kTarget, "Embedding created successfully");
    // The check spares the cost of describe_answer when nobody would see its result.
    if (common::log::enabled(common::log::Level::debug, kTarget)) {
        common::log::debug(kTarget, "Response: {}", describe_answer(*decoded));
    }
    // A well-formed answer may still hold no items. This must come before front(), which is
    // undefined on an empty vector.
    if (decoded->data.empty()) {
        common::log::error(kTarget, "Failed to extract embedding: {}", "No embedding in response");
        co_return tl::unexpected(EmbeddingError{"No embedding in response", std::nullopt});
    }
    common::log::info(kTarget, "Embedding generation completed successfully");
    // First by position, whatever its `index` says. A present but empty vector is returned as a
    // success.
    co_return std::move(decoded->data.front().embedding);
}

}  // namespace model_hub
