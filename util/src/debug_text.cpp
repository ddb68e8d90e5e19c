#include "debug_text.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace util::detail {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : common::text::decode_lossy(text)) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string debug_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "Null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case nlohmann::json::value_t::string:
            return "String(" + debug_quoted(value.get_ref<const std::string&>()) + ")";
        case nlohmann::json::value_t::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& item : value) {
                out += first ? "" : ", ";
                out += debug_json(item);
                first = false;
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                out += first ? "" : ", ";
                out += debug_quoted(key) + ": " + debug_json(item);
                first = false;
            }
            return out + "}";
        }
        default:
            return "Number(" + common::json::to_string(value) + ")";
    }
}

}  // namespace util::detail
