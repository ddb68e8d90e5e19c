// The answer envelope of every service-manager route, written as compact JSON with the keys
// "success", "data", "message", "error" in this order and sent with HTTP status 200 whether the
// operation succeeded or not.
#pragma once

#include <servicemanager/errors.hpp>
#include <servicemanager/models.hpp>

#include <common/http_envelope.hpp>
#include <common/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service_manager {

struct SvcErrorBody {
    std::uint16_t code = 500;
    std::string message;  // the status's reason phrase
    bool operator==(const SvcErrorBody&) const = default;
};

// The payload of a failure envelope: always null.
struct NoPayload {
    bool operator==(const NoPayload&) const = default;
};

// Payload writers; modules add their own element records by an overload found by argument lookup.
inline common::json::OrderedJson payload_json(NoPayload) {
    return nullptr;
}
inline common::json::OrderedJson payload_json(bool value) {
    return value;
}
inline common::json::OrderedJson payload_json(const std::string& value) {
    return value;
}
inline common::json::OrderedJson payload_json(const ModelFile& value) {
    return to_json(value);
}
template <class T>
common::json::OrderedJson payload_json(const std::vector<T>& items) {
    common::json::OrderedJson out = common::json::OrderedJson::array();
    for (const T& item : items)
        out.push_back(payload_json(item));
    return out;
}

template <class T>
struct SvcResponse {
    bool success = false;
    std::optional<T> data;
    std::string message;
    std::optional<SvcErrorBody> error;

    static SvcResponse ok(std::optional<T> data, std::string message) {
        return SvcResponse{true, std::move(data), std::move(message), std::nullopt};
    }
    bool operator==(const SvcResponse&) const = default;
};

template <class T>
common::http::Envelope to_envelope(const SvcResponse<T>& response) {
    return {response.success, response.data ? payload_json(*response.data) : common::json::OrderedJson(),
            response.message,
            response.error ? std::optional<common::http::EnvelopeError>(
                                 common::http::EnvelopeError{response.error->code, response.error->message})
                           : std::nullopt};
}

template <class T>
common::json::OrderedJson to_json(const SvcResponse<T>& response) {
    return common::http::to_json(to_envelope(response));
}

// The envelope's body text.
template <class T>
std::string to_body(const SvcResponse<T>& response) {
    return common::http::to_body(to_envelope(response));
}

// The failure envelope of an error: no data, the error's display text, code 500 with its reason phrase.
SvcResponse<NoPayload> error_response(SvcError error);

}  // namespace service_manager
