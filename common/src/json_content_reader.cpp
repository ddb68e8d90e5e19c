// The reader over kept content (members in document order, repeated keys included); its faults carry no
// position.
#include <common/debug_text.hpp>
#include <common/json.hpp>

#include "json_tree_reader.hpp"

namespace common::json::detail {
namespace {

// Node access that TreeReader needs to walk a Content tree. The scalar getters give nullopt on
// another kind, so a wrong type stays distinct from a false, zero or empty value.
struct ContentNodes {
    using Node = Content;
    struct Cursor {
        // Counts the children handed out so far, which is also the index of the next one; leftover
        // relies on both meanings.
        std::size_t index = 0;
    };

    static bool is_null(const Content& v) { return v.kind == Content::Kind::Null; }
    static bool is_array(const Content& v) { return v.kind == Content::Kind::Array; }
    static bool is_object(const Content& v) { return v.kind == Content::Kind::Object; }
    // As kept content stands for text already read, an empty object also reads as the unit value.
    static bool is_unit(const Content& v, bool empty_map_ok) {
        return is_null(v) || (empty_map_ok && is_object(v) && v.members.empty());
    }

    static std::optional<bool> boolean(const Content& v) {
        return v.kind == Content::Kind::Bool ? std::optional<bool>(v.boolean) : std::nullopt;
    }
    static std::optional<Number> number(const Content& v) {
        return v.kind == Content::Kind::Number ? std::optional<Number>(v.number) : std::nullopt;
    }
    static std::optional<std::string> string(const Content& v) {
        return v.kind == Content::Kind::String ? std::optional<std::string>(v.string) : std::nullopt;
    }

    static Content content(const Content& v) { return v; }

    // Uses the same wording as the text reader's invalid_type, so a fault reads alike for kept and
    // streamed values.
    static std::string describe(const Content& v) {
        switch (v.kind) {
            case Content::Kind::Null:
                return "null";
            case Content::Kind::Bool:
                return v.boolean ? "boolean `true`" : "boolean `false`";
            case Content::Kind::Number:
                return describe_number(v.number);
            case Content::Kind::String:
                return "string " + debug_text::quoted(v.string);
            case Content::Kind::Array:
                return "sequence";
            case Content::Kind::Object:
                // Object leaves the switch so that the function returns on every path.
                break;
        }
        return "map";
    }

    static Cursor start(const Content&) { return Cursor{}; }

    static const Content* next_element(const Content& array, Cursor& c) {
        // The pointer refers into the tree itself, so the tree must stay alive and unchanged while
        // it is in use.
        return c.index < array.elements.size() ? &array.elements[c.index++] : nullptr;
    }

    static const Content* next_member(const Content& object, Cursor& c, std::string& key) {
        // At the end the key keeps its old value; only the null result tells that no member is
        // left.
        if (c.index >= object.members.size())
            return nullptr;
        const Content::Member& member = object.members[c.index++];
        key = member.key;
        return &member.value;
    }

    static std::size_t object_size(const Content& v) { return v.members.size(); }
    static std::pair<std::string, const Content*> first_member(const Content& v) {
        // front() on an empty vector is undefined, so the caller has to see a non-zero object_size
        // first.
        return {v.members.front().key, &v.members.front().value};
    }

    static std::optional<std::string> leftover(const Content& array, const Cursor& c) {
        if (c.index >= array.elements.size())
            return std::nullopt;
        // With three elements and two read this gives "invalid length 3, expected 2 elements in
        // sequence".
        return "invalid length " + std::to_string(array.elements.size()) + ", expected " +
               std::to_string(c.index) + (c.index == 1 ? " element" : " elements") + " in sequence";
    }
};

}  // namespace

std::unique_ptr<Reader> content_reader(const Content& value) {
    return std::make_unique<TreeReader<ContentNodes>>(value);
}

}  // namespace common::json::detail
