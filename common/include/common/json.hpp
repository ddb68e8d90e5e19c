// JSON for every module: nlohmann values, a strict typed reader and writers.
//
// Values: `Json` keeps object keys sorted (byte order); `OrderedJson` keeps insertion order and is used
// where a record's wire form fixes the key order.
//
// Reader. Records are read straight from the text (or from a `Json` value) by a streaming reader that
// stops at the first fault and reports it the way the rest of the system expects:
//
//     "files[2].name: invalid type: integer `5`, expected a string at line 1 column 31"
//      ^ path          ^ message                                  ^ position (text input only)
//
// Messages: "missing field `x`", "duplicate field `x`", "invalid type: <found>, expected <what>",
// "invalid value: <found>, expected <what>", "invalid length <n>, expected <what>",
// "unknown variant `x`, expected one of `A`, `B`, `C`", and the syntax messages ("EOF while parsing a value",
// "expected value", "trailing characters", "expected `,` or `]`", ...). Line is 1-based; column counts
// the bytes of the current line consumed when the reader stopped (an empty text: line 1 column 0).
// `Error::category` separates faults of the JSON text (Syntax, Eof) from values of the wrong shape (Data).
//
// A record reader is a free function `json_read(common::json::Reader&, T&)` in the record's namespace
// (found by argument-dependent lookup). Built-in types: bool, integers (range-checked: "expected u16"),
// float and double, std::string, std::optional<T> (null or absent), std::vector<T>, std::map<std::string,T>
// `Json` (any value) and `Content` (any value, kept with its members in order).
//
//     struct FileInfo { std::string name; std::optional<std::string> content; };
//     struct Request { std::vector<FileInfo> files; std::string target; };
//
//     void json_read(common::json::Reader& r, FileInfo& out) {
//         using common::json::field;
//         r.read_struct("FileInfo", out, field("name", &FileInfo::name),
//                       field("content", &FileInfo::content).or_default());
//     }
//     void json_read(common::json::Reader& r, Request& out) {
//         using common::json::field;
//         r.read_struct("Request", out, field("files", &Request::files), field("target", &Request::target));
//     }
//
//     auto request = common::json::from_str<Request>(text);        // tl::expected<Request, Error>
//     if (!request) log(request.error().to_string());
//
// `read_struct` accepts the object form (keys matched exactly, unknown keys skipped, duplicates refused,
// the first missing required field in field order named) and the array form (values in field order;
// too few gives "invalid length n, expected struct Request with 2 elements"). A std::optional member may
// be missing from the object form; `.or_default()` also lets it be missing from the end of the array
// form. Members that are missing keep the value of the default-constructed record.
//
// Writers: `to_string` (compact) and `to_string_pretty` (two-space indent) write numbers in the
// shortest round-trip form (1.0, 0.7, 1e16, 1.5e-7), NaN and infinities as null, and escape only what
// JSON requires (non-ASCII text is written as UTF-8). Store 32-bit floats with `from_f32` so that they
// are written with their own shortest digits (0.7f as 0.7, not 0.699999988079071).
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
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class I>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

std::string describe_number(const Number& n);
// The nearest float of a double; values beyond the float range become infinities of their sign.
float narrow_to_f32(double value);
std::string expecting_one_of(std::span<const std::string_view> names);
enum class End { Strict, Ignore };
}  // namespace detail

class Reader;
namespace detail {
// Checks what follows the value (Strict: only white space) and positions a fault still pending.
void finish(Reader& reader, End end);
}  // namespace detail

class Reader {
  public:
    virtual ~Reader() = default;
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ok() const { return !error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }

    // Reads one value of a built-in type or of a record with a json_read overload.
    template <class T>
    void read(T& out);

    bool read_bool();
    std::string read_string();
    std::string read_string(std::string_view expecting);  // "invalid type: .., expected <expecting>"
    double read_f64();
    float read_f32();
    template <std::integral I>
    I read_int();
    Json read_value();       // any JSON value
    Content read_content();  // any JSON value, kept with its members in order (uses the nesting budget)
    void skip();             // reads and discards one well-formed value
    void read_unit();        // the unit value: null ("expected unit" otherwise)
    void read_null(std::string_view expecting);  // null only; anything else is "invalid type, expected ..."

