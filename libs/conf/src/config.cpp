/*
 * Turns environment variables into a BackendConfig and renders such a record as text with its two
 * API keys masked. from_env() fetches each variable through read_env(), converts the non-text ones
 * with a parse function and stores the result in a builder slot; build() then copies the slots
 * into the record and refuses if one was never set. Failures travel as ConfigError values inside
 * tl::expected, and both stages keep only the first one. The lookup is a parameter, so the same
 * path runs over the process environment or over a plain map.
 */
#include <charconv>
#include <cmath>
#include <common/json.hpp>
#include <common/text.hpp>
#include <conf/config.hpp>
#include <cstdlib>
#include <limits>

namespace conf {

// Any value other than Local prints as "Server". The two words are the exact spellings
// parse_server_mode() accepts, so a printed mode reads back as itself.
std::string_view to_string(ServerMode mode) {
    return mode == ServerMode::Local ? "Local" : "Server";
}

std::ostream& operator<<(std::ostream& os, ServerMode mode) {
    return os << to_string(mode);
}

// What `text` holds depends on the kind: a variable name, the rejected mode or a field name gets a
// sentence built around it, while the two parse kinds already carry a finished message and return
// it unchanged.
std::string ConfigError::to_string() const {
    switch (kind) {
        case Kind::EnvNotFound:
            return "Environment variable " + text + " not found";
        case Kind::InvalidServerMode:
            return "Invalid server mode: " + text;
        case Kind::UninitializedField:
            return "Field not initialized: " + text;
        case Kind::ParseInt:
        case Kind::ParseFloat:
            break;
    }
    return text;
}

std::ostream& operator<<(std::ostream& os, const ConfigError& error) {
    return os << error.to_string();
}

namespace {

std::optional<std::string> process_lookup(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    // Copied at once, because a later setenv() or unsetenv() may invalidate the buffer getenv()
    // points to. A variable set to nothing gives an empty string here, not nullopt.
    return std::string(value);
}

// The shared unsigned parser, its text as this module's integer error.
template <class U>
[[nodiscard]] tl::expected<U, ConfigError> as_config_error(tl::expected<U, std::string> parsed) {
    // Overflow and malformed digits share the kind ParseInt; only the message tells them apart.
    if (!parsed)
        return tl::unexpected(ConfigError{ConfigError::Kind::ParseInt, std::move(parsed.error())});
    return *parsed;
}

// Whether `text` is a decimal float: digits with an optional fraction (at least one digit in all) and
// an optional exponent with at least one digit.
bool decimal_float(std::string_view text) {
    std::size_t i = 0;
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone
    // fails.
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        // Taken after the optional sign, so "1e" and "1e+" are both rejected for having no
        // exponent digits.
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == start)
            return false;
    }
    // Anything left over rejects the text: "0,7" stops at the comma with i = 1 of 3, and "0x10"
    // stops at the x.
    return i == text.size();
}

}  // namespace

tl::expected<std::uint16_t, ConfigError> parse_u16(std::string_view text) {
    return as_config_error(common::text::parse_u16(text));
}

tl::expected<std::uint64_t, ConfigError> parse_u64(std::string_view text) {
    return as_config_error(common::text::parse_u64(text));
}

