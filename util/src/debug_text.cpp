/*
 * Renders a JSON value as tagged text by switching on its type and calling itself for array items
 * and object values. For example {"a":[1,null]} becomes Object {"a": Array [Number(1), Null]}, and
 * an empty array gives "Array []".
 */
#include "debug_text.hpp"

#include "common/debug_text.hpp"
#include "common/json.hpp"

namespace util::detail {

std::string debug_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "Null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case nlohmann::json::value_t::string:
            // get_ref reads the stored string in place instead of copying it.
            return "String(" + common::debug_text::quoted(value.get_ref<const std::string&>()) + ")";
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
                out += common::debug_text::quoted(key) + ": " + debug_json(item);
                first = false;
            }
            return out + "}";
        }
        // Signed, unsigned and floating-point numbers are separate types in the library; they
        // share this branch and one label.
        default:
            return "Number(" + common::json::to_string(value) + ")";
    }
}

}  // namespace util::detail