    template <class T>
    void read_optional(std::optional<T>& out);
    // each(Reader&, std::size_t index) reads one element.
    template <class F>
    void read_seq(F&& each, std::string_view expecting = "a sequence");
    // each(Reader&, const std::string& key) reads the value of one member.
    template <class F>
    void read_map(F&& each, std::string_view expecting = "a map");
    template <class T, class... Fs>
    void read_struct(std::string_view name, T& out, const Fs&... fields);
    // Index of a variant written as its name or as {"Name": null}.
    std::optional<std::size_t> read_unit_variant(std::span<const std::string_view> variants);
    // General enumeration: each(Reader&, std::size_t index, VariantForm form). In the object form the
    // callback reads the member's value (read_unit() for a variant without content).
    template <class F>
    void read_enum(std::span<const std::string_view> variants, F&& each);

    // A data fault found by a record reader about the value it has just read (for example a value
    // outside its allowed set): reported at the current position.
    void fail(std::string message);
    // A data fault about the record being read as a whole: reported at the end of that record.
    void fail_record(std::string message);

    // Member-wise reading, for records whose rules read_struct cannot express.
    //     const Form form = r.begin("struct X", true, true);
    //     object: while (r.next_member(key)) { ...read or r.skip()...; r.leave(); if (!r.ok()) break; }
    //     array:  for (i = 0; r.next_element(i); ++i) { ...read...; r.leave(); if (!r.ok()) break; }
    //     if (form != Form::None) r.end(form);
    // next_member enters the member's value (its key joins the path); next_element enters element i and
    // returns false, entering nothing, at the end of the array. end() refuses elements left over as
    // trailing characters and places a pending fail_record() fault.
    enum class Form { None, Array, Object };
    Form begin(std::string_view expecting, bool array_ok, bool object_ok);
    bool next_member(std::string& key);
    bool next_element(std::size_t index);
    void leave() { pop(); }
    void end(Form form);

    // Reads a kept value with `each(Reader&)` as if it stood here: its first fault is reported with its
    // own message and category at this reader's current path and position.
    template <class F>
    void read_kept(const Content& kept, F&& each);
    // Takes over a fault found by another reader, at this reader's current path and position.
    void adopt(const Error& error);

  protected:
    struct Segment {
        enum class Kind { Key, Index, Unknown } kind;
        std::string key;
        std::size_t index = 0;
    };

    virtual std::optional<Position> here() const = 0;
    virtual bool hook_null() = 0;
    virtual std::optional<bool> hook_bool(std::string_view expecting) = 0;
    virtual std::optional<Number> hook_number(std::string_view expecting) = 0;
    virtual std::optional<std::string> hook_string(std::string_view expecting) = 0;
    virtual Content hook_content() = 0;
    virtual void hook_skip() = 0;
    // `empty_map_ok`: the unit value may also be an empty object (kept values only).
    virtual void hook_unit(std::string_view expecting, bool empty_map_ok) = 0;
    virtual Form hook_begin(std::string_view expecting, bool array_ok, bool object_ok) = 0;
    virtual bool hook_next_element() = 0;
    virtual bool hook_next_key(std::string& key) = 0;
    virtual void hook_value() = 0;  // between a key and its value
    virtual void hook_end(Form form, bool record) = 0;
    // Reads a variant name (string form) or opens the one-key object form; nullopt on error.
    virtual std::optional<std::pair<std::string, VariantForm>> hook_variant() = 0;
    virtual void hook_end_variant() = 0;
    // After the top-level value: with `strict`, anything but white space is a fault.
    virtual void hook_finish(bool strict) = 0;

    void raise(Category category, std::string message, std::optional<Position> position);
    void raise_pending(std::string message);  // positioned later by resolve_pending()
    void resolve_pending();
    bool pending_state() const { return pending_; }

    void push_key(std::string key) { path_.push_back(Segment{Segment::Kind::Key, std::move(key), 0}); }
    void push_index(std::size_t index) { path_.push_back(Segment{Segment::Kind::Index, {}, index}); }
    void push_unknown() { path_.push_back(Segment{Segment::Kind::Unknown, {}, 0}); }
    void pop() { path_.pop_back(); }

  private:
    std::string render_path() const;

    std::optional<Error> error_;
    bool pending_ = false;
    std::vector<Segment> path_;

    friend void detail::finish(Reader& reader, detail::End end);
};

