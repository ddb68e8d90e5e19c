// The backend's answer envelope: every handler outcome becomes {"success","data","message","error"}.
//
// Handlers return an ApiResult<T>: success (data and a fixed success text) or a RespError (a status and
// an error whose display text becomes "message"). `answer` turns it into a Reply (status, headers and
// body bytes) in the direct form, keys in declaration order:
//
//     {"success":true,"data":null,"message":"Success monitor all directories","error":null}
//     {"success":false,"data":null,"message":"Not a directory","error":{"code":500,"message":"Internal Server
//     Error"}}
//
// Data types are written through nlohmann's to_json into common::json::OrderedJson, so a record fixes
// its own key order; `Empty` is the data of routes without data and is written as null.
#pragma once

#include <common/http.hpp>
#include <common/http_envelope.hpp>
#include <common/json.hpp>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace server {

// The data of routes that answer no data.
struct Empty {};
inline void to_json(common::json::OrderedJson& j, const Empty&) {
    j = nullptr;
}
inline void to_json(common::json::Json& j, const Empty&) {
    j = nullptr;
}

struct ErrorDetails {
    std::uint16_t code = 0;
    std::string message;  // the reason phrase of `code`
};

template <class T>
struct ApiResponse {
    bool success = false;
    std::optional<T> data;
    std::string message;
    std::optional<ErrorDetails> error;
};

// A general error with a display text. It may keep the error it came from as its cause; the cause is
// never part of the display text.
class Error {
  public:
    explicit Error(std::string text, std::shared_ptr<const Error> cause = nullptr)
        : text_(std::move(text)), cause_(std::move(cause)) {}

    // From another subsystem's error, keeping its display text (to_string() or operator<<).
    template <class E>
    requires(!std::convertible_to<E, std::string>) static Error from(const E& error) {
        if constexpr (requires { error.to_string(); }) {
            return Error(std::string(error.to_string()));
        } else {
            std::ostringstream os;
            os << error;
            return Error(os.str());
        }
    }

    const std::string& to_string() const { return text_; }
    const std::shared_ptr<const Error>& cause() const { return cause_; }

  private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

struct RespError {
    std::uint16_t status_code = 500;
    Error error{std::string()};

    static RespError make(std::uint16_t status, std::string text) {
        return RespError{status, Error(std::move(text))};
    }
};

template <class T>
struct Success {
    T data;
    std::string message;
};

template <class T>
using ApiResult = tl::expected<Success<T>, RespError>;

// A finished answer: what the router's response is made of.
struct Reply {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static Reply json(std::uint16_t status, std::string body) {
        return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
    }
};

// The standard reason phrase of a status ("Payload Too Large", "Unprocessable Entity").
std::string reason_phrase(std::uint16_t status);

// success false, no data, message the error's display text, error {code, reason phrase}.
ApiResponse<Empty> failure_envelope(const RespError& failure);

// Direct form of an envelope: compact, keys "success", "data", "message", "error".
template <class T>
common::http::Envelope to_envelope(const ApiResponse<T>& envelope) {
    return {envelope.success,
            envelope.data ? common::json::OrderedJson(*envelope.data) : common::json::OrderedJson(),
            envelope.message,
            envelope.error ? std::optional<common::http::EnvelopeError>(
                                 common::http::EnvelopeError{envelope.error->code, envelope.error->message})
                           : std::nullopt};
}

template <class T>
std::string direct_form(const ApiResponse<T>& envelope) {
    return common::http::to_body(to_envelope(envelope));
}

// Generic-value form of a failure envelope: every object's keys sorted ("data", "error", "message",
// "success"; inside "error": "code", "message").
common::json::Json generic_value(const ApiResponse<Empty>& envelope);

template <class T>
Reply success_answer(T data, const std::string& message) {
    ApiResponse<T> envelope{true, std::move(data), message, std::nullopt};
    return Reply::json(200, direct_form(envelope));
}

Reply failure_answer(const RespError& failure);

// Every handler outcome goes through exactly one of the two answers.
template <class T>
Reply answer(ApiResult<T> result) {
    if (result)
        return success_answer(std::move(result->data), result->message);
    return failure_answer(result.error());
}

// The router's response for a reply.
common::http::Response to_response(Reply reply);

}  // namespace server
