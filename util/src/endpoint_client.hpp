// What the telemetry and trace clients share: the base URL from the environment and one JSON client per
// process that carries the endpoint's token.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "platform.hpp"

namespace util::detail {

// The variable's value verbatim when it is set and valid UTF-8 (even when empty), else `built_in`.
std::string url_prefix_from_env(const char* variable, std::string_view built_in);

// Built on first use; absent when the token is unset or cannot be sent as a header value.
class TokenClient {
  public:
    TokenClient(std::optional<std::string> token, std::chrono::milliseconds timeout)
        : token_(std::move(token)), timeout_(timeout) {}
    common::http_client::Client* get();
    // Why get() has no client: "<VARIABLE> is not set" or "<VARIABLE> is not a valid header value".
    std::string unusable_reason(std::string_view variable) const;

  private:
    std::optional<std::string> token_;
    std::chrono::milliseconds timeout_;
    std::once_flag built_;
    std::unique_ptr<common::http_client::Client> client_;
};

// A client's settings with the token client built from them.
template <class Config>
struct Endpoint {
    explicit Endpoint(Config settings) : config(std::move(settings)), http(config.token, config.timeout) {}
    Config config;
    TokenClient http;
};

// The settings record with its base URL and token read from the environment; the rest keeps its defaults.
template <class Config>
Config config_from_env(const char* url_variable, std::string_view built_in_url, const char* token_variable) {
    Config config;
    config.url_prefix = url_prefix_from_env(url_variable, built_in_url);
    config.token = env_value(token_variable);
    return config;
}

}  // namespace util::detail