// Strips one sign, recognises the words for infinity and NaN in any letter case, checks everything
// else against decimal_float() and only then converts. The sign goes back on at the end, so it
// applies to the words and to zero as well.
tl::expected<float, ConfigError> parse_f32(std::string_view text) {
    if (text.empty())
        return tl::unexpected(
            ConfigError{ConfigError::Kind::ParseFloat, "cannot parse float from empty string"});
    const bool negative = text.front() == '-';
    std::string_view body = text;
    // front() is valid because empty text has already returned. The sign must go because
    // std::from_chars accepts no leading '+'. Only one is removed, so "+-5" leaves "-5", which
    // decimal_float() rejects; a lone "+" leaves an empty body and is rejected too.
    if (body.front() == '+' || body.front() == '-')
        body.remove_prefix(1);
    float value = 0;
    if (common::text::ascii_iequals(body, "inf") || common::text::ascii_iequals(body, "infinity")) {
        value = std::numeric_limits<float>::infinity();
    } else if (common::text::ascii_iequals(body, "nan")) {
        value = std::numeric_limits<float>::quiet_NaN();
    } else if (decimal_float(body)) {
        // The end pointer can be ignored: decimal_float() has already matched the whole body, so
        // no trailing text can remain.
        const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        (void)ptr;
        // On this error from_chars leaves `value` untouched at 0, so without this branch "1e50"
        // would come back as zero.
        if (ec == std::errc::result_out_of_range) {
            // Beyond the float range: the magnitude decides between infinity and zero.
            double wide = 0;
            // Parsing again as double separates the two cases: "1e50" gives a value above 1 and
            // becomes infinity, "1e-50" one below 1 and becomes zero. When even double is out of
            // range, the exponent's sign is read from the text, so "1e400" becomes infinity and
            // "1e-400" zero.
            const auto [p2, ec2] = std::from_chars(body.data(), body.data() + body.size(), wide);
            (void)p2;
            const bool large = ec2 == std::errc{} ? std::fabs(wide) > 1.0
                                                  : body.find("e-") == std::string_view::npos &&
                                                        body.find("E-") == std::string_view::npos;
            value = large ? std::numeric_limits<float>::infinity() : 0.0F;
        }
    } else {
        return tl::unexpected(ConfigError{ConfigError::Kind::ParseFloat, "invalid float literal"});
    }
    return negative ? -value : value;
}

// The match is exact and case-sensitive: "local" is an error, and the rejected text is kept for
// the message.
tl::expected<ServerMode, ConfigError> parse_server_mode(std::string_view text) {
    if (text == "Local")
        return ServerMode::Local;
    if (text == "Server")
        return ServerMode::Server;
    return tl::unexpected(ConfigError{ConfigError::Kind::InvalidServerMode, std::string(text)});
}

// A value that is not valid UTF-8 is reported just like a missing variable, so the strings
// returned from here are valid UTF-8. An empty value counts as found.
tl::expected<std::string, ConfigError> read_env(const std::string& name,
                                                const BackendConfig::Lookup& lookup) {
    auto value = lookup(name);
    if (!value || !common::text::is_valid_utf8(*value))
        return tl::unexpected(ConfigError{ConfigError::Kind::EnvNotFound, name});
    return std::move(*value);
}

tl::expected<std::string, ConfigError> read_env(const std::string& name) {
    return read_env(name, process_lookup);
}

tl::expected<BackendConfig, ConfigError> BackendConfig::from_env() {
    return from_env(process_lookup);
}

