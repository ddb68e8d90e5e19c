// What the chat-completion and embedding clients share: their errors, and how one call talks to its
// endpoint (time-outs, clock, random source of the back-off).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/async/clock.hpp"
#include "common/http_client.hpp"

namespace model_hub {

// The error object of an endpoint's non-2xx answer: {"error": {"message": ..., "type": ..., ...}}.
struct ApiError {
    std::string message;
    std::optional<std::string> type;
    std::optional<std::string> param;
    std::optional<std::string> code;

    // "T: M (param: P) (code: C)", the absent parts left out.
    std::string to_string() const;
    bool operator==(const ApiError&) const = default;
};

// A failed exchange with an endpoint.
struct ClientError {
    enum class Kind {
        Http,            // the request could not be built or sent, or its answer not received
        Api,             // the endpoint answered with an error object
        JsonDecode,      // an answer body did not decode
        InvalidRequest,  // the request record could not be formed
    };
    Kind kind = Kind::Http;
    std::string reason;  // Http, JsonDecode and InvalidRequest
    ApiError api;        // Api
    int status = 0;      // the HTTP status of the answer, 0 when none came

    // Whether asking again cannot change the answer: a 4xx other than 408 and 429, or an answer of success
    // that cannot be read. Time-outs, rate limits, server errors and failed connections may pass.
    bool permanent() const;

    // "http error: ...", the API error's text, "failed to deserialize api response: ...", "invalid args:
    // ...".
    std::string to_string() const;
    // Names the kind and its fields, for log lines.
    std::string debug() const;
};
std::ostream& operator<<(std::ostream& out, const ClientError& error);

// The error of one model operation: a message of the operation itself (bad input), or a failed exchange,
// shown with the exchange's text.
struct OperationError {
    std::string message;
    std::optional<ClientError> client;

    std::string to_string() const { return client ? client->to_string() : message; }
    // Asking again with the same input cannot succeed: the exchange's refusal is permanent, or the input
    // could not be sent, or the answer held no result.
    bool permanent() const { return client ? client->permanent() : true; }
};
std::ostream& operator<<(std::ostream& out, const OperationError& error);

// A stuck endpoint must not hang a rename or a sort forever, so every request has a connect time-out, a stall
// limit and an overall time-out (the whole answer included). A non-streaming answer arrives in one piece
// once the model is done, so the stall limit is also the longest a model may think: minutes, enough for a
// slow CPU model. A time-out is reported as the client's HTTP error.
struct Timeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // The request fails when it has moved less than kStallBytesPerSecond bytes a second for this long: an
    // endpoint that sends nothing, or a byte now and then.
    std::chrono::seconds stall{std::chrono::seconds(180)};
    std::chrono::milliseconds request{std::chrono::seconds(600)};
};
inline constexpr std::uint32_t kStallBytesPerSecond = 16;

// The time-outs of the settings MODEL_CONNECT_TIMEOUT_SECS, MODEL_STALL_TIMEOUT_SECS and
// MODEL_REQUEST_TIMEOUT_SECS (whole seconds, more than 0), read once; an unset or unusable setting keeps the
// default above (and is logged).
const Timeouts& configured_timeouts();
// The same from a lookup of the settings (tests).
Timeouts timeouts_from(const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Ends every model request in flight, and refuses those still to come, with the HTTP error "cancelled":
// the program is shutting down and must not wait for an endpoint.
void cancel_all_requests();

struct CallOptions {
    Timeouts timeouts = configured_timeouts();
    // Measures the rate-limit budget and runs the waits between attempts.
    common::Clock* clock = &common::real_clock();
    // Uniform in [0, 1), for the jitter of the waits; a default source when empty.
    common::http_client::RandomSource random;
    // The caller's own token for this call; the one of cancel_all_requests() when null. A pointer, so that
    // the options stay trivially destructible: GCC 12 destroys a defaulted argument of a co_await twice.
    const common::http_client::CancelToken* cancel = nullptr;
};

}  // namespace model_hub

namespace model_hub {

// The local model servers are the program's own children: a request meant for one of them is sent only
// once the program has seen that server run and answer, so that text never reaches another program that
// listens on the port meanwhile. The gate is asked before each local request; without one every request
// goes (libraries and tools that run no servers of their own).
enum class LocalService { Chat, Embedding };

struct LocalGrant {
    // The length of every vector the local embedding model gives, when known; others are refused.
    std::optional<std::size_t> dimension;
};

using LocalGate = std::function<boost::asio::awaitable<tl::expected<LocalGrant, std::string>>(
    LocalService service, std::string api_base)>;

// Installs the process's gate (an empty one removes it).
void set_local_gate(LocalGate gate);
// What the installed gate says of a request to `api_base`; a grant without a dimension when none is set.
[[nodiscard]] boost::asio::awaitable<tl::expected<LocalGrant, std::string>> pass_local_gate(
    LocalService service, std::string api_base);

}  // namespace model_hub
