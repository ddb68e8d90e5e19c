/*
 * Reads endpoint settings from the environment and builds an HTTP client lazily from the token. A
 * missing or unusable token leaves the client null, and the caller then asks for the reason to
 * report.
 */
#include "endpoint_client.hpp"

#include "common/text.hpp"
#include "platform.hpp"

namespace util::detail {

std::string url_prefix_from_env(const char* variable, std::string_view built_in) {
    if (auto prefix = env_value(variable); prefix && common::text::is_valid_utf8(*prefix)) {
        return *prefix;
    }
    return std::string(built_in);
}

common::http_client::Client* TokenClient::get() {
    // Concurrent first callers wait here until the client is built. A refused token is not tried
    // again, so later calls return null too.
    std::call_once(built_, [this] {
        if (token_ && common::text::is_valid_utf8(*token_) &&
            common::http_client::is_valid_header_value(*token_)) {
            client_ = std::make_unique<common::http_client::Client>(common::http_client::ClientOptions{
                .default_headers = {{"authorization", *token_}, {"content-type", "application/json"}},
                .connect_timeout = timeout_,
                .total_timeout = timeout_,
            });
        }
    });
    return client_.get();
}

std::string TokenClient::unusable_reason(std::string_view variable) const {
    return std::string(variable) + (token_ ? " is not a valid header value" : " is not set");
}

}  // namespace util::detail
