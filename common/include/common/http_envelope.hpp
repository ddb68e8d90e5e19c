// The answer envelope of the backend and the service manager: one JSON object with the keys "success",
// "data", "message" and "error" in this order; "error" is {"code","message"} or null, "data" null when
// there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace common::http {

struct EnvelopeError {
    std::uint16_t code = 500;
    std::string message;  // the reason phrase of `code`
};

struct Envelope {
    bool success = false;
    json::OrderedJson data;  // null when there is no data
    std::string message;
    std::optional<EnvelopeError> error;
};

json::OrderedJson to_json(const Envelope& envelope);
// The compact body text.
std::string to_body(const Envelope& envelope);

}  // namespace common::http
