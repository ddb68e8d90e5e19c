// The HTTP exchange both clients run: one JSON POST with a bearer key, retried while the endpoint reports
// rate limiting, and the strict reading of answer bodies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/backoff.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model_hub/client.hpp"

namespace model_hub::detail {

// Log target of the exchange's own lines (rate limiting, unreadable answers).
inline constexpr std::string_view kClientTarget = "model_hub::client";

// The rate-limit back-off: first interval 500 ms, growth 1.5, waits spread half an interval either side,
// largest interval 60 s, and a budget of 900 s counted from the start of the exchange.
inline constexpr common::BackoffPolicy kRateLimitBackoff{.first = std::chrono::milliseconds(500),
                                                         .multiplier = 1.5,
                                                         .cap = std::chrono::seconds(60),
                                                         .jitter = common::Jitter::Spread,
                                                         .spread = 0.5,
                                                         .max_retries = std::nullopt,
                                                         .max_elapsed = std::chrono::seconds(900)};

class Backoff : public common::Backoff {
  public:
    Backoff() : common::Backoff(kRateLimitBackoff) {}
};

// Overwrites the bytes before the memory is given back, so that keys do not linger in freed memory.
void wipe(std::string& secret);

// POSTs `body` to `url` with "Authorization: Bearer <api_key>", "OpenAI-Beta: assistants=v2" and
// "Content-Type: application/json", on a client of its own, and gives the body of the 2xx answer. The key
// is wiped from this exchange's copies when it ends.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::string, ClientError>> post_json(std::string url,
                                                                                       std::string api_key,
                                                                                       std::string body,
                                                                                       CallOptions options);

// The status an unreadable answer of success is reported with: post_json gives only the body of a 2xx.
inline constexpr int kSuccessStatus = 200;

// Logs the unreadable answer and gives the JsonDecode error.
ClientError undecodable(std::string_view body, const common::json::Error& error);

// Reads a whole answer body as T.
template <class T>
[[nodiscard]] tl::expected<T, ClientError> decode_answer(std::string_view body) {
    auto value = common::json::from_str<T>(body);
    if (!value) {
        return tl::unexpected(undecodable(body, value.error()));
    }
    return std::move(*value);
}

// post_json, then the 2xx body read as T.
template <class T>
[[nodiscard]] boost::asio::awaitable<tl::expected<T, ClientError>> exchange(std::string url,
                                                                            std::string api_key,
                                                                            std::string body,
                                                                            CallOptions options) {
    auto answer = co_await post_json(std::move(url), std::move(api_key), std::move(body), std::move(options));
    if (!answer) {
        co_return tl::unexpected(std::move(answer.error()));
    }
    auto decoded = decode_answer<T>(*answer);
    if (!decoded) {
        decoded.error().status = kSuccessStatus;
    }
    co_return decoded;
}

}  // namespace model_hub::detail
