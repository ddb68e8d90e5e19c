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
#pragma once

#include "common/json/reader.hpp"
#include "common/json/values.hpp"

namespace common::json {

namespace detail {
template <class T>
[[nodiscard]] tl::expected<T, Error> read_all(std::unique_ptr<Reader> reader, End end) {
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
[[nodiscard]] tl::expected<T, Error> from_str(std::string_view text) {
    return detail::read_all<T>(detail::text_reader(text), detail::End::Strict);
}

// Reads the first value of the text into T; bytes after it are not examined (request bodies).
template <class T>
[[nodiscard]] tl::expected<T, Error> from_prefix(std::string_view text) {
    return detail::read_all<T>(detail::text_reader(text), detail::End::Ignore);
}

// Reads T from a value tree (object members in the value's key order). Errors carry no position;
// an array form longer than the record gives "invalid length n, expected fewer elements in array".
template <class T>
[[nodiscard]] tl::expected<T, Error> from_value(const Json& value) {
    return detail::read_all<T>(detail::value_reader(value), detail::End::Ignore);
}

// Reads T from a kept value. Errors carry no position.
template <class T>
[[nodiscard]] tl::expected<T, Error> from_content(const Content& value) {
    return detail::read_all<T>(detail::content_reader(value), detail::End::Ignore);
}

// Parses a whole text as one value.
[[nodiscard]] tl::expected<Json, Error> parse(std::string_view text);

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

}  // namespace common::json

#include "common/json/detail/reader_templates.hpp"
