// Chat completions at an OpenAI-compatible endpoint: the local model server or the online service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json.hpp"
#include "conf/config.hpp"
#include "model_hub/client.hpp"

namespace model_hub {

struct LlmEndpoint {
    std::string api_base;  // the request path is appended to it as it stands
    std::string api_key;   // sent as a bearer token; may be empty
    std::string model;
};

// The local set (each field falling back to the online one on its own) or the online set of the backend
// configuration; both use `llm_api_key`.
LlmEndpoint llm_endpoint_config(bool use_local);
LlmEndpoint llm_endpoint_config(const conf::BackendConfig& config, bool use_local);

enum class Role { System, User, Assistant, Tool, Function };
// "system", "user", "assistant", "tool", "function".
std::string_view to_string(Role role);
void json_read(common::json::Reader& reader, Role& out);

// A request message. Which fields a role has: system and user: content (required), name; assistant:
// content, refusal, name, tool_calls, function_call (all optional); tool: content and tool_call_id
// (required); function: content (optional text) and name (required). Content is a text or an array of
// content parts, kept as given.
struct ChatMessage {
    Role role = Role::User;
    std::optional<common::json::Json> content;
    std::optional<std::string> name;
    std::optional<std::string> refusal;
    std::optional<common::json::Json> tool_calls;
    std::optional<common::json::Json> function_call;
    std::optional<std::string> tool_call_id;
};

// Reads a JSON array of messages tagged by "role".
[[nodiscard]] tl::expected<std::vector<ChatMessage>, common::json::Error> decode_messages(
    const common::json::Json& messages);
// "role" first, then "content", then the optional fields that are present ("content" is always written for a
// function message, null when it has none).
common::json::OrderedJson write_message(const ChatMessage& message);

enum class FinishReason { Stop, Length, ToolCalls, ContentFilter, FunctionCall };
enum class ServiceTier { Scale, Default };
// The wire names: "stop", "length", "tool_calls", "content_filter", "function_call"; "scale", "default".
std::string_view to_string(FinishReason reason);
std::string_view to_string(ServiceTier tier);
void json_read(common::json::Reader& reader, FinishReason& out);
void json_read(common::json::Reader& reader, ServiceTier& out);

struct TokenUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<common::json::Json> prompt_tokens_details;
    std::optional<common::json::Json> completion_tokens_details;
};

struct ChatCompletionMessage {
    Role role = Role::Assistant;
    std::optional<std::string> content;
    std::optional<std::string> refusal;
    std::optional<common::json::Json> tool_calls;
    std::optional<common::json::Json> function_call;
};

struct ChatCompletionChoice {
    std::uint32_t index = 0;
    ChatCompletionMessage message;
    std::optional<FinishReason> finish_reason;
    std::optional<common::json::Json> logprobs;
};

// The decoded answer of a chat completion; unknown keys are skipped, every required key must be there.
struct ChatCompletion {
    std::string id;
    std::vector<ChatCompletionChoice> choices;
    std::uint32_t created = 0;
    std::string model;
    std::optional<ServiceTier> service_tier;
    std::optional<std::string> system_fingerprint;
    std::string object;
    std::optional<TokenUsage> usage;
};
void json_read(common::json::Reader& reader, TokenUsage& out);
void json_read(common::json::Reader& reader, ChatCompletionMessage& out);
void json_read(common::json::Reader& reader, ChatCompletionChoice& out);
void json_read(common::json::Reader& reader, ChatCompletion& out);
// The answer written out again (its debug form in log lines).
common::json::OrderedJson write_completion(const ChatCompletion& completion);

using LlmError = OperationError;

// One non-streaming chat completion, retried while the endpoint reports rate limiting (HTTP 429 other than
// "insufficient_quota") with jittered exponential waits within 15 minutes. The body holds exactly
// "messages", "model", "frequency_penalty", "max_tokens" (saturated to 32 bits) and "temperature".
// The arguments are taken by value since the call starts only when awaited.
[[nodiscard]] boost::asio::awaitable<tl::expected<ChatCompletion, LlmError>> generate_llm_response(
    LlmEndpoint endpoint, common::json::Json messages, std::uint64_t max_tokens, float temperature,
    float frequency_penalty, CallOptions options = {});

}  // namespace model_hub
