/*
 * Turns a response envelope into its JSON form, and that form into the body text.
 */
#include "common/http_envelope.hpp"

namespace common::http {

json::OrderedJson to_json(const Envelope& envelope) {
    json::OrderedJson out = json::OrderedJson::object();
    out["success"] = envelope.success;
    out["data"] = envelope.data;
    out["message"] = envelope.message;
    if (envelope.error) {
        json::OrderedJson error = json::OrderedJson::object();
        error["code"] = envelope.error->code;
        error["message"] = envelope.error->message;
        out["error"] = std::move(error);
    } else {
        // The error key is written even without an error, so readers find the same four keys in
        // every body.
        out["error"] = nullptr;
    }
    return out;
}

std::string to_body(const Envelope& envelope) {
    return json::to_string(to_json(envelope));
}

}  // namespace common::http