// Top-level entry points.
namespace detail {
std::unique_ptr<Reader> text_reader(std::string_view text);
std::unique_ptr<Reader> value_reader(const Json& value);
// A reader over a kept value. As a kept value stands for text already read, an empty object also
// reads as the unit value.
std::unique_ptr<Reader> content_reader(const Content& value);
}  // namespace detail

namespace detail {
template <class T>
tl::expected<T, Error> read_all(std::unique_ptr<Reader> reader, End end) {
    T out{};
    reader->read(out);
    finish(*reader, end);
    if (!reader->ok())
        return tl::unexpected(*reader->error());
    return out;
}
}  // namespace detail

// Reads one T from the whole text; anything but white space after the value is "trailing characters".
template <class T>
tl::expected<T, Error> from_str(std::string_view text) {
    return detail::read_all<T>(detail::text_reader(text), detail::End::Strict);
}

// Reads the first value of the text into T; bytes after it are not examined (request bodies).
template <class T>
tl::expected<T, Error> from_prefix(std::string_view text) {
    return detail::read_all<T>(detail::text_reader(text), detail::End::Ignore);
}

// Reads T from a value tree (object members in the value's key order). Errors carry no position;
// an array form longer than the record gives "invalid length n, expected fewer elements in array".
template <class T>
tl::expected<T, Error> from_value(const Json& value) {
    return detail::read_all<T>(detail::value_reader(value), detail::End::Ignore);
}

// Reads T from a kept value. Errors carry no position.
template <class T>
tl::expected<T, Error> from_content(const Content& value) {
    return detail::read_all<T>(detail::content_reader(value), detail::End::Ignore);
}

// Parses a whole text as one value.
tl::expected<Json, Error> parse(std::string_view text);

// Writers.
std::string to_string(const Json& value);
std::string to_string(const OrderedJson& value);
std::string to_string_pretty(const Json& value);
std::string to_string_pretty(const OrderedJson& value);
// Number texts in the writers' form; non-finite values give "null".
std::string format_f64(double value);
std::string format_f32(float value);
// The double whose shortest digits are those of the float, for storing f32 fields in a value.
double from_f32(float value);
// A JSON string literal with the writers' escaping.
std::string quote(std::string_view text);

// ---- implementation of the templates ----

template <std::integral I>
I Reader::read_int() {
    if (!ok())
        return I{};
    const auto n = hook_number(detail::int_name<I>());
    if (!n)
        return I{};
    using L = std::numeric_limits<I>;
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u <= static_cast<std::uint64_t>(L::max()))
                return static_cast<I>(n->u);
            break;
        case Number::Kind::Signed:
            if constexpr (std::is_signed_v<I>) {
                if (n->i >= static_cast<std::int64_t>(L::min()) &&
                    n->i <= static_cast<std::int64_t>(L::max()))
                    return static_cast<I>(n->i);
            }
            break;
        case Number::Kind::Float:
            fail("invalid type: " + detail::describe_number(*n) + ", expected " +
                 std::string(detail::int_name<I>()));
            return I{};
    }
    fail("invalid value: " + detail::describe_number(*n) + ", expected " +
         std::string(detail::int_name<I>()));
    return I{};
}

template <class T>
void Reader::read(T& out) {
    if (!ok())
        return;
    if constexpr (std::is_same_v<T, bool>) {
        out = read_bool();
    } else if constexpr (std::is_integral_v<T>) {
        out = read_int<T>();
    } else if constexpr (std::is_same_v<T, float>) {
        out = read_f32();
    } else if constexpr (std::is_same_v<T, double>) {
        out = read_f64();
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = read_string();
    } else if constexpr (detail::IsOptional<T>::value) {
        read_optional(out);
    } else if constexpr (detail::IsVector<T>::value) {
        out.clear();
        read_seq([&out](Reader& r, std::size_t) {
            typename T::value_type item{};
            r.read(item);
            if (r.ok())
                out.push_back(std::move(item));
        });
    } else if constexpr (detail::IsStringMap<T>::value) {
        out.clear();
        read_map([&out](Reader& r, const std::string& key) {
            typename T::mapped_type item{};
            r.read(item);
            if (r.ok())
                out.insert_or_assign(key, std::move(item));
        });
    } else if constexpr (std::is_same_v<T, Json>) {
        out = read_value();
    } else if constexpr (std::is_same_v<T, Content>) {
        out = read_content();
    } else {
        json_read(*this, out);
    }
}

