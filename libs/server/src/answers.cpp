/*
 * Builds the JSON envelope answers of the routes and turns request bodies into typed values. Both
 * extractors pass the request through read_json, which settles content type, buffering and syntax,
 * and then check the shape of the value themselves. The first failed check ends the extraction,
 * and its finished answer travels back as the error of the expected, so a route can return it
 * unchanged. Failures found here use the statuses 415, 413, 400 and 422, in the order in which the
 * checks run.
 */
#include "answers.hpp"

#include <sstream>

namespace server::detail {

namespace http = common::http;
using http::Json;

namespace {

// The strings in the body must be valid UTF-8, because dump throws on other bytes by default.
http::Response json_answer(std::uint16_t status, const Json& body) {
    return http::Response::with_body(status, "application/json", body.dump());
}

// Extraction failures list their keys alphabetically.
http::Response rejection(std::uint16_t status, std::string message) {
    // Plain nlohmann::json sorts its keys, which gives the alphabetical order. The braces form an
    // object only because each entry is a pair starting with a string; an entry of another form
    // would turn the whole body into an array.
    nlohmann::json body = {{"success", false},
                           {"data", nullptr},
                           {"message", std::move(message)},
                           {"error", {{"code", status}, {"message", http::reason_phrase(status)}}}};
    return http::Response::with_body(status, "application/json", body.dump());
}

tl::expected<Json, http::Response> read_json(const http::Request& request) {
    const auto type = request.headers.get("content-type");
    // The type is checked before the body is touched, so a request without a JSON content type
    // gets 415 even when its body would also fail to parse.
    if (!type || !http::is_json_content_type(*type)) {
        return tl::unexpected(rejection(415, "Expected request with `Content-Type: application/json`"));
    }
    auto body = http::buffered_body(request);
    if (!body) {
        return tl::unexpected(rejection(413, "Failed to buffer the request body: " + body.error()));
    }
    std::istringstream in{std::string(*body)};
    Json value;
    try {
        in >> value;
    } catch (const Json::exception& e) {
        // The parser's own message goes into the answer, so the caller can see where the syntax
        // broke.
        return tl::unexpected(
            rejection(400, std::string("Failed to parse the request body as JSON: ") + e.what()));
    }
    return value;
}

// For bodies that are valid JSON but do not fit the target type. The reason starts with the path
// of the bad element when there is one, such as "[2]: " or "data[2]: ".
http::Response shape_error(std::string reason) {
    return rejection(422, "Failed to deserialize the JSON body into the target type: " + std::move(reason));
}

}  // namespace

http::Response ok_answer(Json data, std::string_view message) {
    Json body = Json::object();
    body["success"] = true;
    body["data"] = std::move(data);
    body["message"] = message;
    body["error"] = nullptr;
    return json_answer(200, body);
}

http::Response fail_answer(std::uint16_t status, std::string_view message) {
    Json body = Json::object();
    body["success"] = false;
    body["data"] = nullptr;
    body["message"] = message;
    body["error"] = Json{{"code", status}, {"message", http::reason_phrase(status)}};
    return json_answer(status, body);
}

// An empty array is accepted and gives an empty list. One element of another type rejects the
// whole body: ["a", 5] answers 422 with "[1]: invalid type: expected a string".
tl::expected<std::vector<std::string>, http::Response> extract_string_list(const http::Request& request) {
    auto value = read_json(request);
    if (!value) {
        return tl::unexpected(std::move(value.error()));
    }
    if (!value->is_array()) {
        return tl::unexpected(shape_error("invalid type: expected a sequence"));
    }
    std::vector<std::string> items;
    for (std::size_t i = 0; i < value->size(); ++i) {
        if (!(*value)[i].is_string()) {
            return tl::unexpected(
                shape_error("[" + std::to_string(i) + "]: invalid type: expected a string"));
        }
        items.push_back((*value)[i].get<std::string>());
    }
    return items;
}

tl::expected<QuendaReq, http::Response> extract_quenda_req(const http::Request& request) {
    auto value = read_json(request);
    if (!value) {
        return tl::unexpected(std::move(value.error()));
    }
    // The order matters twice: it is the order of the elements in the array form, and the indexes
    // 0, 1 and 2 below refer to it.
    const char* const names[] = {"filename", "data", "file_path"};
    Json fields[3];
    if (value->is_object()) {
        for (int i = 0; i < 3; ++i) {
            // A missing key leaves its field null, so leaving a key out and sending null both end
            // as an empty optional. Keys other than the three names are ignored.
            if (value->contains(names[i])) {
                fields[i] = (*value)[names[i]];
            }
        }
    } else if (value->is_array() && value->size() == 3) {
        for (int i = 0; i < 3; ++i) {
            fields[i] = (*value)[i];
        }
    } else {
        return tl::unexpected(shape_error("invalid type: expected struct QuendaReq"));
    }
    QuendaReq req;
    // Both string fields are checked before data, so when several fields are wrong, filename is
    // reported first, then file_path, then data.
    for (int i : {0, 2}) {
        if (!fields[i].is_null() && !fields[i].is_string()) {
            return tl::unexpected(shape_error(std::string(names[i]) + ": invalid type: expected a string"));
        }
    }
    if (fields[0].is_string()) {
        req.filename = fields[0].get<std::string>();
    }
    if (fields[2].is_string()) {
        req.file_path = fields[2].get<std::string>();
    }
    if (!fields[1].is_null()) {
        if (!fields[1].is_array()) {
            return tl::unexpected(shape_error("data: invalid type: expected a sequence"));
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < fields[1].size(); ++i) {
            const Json& b = fields[1][i];
            // Negative numbers and fractions are not unsigned integers and fail the first test;
            // the range test stops the cast below from wrapping. So 255 is accepted, while 256, -1
            // and 1.5 are rejected with their index.
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                return tl::unexpected(
                    shape_error("data[" + std::to_string(i) + "]: invalid value: expected u8"));
            }
            bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        // An empty array gives a present but empty vector, which differs from the absent value
        // that null leaves.
        req.data = std::move(bytes);
    }
    return req;
}

}  // namespace server::detail