// Fills a builder through three kinds of reader that share `error`, then hands over to build().
// Once `error` is set, the remaining readers return without calling the lookup.
tl::expected<BackendConfig, ConfigError> BackendConfig::from_env(const Lookup& lookup) {
    BackendConfigBuilder b;
    std::optional<ConfigError> error;
    // Each reader stops at the first error; the reading order decides which error is reported.
    auto text = [&](const char* name, std::optional<std::string>& slot) {
        if (error)
            return;
        auto value = read_env(name, lookup);
        if (value) {
            slot = std::move(*value);
        } else {
            error = value.error();
        }
    };
    // Never sets `error`: a missing or undecodable variable is recorded as absent.
    auto optional_text = [&](const char* name, std::optional<std::optional<std::string>>& slot) {
        if (error)
            return;
        auto value = read_env(name, lookup);
        // The slot is a nested optional: the outer level says the variable was read, the inner one
        // whether it had a value. The conditional yields an optional string, so the outer level is
        // engaged even for nullopt; assigning std::nullopt straight to the slot would empty it,
        // and build() would report the field as uninitialized.
        slot = value ? std::optional<std::string>(std::move(*value)) : std::nullopt;
    };
    // Required like text(), with a conversion added: PORT set to "65536" is found, but fails in
    // parse_u16, and that parse error is what gets reported. The slot type must accept what the
    // given parser returns.
    auto number = [&](const char* name, auto& slot, auto parse) {
        if (error)
            return;
        auto value = read_env(name, lookup);
        if (!value) {
            error = value.error();
            return;
        }
        auto parsed = parse(*value);
        if (parsed) {
            slot = *parsed;
        } else {
            error = parsed.error();
        }
    };
    // Moving a line in this list changes which error a caller sees when several variables are
    // wrong. With both PORT and LLM_ENDPOINT missing, PORT is named because it is read first.
    number("PORT", b.port, parse_u16);
    text("LLM_ENDPOINT", b.llm_endpoint);
    optional_text("HOST", b.host);
    optional_text("BASE_URI", b.base_uri);
    text("LLM_MODEL_NAME", b.llm_model_name);
    text("INFINITY_API_KEY", b.infinity_api_key);
    number("LLM_OUTPUT_MAX_TOKEN", b.llm_output_max_token, parse_u64);
    number("FREQUENCY_PENALTY", b.frequency_penalty, parse_f32);
    number("TEMPERATURE", b.temperature, parse_f32);
    number("LLM_PROMPT_MAX_TOKEN", b.llm_prompt_max_token, parse_u64);
    text("LLM_API_KEY", b.llm_api_key);
    text("RERANKER_ENDPOINT", b.reranker_endpoint);
    text("RERANKER_MODEL", b.reranker_model);
    text("EMBEDDING_ENDPOINT", b.embedding_endpoint);
    text("EMBEDDING_MODEL", b.embedding_model);
    number("RERANKER_THRESHOLD", b.reranker_threshold, parse_f32);
    number("MAX_UPLOAD_SIZE_MB", b.max_upload_size_mb, parse_u64);
    number("MAX_RERANKER_TOKENS", b.max_reranker_tokens, parse_u64);
    number("MAX_FILE_NAME_LENGTH", b.max_file_name_length, parse_u64);
    number("EMBEDDING_THRESHOLD", b.embedding_threshold, parse_f32);
    optional_text("TESSARY_BACKEND_SOCKET_PATH", b.unix_socket_path);
    optional_text("QUENDA_URL", b.quenda_lite_url);
    number("SERVER_MODE", b.server_mode, parse_server_mode);
    // The remaining reads are all optional, so SERVER_MODE is the last variable that can fail.
    optional_text("TOOL_BASE_DIR", b.lexmora_tool_path);
    optional_text("PROFILE_CACHE_PATH", b.profile_cache_path);
    optional_text("LOCAL_LLM_ENDPOINT", b.local_llm_endpoint);
    optional_text("LOCAL_LLM_MODEL_NAME", b.local_llm_model_name);
    optional_text("LOCAL_EMBEDDING_ENDPOINT", b.local_embedding_endpoint);
    optional_text("LOCAL_EMBEDDING_MODEL", b.local_embedding_model);
    // Must come before build(), which would otherwise report the skipped slots as "Field not
    // initialized" and hide the real cause.
    if (error)
        return tl::unexpected(*error);
    // Every slot build() asks for has been filled by now. A new field needs both a reader above
    // and a take() line in build().
    return b.build();
}

// Copies from the slots and leaves the builder unchanged, so a caller can fill in a missing slot
// and call it again.
tl::expected<BackendConfig, ConfigError> BackendConfigBuilder::build() const {
    BackendConfig c;
    std::optional<ConfigError> error;
    // Tests only the outer level of a slot. For nested optionals *slot is the inner optional, so a
    // field explicitly set to absent is accepted and copied as absent.
    auto take = [&error](const char* name, const auto& slot, auto& field) {
        if (error)
            return;
        if (slot) {
            field = *slot;
        } else {
            error = ConfigError{ConfigError::Kind::UninitializedField, name};
        }
    };
    // This order decides which empty slot is named and differs from the reading order in
    // from_env(). describe() prints the fields in the same sequence.
    take("port", port, c.port);
    take("llm_endpoint", llm_endpoint, c.llm_endpoint);
    take("local_llm_endpoint", local_llm_endpoint, c.local_llm_endpoint);
    take("reranker_endpoint", reranker_endpoint, c.reranker_endpoint);
    take("reranker_model", reranker_model, c.reranker_model);
    take("reranker_threshold", reranker_threshold, c.reranker_threshold);
    take("embedding_endpoint", embedding_endpoint, c.embedding_endpoint);
    take("local_embedding_endpoint", local_embedding_endpoint, c.local_embedding_endpoint);
    take("embedding_model", embedding_model, c.embedding_model);
    take("local_embedding_model", local_embedding_model, c.local_embedding_model);
    take("host", host, c.host);
    take("base_uri", base_uri, c.base_uri);
    take("llm_model_name", llm_model_name, c.llm_model_name);
    take("local_llm_model_name", local_llm_model_name, c.local_llm_model_name);
    take("infinity_api_key", infinity_api_key, c.infinity_api_key);
    take("llm_output_max_token", llm_output_max_token, c.llm_output_max_token);
    take("frequency_penalty", frequency_penalty, c.frequency_penalty);
    take("temperature", temperature, c.temperature);
    take("llm_prompt_max_token", llm_prompt_max_token, c.llm_prompt_max_token);
    take("llm_api_key", llm_api_key, c.llm_api_key);
    take("max_upload_size_mb", max_upload_size_mb, c.max_upload_size_mb);
    take("max_reranker_tokens", max_reranker_tokens, c.max_reranker_tokens);
    take("max_file_name_length", max_file_name_length, c.max_file_name_length);
    take("embedding_threshold", embedding_threshold, c.embedding_threshold);
    take("unix_socket_path", unix_socket_path, c.unix_socket_path);
    take("quenda_lite_url", quenda_lite_url, c.quenda_lite_url);
    take("server_mode", server_mode, c.server_mode);
    take("lexmora_tool_path", lexmora_tool_path, c.lexmora_tool_path);
    take("profile_cache_path", profile_cache_path, c.profile_cache_path);
    if (error)
        return tl::unexpected(*error);
    return c;
}