template <class T>
void Reader::read_optional(std::optional<T>& out) {
    if (!ok())
        return;
    if (hook_null()) {
        out.reset();
        return;
    }
    T value{};
    read(value);
    if (ok())
        out = std::move(value);
}

template <class F>
void Reader::read_seq(F&& each, std::string_view expecting) {
    if (!ok())
        return;
    if (hook_begin(expecting, true, false) != Form::Array)
        return;
    for (std::size_t i = 0;; ++i) {
        push_index(i);
        if (!hook_next_element()) {
            pop();
            break;
        }
        each(*this, i);
        pop();
        if (!ok())
            break;
    }
    hook_end(Form::Array, false);
}

template <class F>
void Reader::read_map(F&& each, std::string_view expecting) {
    if (!ok())
        return;
    if (hook_begin(expecting, false, true) != Form::Object)
        return;
    std::string key;
    while (hook_next_key(key)) {
        push_key(key);
        hook_value();
        each(*this, static_cast<const std::string&>(key));
        pop();
        if (!ok())
            break;
    }
    hook_end(Form::Object, false);
}

template <class T, class... Fs>
void Reader::read_struct(std::string_view name, T& out, const Fs&... fields) {
    if (!ok())
        return;
    constexpr std::size_t kCount = sizeof...(Fs);
    const std::array<std::string_view, kCount> names{fields.name...};
    const std::array<bool, kCount> required{
        (fields.presence == Presence::Required &&
         !detail::IsOptional<std::remove_cvref_t<decltype(out.*(fields.member))>>::value)...};
    const std::array<bool, kCount> defaulted{(fields.presence == Presence::Default)...};
    auto read_field = [&](std::size_t n) {
        std::size_t i = 0;
        ((i++ == n ? read(out.*(fields.member)) : void()), ...);
    };

    const std::string expecting = "struct " + std::string(name);
    const Form form = hook_begin(expecting, true, true);
    if (form == Form::None)
        return;
    if (form == Form::Object) {
        std::array<bool, kCount> seen{};
        std::string key;
        while (hook_next_key(key)) {
            const auto it = std::find(names.begin(), names.end(), std::string_view(key));
            if (it != names.end()) {
                const auto n = static_cast<std::size_t>(it - names.begin());
                if (seen[n]) {
                    fail_record("duplicate field `" + key + "`");
                    break;
                }
                seen[n] = true;
                push_key(key);
                hook_value();
                read_field(n);
                pop();
            } else {
                push_key(key);
                hook_value();
                skip();
                pop();
            }
            if (!ok())
                break;
        }
        if (ok()) {
            for (std::size_t n = 0; n < kCount; ++n) {
                if (!seen[n] && required[n]) {
                    fail_record("missing field `" + std::string(names[n]) + "`");
                    break;
                }
            }
        }
    } else {
        for (std::size_t n = 0; n < kCount; ++n) {
            push_index(n);
            if (!hook_next_element()) {
                pop();
                if (!ok())
                    break;
                if (defaulted[n])
                    continue;
                fail_record("invalid length " + std::to_string(n) + ", expected " + expecting + " with " +
                            std::to_string(kCount) + (kCount == 1 ? " element" : " elements"));
                break;
            }
            read_field(n);
            pop();
            if (!ok())
                break;
        }
    }
    hook_end(form, true);
}

template <class F>
void Reader::read_kept(const Content& kept, F&& each) {
    if (!ok())
        return;
    const auto inner = detail::content_reader(kept);
    each(*inner);
    detail::finish(*inner, detail::End::Ignore);
    if (!inner->ok())
        adopt(*inner->error());
}

template <class F>
void Reader::read_enum(std::span<const std::string_view> variants, F&& each) {
    if (!ok())
        return;
    auto variant = hook_variant();
    if (!variant)
        return;
    const auto it = std::find(variants.begin(), variants.end(), std::string_view(variant->first));
    if (it == variants.end()) {
        const std::string text = "unknown variant `" + variant->first + "`, " +
                                 (variants.empty() ? std::string("there are no variants")
                                                   : "expected " + detail::expecting_one_of(variants));
        fail(text);
        return;
    }
    const auto index = static_cast<std::size_t>(it - variants.begin());
    if (variant->second == VariantForm::Object) {
        push_key(variant->first);
        hook_value();
        each(*this, index, VariantForm::Object);
        pop();
        hook_end_variant();
    } else {
        each(*this, index, VariantForm::Name);
    }
}

}  // namespace common::json
