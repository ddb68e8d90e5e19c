// The reader over a value tree (object members in the value's key order); its faults carry no position.
#include <common/debug_text.hpp>
#include <common/json.hpp>

#include "json_tree_reader.hpp"

namespace common::json::detail {
namespace {

// Adapts a `Json` tree to the generic tree reader, which walks it through these static functions
// and keeps only pointers into it. Type checks come first: a scalar getter returns an empty
// optional on a mismatch, and the reader turns that into an "invalid type" fault using the text
// from `describe`. For arrays and objects, `start` makes a cursor that the reader stores in a
// frame and passes back for each step.
struct JsonNodes {
    using Node = Json;
    // Arrays advance only `index` and objects only `it`, so the other field keeps its starting
    // value.
    struct Cursor {
        std::size_t index = 0;
        Json::const_iterator it;
    };

    static bool is_null(const Json& v) { return v.is_null(); }
    static bool is_array(const Json& v) { return v.is_array(); }
    static bool is_object(const Json& v) { return v.is_object(); }
    // Null alone counts as unit; the flag is ignored, so an empty map does not match even when the
    // caller would accept one.
    static bool is_unit(const Json& v, bool) { return v.is_null(); }

    // A stored `false` comes back as an engaged optional, so callers must test for presence, not
    // truth.
    static std::optional<bool> boolean(const Json& v) {
        return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
    }

    static std::optional<Number> number(const Json& v) {
        Number n;
        // This test must precede the integer one, which is also true for unsigned values;
        // otherwise numbers above the int64 range would be read as signed.
        if (v.is_number_unsigned()) {
            n.u = v.get<std::uint64_t>();
        } else if (v.is_number_integer()) {
            const auto i = v.get<std::int64_t>();
            // Signed storage does not imply a negative value: 5 goes to `u` with `kind` left at
            // its default, while -5 goes to `i` as `Signed`.
            if (i >= 0) {
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = i;
            }
        } else if (v.is_number_float()) {
            n.kind = Number::Kind::Float;
            n.f = v.get<double>();
        } else {
            return std::nullopt;
        }
        return n;
    }

    static std::optional<std::string> string(const Json& v) {
        return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    }

    static Content content(const Json& v) { return Content::from_json(v); }

    static std::string describe(const Json& v) {
        switch (v.type()) {
            case Json::value_t::null:
                return "null";
            case Json::value_t::boolean:
                return v.get<bool>() ? "boolean `true`" : "boolean `false`";
            case Json::value_t::number_unsigned:
                return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
            case Json::value_t::number_integer:
                return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
            case Json::value_t::number_float: {
                Number n;
                n.kind = Number::Kind::Float;
                n.f = v.get<double>();
                return describe_number(n);
            }
            case Json::value_t::string:
                return "string " + debug_text::quoted(v.get_ref<const std::string&>());
            case Json::value_t::array:
                return "sequence";
            case Json::value_t::object:
                return "map";
            default:
                return "bytes";
        }
    }

    static Cursor start(const Json& v) { return Cursor{0, v.cbegin()}; }

    static const Json* next_element(const Json& array, Cursor& c) {
        return c.index < array.size() ? &array[c.index++] : nullptr;
    }

    static const Json* next_member(const Json& object, Cursor& c, std::string& key) {
        if (c.it == object.cend())
            return nullptr;
        key = c.it.key();
        // Take the address before advancing; it refers to the element in the tree, so it stays
        // valid once the iterator moves on.
        const Json* value = &c.it.value();
        ++c.it;
        return value;
    }

    static std::size_t object_size(const Json& v) { return v.size(); }
    // Requires a non-empty object, since it dereferences `cbegin()`; `hook_variant` calls it only
    // after checking that the size is 1.
    static std::pair<std::string, const Json*> first_member(const Json& v) {
        return {v.cbegin().key(), &v.cbegin().value()};
    }

    // With three elements and two read, `index` is 2 and the fault reports length 3; once all are
    // read there is none.
    static std::optional<std::string> leftover(const Json& array, const Cursor& c) {
        if (c.index >= array.size())
            return std::nullopt;
        return "invalid length " + std::to_string(array.size()) + ", expected fewer elements in array";
    }
};

}  // namespace

// The reader keeps a pointer to `value`, so the tree must outlive it and stay unmodified while
// being read.
std::unique_ptr<Reader> value_reader(const Json& value) {
    return std::make_unique<TreeReader<JsonNodes>>(value);
}

}  // namespace common::json::detail
