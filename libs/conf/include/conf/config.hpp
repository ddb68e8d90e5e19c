// Backend configuration: one read-only record built from environment variables on first access.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace conf {

enum class ServerMode { Server, Local };

std::string_view to_string(ServerMode mode);
std::ostream& operator<<(std::ostream& os, ServerMode mode);

struct ConfigError {
    enum class Kind {
        EnvNotFound,         // a required variable unset or not valid UTF-8; `text` is its name
        ParseInt,            // `text` is the number parser's message
        ParseFloat,          // `text` is the number parser's message
        InvalidServerMode,   // `text` is the value given
        UninitializedField,  // `text` is the field's name
    };
    Kind kind;
    std::string text;

    std::string to_string() const;
    bool operator==(const ConfigError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ConfigError& error);

// Fields in declaration order; the comment names the variable each is read from.
struct BackendConfig {
    std::uint16_t port = 0;                               // PORT
    std::string llm_endpoint;                             // LLM_ENDPOINT
    std::optional<std::string> local_llm_endpoint;        // LOCAL_LLM_ENDPOINT
    std::string reranker_endpoint;                        // RERANKER_ENDPOINT
    std::string reranker_model;                           // RERANKER_MODEL
    float reranker_threshold = 0;                         // RERANKER_THRESHOLD
    std::string embedding_endpoint;                       // EMBEDDING_ENDPOINT
    std::optional<std::string> local_embedding_endpoint;  // LOCAL_EMBEDDING_ENDPOINT
    std::string embedding_model;                          // EMBEDDING_MODEL
    std::optional<std::string> local_embedding_model;     // LOCAL_EMBEDDING_MODEL
    std::optional<std::string> host;                      // HOST
    std::optional<std::string> base_uri;                  // BASE_URI
    std::string llm_model_name;                           // LLM_MODEL_NAME
    std::optional<std::string> local_llm_model_name;      // LOCAL_LLM_MODEL_NAME
    std::string infinity_api_key;                         // INFINITY_API_KEY (secret)
    std::uint64_t llm_output_max_token = 0;               // LLM_OUTPUT_MAX_TOKEN
    float frequency_penalty = 0;                          // FREQUENCY_PENALTY
    float temperature = 0;                                // TEMPERATURE
    std::uint64_t llm_prompt_max_token = 0;               // LLM_PROMPT_MAX_TOKEN
    std::string llm_api_key;                              // LLM_API_KEY (secret)
    std::uint64_t max_upload_size_mb = 0;                 // MAX_UPLOAD_SIZE_MB
    std::uint64_t max_reranker_tokens = 0;                // MAX_RERANKER_TOKENS
    std::uint64_t max_file_name_length = 0;               // MAX_FILE_NAME_LENGTH
    float embedding_threshold = 0;                        // EMBEDDING_THRESHOLD
    std::optional<std::string> unix_socket_path;          // TESSARY_BACKEND_SOCKET_PATH
    std::optional<std::string> quenda_lite_url;           // QUENDA_URL
    ServerMode server_mode = ServerMode::Server;          // SERVER_MODE
    std::optional<std::string> lexmora_tool_path;         // TOOL_BASE_DIR
    std::optional<std::string> profile_cache_path;        // PROFILE_CACHE_PATH

    // Looks a variable up: its value, or nothing when it is unset.
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    // Reads the 29 variables from the process environment.
    [[nodiscard]] static tl::expected<BackendConfig, ConfigError> from_env();
    // The same from another source (tests, tools).
    [[nodiscard]] static tl::expected<BackendConfig, ConfigError> from_env(const Lookup& lookup);
};

// One slot per field, all empty at first; an optional field's slot can be unset or set to absent.
struct BackendConfigBuilder {
    std::optional<std::uint16_t> port;
    std::optional<std::string> llm_endpoint;
    std::optional<std::optional<std::string>> local_llm_endpoint;
    std::optional<std::string> reranker_endpoint;
    std::optional<std::string> reranker_model;
    std::optional<float> reranker_threshold;
    std::optional<std::string> embedding_endpoint;
    std::optional<std::optional<std::string>> local_embedding_endpoint;
    std::optional<std::string> embedding_model;
    std::optional<std::optional<std::string>> local_embedding_model;
    std::optional<std::optional<std::string>> host;
    std::optional<std::optional<std::string>> base_uri;
    std::optional<std::string> llm_model_name;
    std::optional<std::optional<std::string>> local_llm_model_name;
    std::optional<std::string> infinity_api_key;
    std::optional<std::uint64_t> llm_output_max_token;
    std::optional<float> frequency_penalty;
    std::optional<float> temperature;
    std::optional<std::uint64_t> llm_prompt_max_token;
    std::optional<std::string> llm_api_key;
    std::optional<std::uint64_t> max_upload_size_mb;
    std::optional<std::uint64_t> max_reranker_tokens;
    std::optional<std::uint64_t> max_file_name_length;
    std::optional<float> embedding_threshold;
    std::optional<std::optional<std::string>> unix_socket_path;
    std::optional<std::optional<std::string>> quenda_lite_url;
    std::optional<ServerMode> server_mode;
    std::optional<std::optional<std::string>> lexmora_tool_path;
    std::optional<std::optional<std::string>> profile_cache_path;

    // Copies every slot; the first empty slot in declaration order is an UninitializedField error.
    [[nodiscard]] tl::expected<BackendConfig, ConfigError> build() const;
};

// The variable's value, or EnvNotFound when it is unset or not valid UTF-8.
[[nodiscard]] tl::expected<std::string, ConfigError> read_env(const std::string& name);
[[nodiscard]] tl::expected<std::string, ConfigError> read_env(const std::string& name,
                                                              const BackendConfig::Lookup& lookup);

// "Local" and "Server" exactly; anything else is InvalidServerMode.
[[nodiscard]] tl::expected<ServerMode, ConfigError> parse_server_mode(std::string_view text);

// Strict number texts: digits with at most one leading "+" (unsigned), or a decimal float with
// optional sign, fraction and exponent, or inf/infinity/nan in any case. No white space.
[[nodiscard]] tl::expected<std::uint16_t, ConfigError> parse_u16(std::string_view text);
[[nodiscard]] tl::expected<std::uint64_t, ConfigError> parse_u64(std::string_view text);
[[nodiscard]] tl::expected<float, ConfigError> parse_f32(std::string_view text);

// base_uri (or "/" when absent) followed by the path, without any separator logic.
std::string base_uri_join(const BackendConfig& config, std::string_view path);

// One line showing every field by name in declaration order, with both access keys masked.
std::string describe(const BackendConfig& config);

// Installs console logging at the level of the verbosity count (see verbosity_for) unless a logger is
// already installed: local time, level, thread, source location and message, no colour, no target.
void init_backend_logging(std::uint8_t verbose);

// The process-wide configuration, built on first access (thread-safe; later calls return the same
// record): loads ".env" from the working directory or its nearest parent without overriding set
// variables, reads the command line, installs console logging when none is installed, builds the record
// and logs "config: " with describe(). A failed build ends the program with the error text.
const BackendConfig& backend_config();

}  // namespace conf
