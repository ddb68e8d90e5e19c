// The HTTP exchange both clients run: one JSON POST with a bearer key, retried while the endpoint reports
// rate limiting, and the strict reading of answer bodies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model_hub/client.hpp"

namespace model_hub::detail {

// Log target of the exchange's own lines (rate limiting, unreadable answers).
inline constexpr std::string_view kClientTarget = "model_hub::client";

// Exponential back-off: first interval 500 ms, growth 1.5, randomisation 0.5, largest interval 60 s, and a
// budget of 900 s counted from the start of the exchange.
class Backoff {
  public:
    static constexpr std::chrono::nanoseconds kFirstInterval = std::chrono::milliseconds(500);
    static constexpr double kMultiplier = 1.5;
    static constexpr double kRandomization = 0.5;
    static constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::seconds(60);
    static constexpr std::chrono::nanoseconds kMaxElapsed = std::chrono::seconds(900);

    // The wait before the next attempt, with `r` uniform in [0, 1): between c - c/2 and c + c/2 for the
    // current interval c; nothing once the budget is spent or the wait would end past it.
    std::optional<std::chrono::nanoseconds> next(std::chrono::nanoseconds elapsed, double r);
    std::chrono::nanoseconds current_interval() const { return current_; }

  private:
    std::chrono::nanoseconds current_ = kFirstInterval;
};

// Overwrites the bytes before the memory is given back, so that keys do not linger in freed memory.
void wipe(std::string& secret);

// POSTs `body` to `url` with "Authorization: Bearer <api_key>", "OpenAI-Beta: assistants=v2" and
// "Content-Type: application/json", on a client of its own, and gives the body of the 2xx answer. The key
// is wiped from this exchange's copies when it ends.
boost::asio::awaitable<tl::expected<std::string, ClientError>> post_json(std::string url, std::string api_key,
                                                                         std::string body,
                                                                         CallOptions options);

// Logs the unreadable answer and gives the JsonDecode error.
ClientError undecodable(std::string_view body, const common::json::Error& error);

// Reads a whole answer body as T.
template <class T>
tl::expected<T, ClientError> decode_answer(std::string_view body) {
    auto value = common::json::from_str<T>(body);
    if (!value) {
        return tl::unexpected(undecodable(body, value.error()));
    }
    return std::move(*value);
}

// post_json, then the 2xx body read as T.
template <class T>
boost::asio::awaitable<tl::expected<T, ClientError>> exchange(std::string url, std::string api_key,
                                                              std::string body, CallOptions options) {
    auto answer = co_await post_json(std::move(url), std::move(api_key), std::move(body), std::move(options));
    if (!answer) {
        co_return tl::unexpected(std::move(answer.error()));
    }
    co_return decode_answer<T>(*answer);
}

}  // namespace model_hub::detail
