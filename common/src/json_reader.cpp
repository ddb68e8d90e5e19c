// The strict reader's common part: errors, the record-reading calls every input shares, kept content and
// parse(). The inputs are json_text_reader.cpp, json_value_reader.cpp and json_content_reader.cpp; all
// report faults with the same messages (see common/json.hpp).
#include <charconv>
#include <cmath>
#include <common/debug_text.hpp>
#include <common/json.hpp>
#include <common/text.hpp>
#include <sstream>

namespace common::json {

std::string Error::reason() const {
    if (!position)
        return message;
    return message + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

std::string Error::to_string() const {
    return path.empty() ? reason() : path + ": " + reason();
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << error.to_string();
}

namespace detail {

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float:
            break;
    }
    // Numbers from text are finite, but a Json value tree can hold NaN or an infinity, and those
    // get fixed names here.
    if (std::isnan(n.f))
        return "floating point `NaN`";
    if (std::isinf(n.f))
        return n.f > 0 ? "floating point `inf`" : "floating point `-inf`";
    return "floating point `" + format_f64(n.f) + "`";
}

// One name gives a, two give a or b, three or more give one of a, b, c, each name in backticks.
std::string expecting_one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.size() == 1)
        return tick(names[0]);
    if (names.size() == 2)
        return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += tick(names[i]);
    }
    return out;
}

void finish(Reader& reader, End end) {
    // The check for trailing text comes first: in the text reader it does nothing once an error is
    // set, so a pending record fault keeps its place and then gets its position.
    reader.hook_finish(end == End::Strict);
    reader.resolve_pending();
}

}  // namespace detail

// Keeps the first error and drops later ones, so code may run on after a fault without hiding its
// cause. The path is rendered at once because the segments are popped as the reads unwind.
void Reader::raise(Category category, std::string message, std::optional<Position> position) {
    if (error_)
        return;
    error_ = Error{category, std::move(message), position, render_path()};
    pending_ = false;
}

// Records a fault whose position is not known yet. The text reader fills it in at the record's
// closing bracket through hook_end; finish does so for one still pending.
void Reader::raise_pending(std::string message) {
    if (error_)
        return;
    error_ = Error{Category::Data, std::move(message), std::nullopt, render_path()};
    pending_ = true;
}

void Reader::resolve_pending() {
    if (!pending_)
        return;
    error_->position = here();
    pending_ = false;
}

std::string Reader::render_path() const {
    // Also true for an empty path. A bad key in the outermost object therefore shows no path at
    // all instead of a lone question mark.
    const bool only_unknown = std::all_of(path_.begin(), path_.end(),
                                          [](const Segment& s) { return s.kind == Segment::Kind::Unknown; });
    if (only_unknown)
        return {};
    std::string out;
    for (std::size_t k = 0; k < path_.size(); ++k) {
        const Segment& s = path_[k];
        if (s.kind == Segment::Kind::Index) {
            out += "[" + std::to_string(s.index) + "]";
            continue;
        }
        if (k > 0)
            out += ".";
        // An Unknown segment below known ones marks a key that could not be read, as in files[0].?
        // for the first file.
        out += s.kind == Segment::Kind::Key ? s.key : "?";
    }
    return out;
}

void Reader::fail(std::string message) {
    raise(Category::Data, std::move(message), here());
}
void Reader::fail_record(std::string message) {
    raise_pending(std::move(message));
}

// After an error this and the other scalar reads return a plain false, zero or empty value, so
// only ok() tells a real value from a failed read.
bool Reader::read_bool() {
    if (!ok())
        return false;
    return hook_bool("a boolean").value_or(false);
}

std::string Reader::read_string() {
    return read_string("a string");
}

std::string Reader::read_string(std::string_view expecting) {
    if (!ok())
        return {};
    return hook_string(expecting).value_or(std::string());
}

namespace {
double number_value(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return static_cast<double>(n.u);
        case Number::Kind::Signed:
            return static_cast<double>(n.i);
        case Number::Kind::Float:
            break;
    }
    return n.f;
}
}  // namespace

float detail::narrow_to_f32(double value) {
    // Converting a double beyond the float range is undefined, so the rounding to the largest float or
    // to an infinity is made here. The midpoint between FLT_MAX and 2^128 is where rounding turns.
    constexpr double kMax = std::numeric_limits<float>::max();
    // FLT_MAX is 2^128 - 2^104, so the midpoint is 2^128 - 2^103.
    constexpr double kMidpoint = 0x1.ffffffp127;
    // NaN needs its own test since comparisons with it are false; it would otherwise end up as
    // infinity.
    if (std::isnan(value) || std::fabs(value) <= kMax)
        return static_cast<float>(value);
    const float sign = value < 0 ? -1.0F : 1.0F;
    // The midpoint itself goes to infinity, as in rounding half to even.
    if (std::fabs(value) < kMidpoint)
        return sign * std::numeric_limits<float>::max();
    return sign * std::numeric_limits<float>::infinity();
}

double Reader::read_f64() {
    if (!ok())
        return 0.0;
    const auto n = hook_number("f64");
    return n ? number_value(*n) : 0.0;
}

