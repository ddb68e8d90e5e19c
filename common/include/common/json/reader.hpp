// The reader's interface behind common/json.hpp: what record readers call (read, read_struct, the
// member-wise form) and the hooks that each input (text, value tree, kept content) implements.
#pragma once

#include "common/json/values.hpp"

namespace common::json {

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

}  // namespace common::json
