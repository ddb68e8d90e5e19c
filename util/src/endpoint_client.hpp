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

namespace util::detail {

// The variable's value verbatim when it is set and valid UTF-8 (even when empty), else `built_in`.
std::string url_prefix_from_env(const char* variable, std::string_view built_in);

// Built on first use; absent when the token is unset or cannot be sent as a header value.
class TokenClient {
  public:
    TokenClient(std::optional<std::string> token, std::chrono::milliseconds timeout)
        : token_(std::move(token)), timeout_(timeout) {}
    common::http_client::Client* get();

  private:
    std::optional<std::string> token_;
    std::chrono::milliseconds timeout_;
    std::once_flag built_;
    std::unique_ptr<common::http_client::Client> client_;
};

}  // namespace util::detail