float Reader::read_f32() {
    if (!ok())
        return 0.0F;
    const auto n = hook_number("f32");
    if (!n)
        return 0.0F;
    // Integers go straight to float, as a detour through double could round twice. Even the
    // largest 64-bit value is far below FLT_MAX.
    switch (n->kind) {
        case Number::Kind::Unsigned:
            return static_cast<float>(n->u);
        case Number::Kind::Signed:
            return static_cast<float>(n->i);
        case Number::Kind::Float:
            break;
    }
    return detail::narrow_to_f32(n->f);
}

Json Reader::read_value() {
    if (!ok())
        return nullptr;
    // Goes through Content, so of repeated keys the last value remains.
    return hook_content().to_json();
}

Content Reader::read_content() {
    if (!ok())
        return {};
    return hook_content();
}

void Reader::skip() {
    if (ok())
        hook_skip();
}

void Reader::read_unit() {
    // The flag lets a reader over kept content take an empty object as unit; read_null passes
    // false and insists on null.
    if (ok())
        hook_unit("unit", true);
}

void Reader::read_null(std::string_view expecting) {
    if (ok())
        hook_unit(expecting, false);
}

Reader::Form Reader::begin(std::string_view expecting, bool array_ok, bool object_ok) {
    if (!ok())
        return Form::None;
    return hook_begin(expecting, array_ok, object_ok);
}

bool Reader::next_member(std::string& key) {
    if (!hook_next_key(key))
        return false;
    // The key goes on the path before the colon is checked, so a missing colon is reported under
    // that key. A true result does not promise success; the value read that follows checks ok().
    push_key(key);
    hook_value();
    return true;
}

bool Reader::next_element(std::size_t index) {
    // The index is pushed first so that a fault between elements names the place reached, as in
    // "files[0]: EOF while parsing a list". Only a true result leaves it on the path.
    push_index(index);
    if (hook_next_element())
        return true;
    pop();
    return false;
}

void Reader::end(Form form) {
    hook_end(form, true);
}

void Reader::adopt(const Error& error) {
    // Keeps the category and message but takes this reader's own path and position, since those of
    // the other reader belong to another input.
    raise(error.category, error.message, here());
}

Content Content::object(std::vector<Member> members) {
    Content out;
    out.kind = Kind::Object;
    out.members = std::move(members);
    return out;
}

Json Content::to_json() const {
    switch (kind) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return boolean;
        case Kind::Number:
            switch (number.kind) {
                case Number::Kind::Unsigned:
                    return number.u;
                case Number::Kind::Signed:
                    return number.i;
                case Number::Kind::Float:
                    return number.f;
            }
            return nullptr;
        case Kind::String:
            return string;
        case Kind::Array: {
            Json out = Json::array();
            for (const Content& element : elements)
                out.push_back(element.to_json());
            return out;
        }
        case Kind::Object:
            break;
    }
    Json out = Json::object();
    for (const Member& member : members)
        out[member.key] = member.value.to_json();
    return out;
}

Content Content::from_json(const Json& value) {
    Content out;
    switch (value.type()) {
        case Json::value_t::boolean:
            out.kind = Kind::Bool;
            out.boolean = value.get<bool>();
            break;
        case Json::value_t::number_unsigned:
            out.kind = Kind::Number;
            out.number.u = value.get<std::uint64_t>();
            break;
        case Json::value_t::number_integer: {
            out.kind = Kind::Number;
            const auto i = value.get<std::int64_t>();
            // Json can hold a non-negative integer as signed; storing it as unsigned gives each
            // integer one form, so 5 is Unsigned and -5 is Signed.
            if (i >= 0) {
                out.number.u = static_cast<std::uint64_t>(i);
            } else {
                out.number.kind = Number::Kind::Signed;
                out.number.i = i;
            }
            break;
        }
        case Json::value_t::number_float:
            out.kind = Kind::Number;
            out.number.kind = Number::Kind::Float;
            out.number.f = value.get<double>();
            break;
        case Json::value_t::string:
            out.kind = Kind::String;
            out.string = value.get<std::string>();
            break;
        case Json::value_t::array:
            out.kind = Kind::Array;
            for (const Json& element : value)
                out.elements.push_back(from_json(element));
            break;
        case Json::value_t::object:
            out.kind = Kind::Object;
            for (const auto& [key, member] : value.items())
                out.members.push_back(Member{key, from_json(member)});
            break;
        // Null needs no change; other value types that Content has no kind for, such as binary,
        // also end up as the default Content.
        default:
            break;
    }
    return out;
}

std::optional<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> variants) {
    std::optional<std::size_t> found;
    read_enum(variants, [&found](Reader& r, std::size_t index, VariantForm form) {
        if (form == VariantForm::Object)
            r.read_unit();
        found = index;
    });
    // The callback sets found even when read_unit has failed, so the error must be checked before
    // the index is returned.
    if (!ok())
        return std::nullopt;
    return found;
}

tl::expected<Json, Error> parse(std::string_view text) {
    return from_str<Json>(text);
}

}  // namespace common::json
