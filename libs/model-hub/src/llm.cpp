/*
 * Picks the endpoint for chat calls and runs one chat completion from loose JSON messages to a
 * typed answer. The messages are decoded first, so bad input ends the call before anything is
 * sent; the decoded list is then written back into a request body with a fixed field order. That
 * body goes through detail::exchange, which does the posting, the rate-limit retries and the
 * decoding. Both kinds of failure are logged here and returned as an LlmError.
 */
#include "model_hub/llm.hpp"

#include <limits>
#include <utility>

#include "common/log.hpp"
#include "exchange.hpp"

namespace model_hub {

namespace {

constexpr std::string_view kTarget = "model_hub::llm";

// Uses the same write_message as the request body, so the log shows the messages in the form they
// are sent in.
std::string describe_messages(const std::vector<ChatMessage>& messages) {
    common::json::OrderedJson list = common::json::OrderedJson::array();
    for (const auto& message : messages) {
        list.push_back(write_message(message));
    }
    return common::json::to_string(list);
}

}  // namespace

LlmEndpoint llm_endpoint_config(const conf::BackendConfig& config, bool use_local) {
    if (!use_local) {
        return {config.llm_endpoint, config.llm_api_key, config.llm_model_name};
    }
    // value_or replaces only an absent value. A local endpoint set to an empty string is kept, and
    // the key is the same for both choices.
    return {config.local_llm_endpoint.value_or(config.llm_endpoint), config.llm_api_key,
            config.local_llm_model_name.value_or(config.llm_model_name)};
}

LlmEndpoint llm_endpoint_config(bool use_local) {
    return llm_endpoint_config(conf::backend_config(), use_local);
}

boost::asio::awaitable<tl::expected<ChatCompletion, LlmError>> generate_llm_response(
    LlmEndpoint endpoint, common::json::Json messages, std::uint64_t max_tokens, float temperature,
    float frequency_penalty, CallOptions options) {
    namespace json = common::json;
    common::log::info(kTarget, "Starting LLM response generation with model '{}' at endpoint '{}'",
                      endpoint.model, endpoint.api_base);
    common::log::debug(kTarget, "OpenAI API configuration set up with base URL: {}", endpoint.api_base);
    std::string api_key = endpoint.api_key;
    // The endpoint parameter lives as long as the coroutine does, through all the retries, so its
    // key is wiped as soon as it has been copied.
    detail::wipe(endpoint.api_key);
    common::log::debug(kTarget, "OpenAI API client created successfully");

    auto decoded = decode_messages(messages);
    if (!decoded) {
        std::string text = "Failed to parse messages: " + decoded.error().to_string() +
                           ". Raw messages: " + json::to_string(messages);
        // The text goes in as an argument, not as the format, because the raw JSON in it contains
        // braces.
        common::log::error(kTarget, "{}", text);
        detail::wipe(api_key);
        co_return tl::unexpected(LlmError{std::move(text), std::nullopt});
    }
    common::log::info(kTarget, "Successfully parsed {} messages for chat completion", decoded->size());
    common::log::debug(kTarget, "Raw messages: {}", json::to_string(messages));
    // Arguments are built before the log call can drop them, so the check saves writing out the
    // list when debug is off.
    if (common::log::enabled(common::log::Level::debug, kTarget)) {
        common::log::debug(kTarget, "Parsed messages: {}", describe_messages(*decoded));
    }
    common::log::debug(kTarget, "temperature: {}", json::format_f32(temperature));
    common::log::debug(kTarget, "max_tokens: {}", max_tokens);
    common::log::debug(kTarget, "frequency_penalty: {}", json::format_f32(frequency_penalty));

    // The wire field is 32 bits wide; a larger limit is sent as the largest one it holds.
    const auto max_tokens_32 = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(max_tokens, std::numeric_limits<std::uint32_t>::max()));
    // OrderedJson keeps the order of insertion, so the order of these assignments is the order on
    // the wire.
    json::OrderedJson request = json::OrderedJson::object();
    request["messages"] = json::OrderedJson::array();
    for (const auto& message : *decoded) {
        request["messages"].push_back(write_message(message));
    }
    request["model"] = endpoint.model;
    // Widened to double, 0.7F would be written as about 0.69999998808; from_f32 makes the body
    // carry 0.7.
    request["frequency_penalty"] = json::from_f32(frequency_penalty);
    request["max_tokens"] = max_tokens_32;
    request["temperature"] = json::from_f32(temperature);
    std::string body = json::to_string(request);
    common::log::debug(kTarget, "Chat completion request built successfully: CreateChatCompletionRequest {}",
                       body);
    common::log::info(kTarget, "Sending chat completion request to OpenAI API");

    auto completion = co_await detail::exchange<ChatCompletion>(
        endpoint.api_base + "/chat/completions", std::move(api_key), std::move(body), std::move(options));
    if (!completion) {
        common::log::error(kTarget, "Error creating chat completion: {}", completion.error().debug());
        // An exchange failure fills the client error and leaves the text empty. A decoding failure
        // above does the reverse, so callers can tell the two apart.
        co_return tl::unexpected(LlmError{{}, std::move(completion.error())});
    }
    common::log::info(kTarget, "Successfully received response from OpenAI API");
    if (common::log::enabled(common::log::Level::debug, kTarget)) {
        common::log::debug(kTarget, "Full response: CreateChatCompletionResponse {}",
                           json::to_string(write_completion(*completion)));
    }
    common::log::info(kTarget, "Chat completion generation completed successfully");
    co_return std::move(*completion);
}

}  // namespace model_hub