// Adds and removes no slashes. A missing base counts as "/", so "/file" becomes "//file", while an
// empty base leaves "/file" as it is.
std::string base_uri_join(const BackendConfig& config, std::string_view path) {
    return config.base_uri.value_or("/") + std::string(path);
}

std::string describe(const BackendConfig& c) {
    // A fixed mask, so the output reveals neither a key's length nor whether it is empty.
    constexpr std::string_view kMask = "********";
    std::string out = "BackendConfig {";
    bool first = true;
    auto put = [&](std::string_view name, const std::string& value) {
        // The first field follows the brace after a space and later ones after a comma, giving
        // "BackendConfig { port: 8080, llm_endpoint: ...".
        out += first ? " " : ", ";
        first = false;
        out += name;
        out += ": ";
        out += value;
    };
    auto text = [](const std::string& value) { return common::json::quote(value); };
    auto optional = [&text](const std::optional<std::string>& value) {
        // Keeps a variable that is set but empty, Some(""), distinct from one that is absent,
        // None.
        return value ? "Some(" + text(*value) + ")" : std::string("None");
    };
    // Handles NaN and the infinities itself, since parse_f32() lets them into the record; only
    // finite values reach the JSON formatter.
    auto real = [](float value) {
        if (std::isnan(value))
            return std::string("NaN");
        if (std::isinf(value))
            return std::string(value > 0 ? "inf" : "-inf");
        return common::json::format_f32(value);
    };
    put("port", std::to_string(c.port));
    put("llm_endpoint", text(c.llm_endpoint));
    put("local_llm_endpoint", optional(c.local_llm_endpoint));
    put("reranker_endpoint", text(c.reranker_endpoint));
    put("reranker_model", text(c.reranker_model));
    put("reranker_threshold", real(c.reranker_threshold));
    put("embedding_endpoint", text(c.embedding_endpoint));
    put("local_embedding_endpoint", optional(c.local_embedding_endpoint));
    put("embedding_model", text(c.embedding_model));
    put("local_embedding_model", optional(c.local_embedding_model));
    put("host", optional(c.host));
    put("base_uri", optional(c.base_uri));
    put("llm_model_name", text(c.llm_model_name));
    put("local_llm_model_name", optional(c.local_llm_model_name));
    // The stored value is never passed to put() here or for llm_api_key below. A new secret field
    // needs the same treatment, because text() would print it in full.
    put("infinity_api_key", std::string(kMask));
    put("llm_output_max_token", std::to_string(c.llm_output_max_token));
    put("frequency_penalty", real(c.frequency_penalty));
    put("temperature", real(c.temperature));
    put("llm_prompt_max_token", std::to_string(c.llm_prompt_max_token));
    put("llm_api_key", std::string(kMask));
    put("max_upload_size_mb", std::to_string(c.max_upload_size_mb));
    put("max_reranker_tokens", std::to_string(c.max_reranker_tokens));
    put("max_file_name_length", std::to_string(c.max_file_name_length));
    put("embedding_threshold", real(c.embedding_threshold));
    put("unix_socket_path", optional(c.unix_socket_path));
    put("quenda_lite_url", optional(c.quenda_lite_url));
    put("server_mode", std::string(to_string(c.server_mode)));
    put("lexmora_tool_path", optional(c.lexmora_tool_path));
    put("profile_cache_path", optional(c.profile_cache_path));
    return out + " }";
}

}  // namespace conf
