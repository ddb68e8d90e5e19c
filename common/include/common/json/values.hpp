// The value types of common/json.hpp: the nlohmann values, positions and errors, numbers as read,
// record fields and kept content. Include common/json.hpp; this header is its first part.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

enum class Category { Syntax, Eof, Data };

struct Error {
    Category category = Category::Data;
    std::string message;
    std::optional<Position> position;  // absent when read from a value, or when the reader had none
    std::string path;                  // "files[2].name"; empty at the top

    bool is_data() const { return category == Category::Data; }
    // The reader's text without the path: message, then " at line L column C" when positioned.
    std::string reason() const;
    // The full text: "path: " (when there is a path), then reason().
    std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const Error& error);

// A parsed JSON number as the reader met it.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

enum class Presence { Required, Default };

template <class Record, class Member>
struct Field {
    std::string_view name;
    Member Record::*member;
    Presence presence = Presence::Required;

    constexpr Field or_default() const {
        Field copy = *this;
        copy.presence = Presence::Default;
        return copy;
    }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
    return Field<Record, Member>{name, member};
}

// How an enumeration value was written: a bare string ("Llm") or a one-key object ({"Llm": ...}).
enum class VariantForm { Name, Object };

// A JSON value kept for reading later, when a record can only be read once a later member is known
// (a tag after its content, keys that belong to an embedded record). Unlike `Json` it keeps members in
// document order, repeated keys included, so that reading it later finds the same faults.
struct Content {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    struct Member;

    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;
    std::string string;
    std::vector<Content> elements;
    std::vector<Member> members;

    static Content object(std::vector<Member> members);
    Json to_json() const;  // a repeated key keeps its last value
    static Content from_json(const Json& value);
};
struct Content::Member {
    std::string key;
    Content value;
};

namespace detail {
// What may follow the top-level value: only white space, or anything.
enum class End { Strict, Ignore };
}  // namespace detail

}  // namespace common::json
