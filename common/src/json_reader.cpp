// The strict reader: a streaming reader over JSON text that tracks line and column, and a reader over
// value trees. Both report faults with the same messages; see common/json.hpp.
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
    if (std::isnan(n.f))
        return "floating point `NaN`";
    if (std::isinf(n.f))
        return n.f > 0 ? "floating point `inf`" : "floating point `-inf`";
    return "floating point `" + format_f64(n.f) + "`";
}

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

namespace {

constexpr int kEnd = -1;
constexpr int kDepthBudget = 128;

const char* const kEofValue = "EOF while parsing a value";
const char* const kEofList = "EOF while parsing a list";
const char* const kEofObject = "EOF while parsing an object";
const char* const kEofString = "EOF while parsing a string";

class TextReader final : public Reader {
  public:
    explicit TextReader(std::string_view text) : s_(text) {}

  protected:
    std::optional<Position> here() const override { return position_of(i_); }

    bool hook_null() override {
        if (!ok() || ws_peek() != 'n')
            return false;
        ++i_;
        ident("ull");
        return true;
    }

    std::optional<bool> hook_bool(std::string_view expecting) override {
        const int c = ws_peek();
        if (c == kEnd)
            return eof_value<bool>();
        if (c == 't' || c == 'f') {
            ++i_;
            if (!ident(c == 't' ? "rue" : "alse"))
                return std::nullopt;
            return c == 't';
        }
        invalid_type(expecting);
        return std::nullopt;
    }

    std::optional<Number> hook_number(std::string_view expecting) override {
        const int c = ws_peek();
        if (c == kEnd)
            return eof_value<Number>();
        if (c == '-' || (c >= '0' && c <= '9'))
            return number(true);
        invalid_type(expecting);
        return std::nullopt;
    }

    std::optional<std::string> hook_string(std::string_view expecting) override {
        const int c = ws_peek();
        if (c == kEnd)
            return eof_value<std::string>();
        if (c == '"') {
            ++i_;
            return string(true);
        }
        invalid_type(expecting);
        return std::nullopt;
    }

    void hook_unit(std::string_view expecting, bool) override {
        const int c = ws_peek();
        if (c == kEnd) {
            eof_value<bool>();
        } else if (c == 'n') {
            ++i_;
            ident("ull");
        } else {
            invalid_type(expecting);
        }
    }

    Content hook_content() override {
        Content out;
        const int c = ws_peek();
        if (c == kEnd) {
            eof_value<bool>();
            return out;
        }
        switch (c) {
            case 'n':
                ++i_;
                ident("ull");
                return out;
            case 't':
            case 'f':
                ++i_;
                ident(c == 't' ? "rue" : "alse");
                out.kind = Content::Kind::Bool;
                out.boolean = c == 't';
                return out;
            case '"': {
                ++i_;
                auto s = string(true);
                out.kind = Content::Kind::String;
                if (s)
                    out.string = std::move(*s);
                return out;
            }
            case '[': {
                out.kind = Content::Kind::Array;
                if (!enter())
                    return out;
                for (std::size_t i = 0;; ++i) {
                    push_index(i);
                    const bool more = hook_next_element();
                    if (more)
                        out.elements.push_back(hook_content());
                    pop();
                    if (!more || !ok())
                        break;
                }
                hook_end(Form::Array, false);
                return out;
            }
            case '{': {
                out.kind = Content::Kind::Object;
                if (!enter())
                    return out;
                std::string key;
                while (hook_next_key(key)) {
                    push_key(key);
                    hook_value();
                    Content value = hook_content();
                    pop();
                    if (!ok())
                        break;
                    out.members.push_back(Content::Member{key, std::move(value)});
                }
                hook_end(Form::Object, false);
                return out;
            }
            default:
                break;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            if (const auto n = number(true)) {
                out.kind = Content::Kind::Number;
                out.number = *n;
            }
            return out;
        }
        peek_error(Category::Syntax, "expected value");
        return out;
    }

    // Skips one value without building it and without a depth budget.
    void hook_skip() override {
        std::vector<char> stack;
        while (ok()) {
            int c = ws_peek();
            bool opened = false;
            switch (c) {
                case kEnd:
                    peek_error(Category::Eof, kEofValue);
                    return;
                case 'n':
                    ++i_;
                    ident("ull");
                    break;
                case 't':
                    ++i_;
                    ident("rue");
                    break;
                case 'f':
                    ++i_;
                    ident("alse");
                    break;
                case '"':
                    ++i_;
                    string(false);
                    break;
                case '[':
                case '{':
                    ++i_;
                    stack.push_back(static_cast<char>(c));
                    opened = true;
                    break;
                default:
                    if (c == '-' || (c >= '0' && c <= '9')) {
                        number(false);
                        break;
                    }
                    peek_error(Category::Syntax, "expected value");
                    return;
            }
            if (!ok())
                return;
            bool accept_comma = !opened;
            if (stack.empty())
                return;
            // Close every container that ends here; stop at a comma or at the next member.
            for (;;) {
                c = ws_peek();
                const char frame = stack.back();
                if (c == ',' && accept_comma) {
                    ++i_;
                    break;
                }
                if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                    ++i_;
                    stack.pop_back();
                    if (stack.empty())
                        return;
                    accept_comma = true;
                    continue;
                }
                if (c == kEnd) {
                    peek_error(Category::Eof, frame == '[' ? kEofList : kEofObject);
                    return;
                }
                if (accept_comma) {
                    peek_error(Category::Syntax,
                               frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                    return;
                }
                break;
            }
            if (stack.back() == '{') {
                c = ws_peek();
                if (c == kEnd) {
                    peek_error(Category::Eof, kEofObject);
                    return;
                }
                if (c != '"') {
                    peek_error(Category::Syntax, "key must be a string");
                    return;
                }
                ++i_;
                if (!string(false))
                    return;
                hook_value();
            }
        }
    }

    Form hook_begin(std::string_view expecting, bool array_ok, bool object_ok) override {
        const int c = ws_peek();
        if (c == kEnd) {
            eof_value<bool>();
            return Form::None;
        }
        if ((c == '[' && array_ok) || (c == '{' && object_ok)) {
            if (!enter())
                return Form::None;
            return c == '[' ? Form::Array : Form::Object;
        }
        invalid_type(expecting);
        return Form::None;
    }

    bool hook_next_element() override {
        if (!ok())
            return false;
        int c = ws_peek();
        if (c == ']')
            return false;
        if (c == ',' && !first_.back()) {
            ++i_;
            c = ws_peek();
        } else if (c == kEnd) {
            peek_error(Category::Eof, kEofList);
            return false;
        } else if (first_.back()) {
            first_.back() = false;
        } else {
            peek_error(Category::Syntax, "expected `,` or `]`");
            return false;
        }
        if (c == ']') {
            peek_error(Category::Syntax, "trailing comma");
            return false;
        }
        if (c == kEnd) {
            peek_error(Category::Eof, kEofValue);
            return false;
        }
        return true;
    }

    bool hook_next_key(std::string& key) override {
        if (!ok())
            return false;
        push_unknown();
        const bool found = next_key(key);
        pop();
        return found;
    }

    void hook_value() override {
        if (!ok())
            return;
        const int c = ws_peek();
        if (c == ':') {
            ++i_;
        } else if (c == kEnd) {
            peek_error(Category::Eof, kEofObject);
        } else {
            peek_error(Category::Syntax, "expected `:`");
        }
    }

    void hook_end(Form form, bool) override {
        ++depth_;
        first_.pop_back();
        if (!ok()) {
            if (pending()) {
                // The record's own fault is reported after its closing bracket.
                const int c = ws_peek();
                if (form == Form::Object && c == '}') {
                    ++i_;
                } else if (form == Form::Array && c == ']') {
                    ++i_;
                } else if (form == Form::Array && c == ',') {
                    ++i_;
                    ws_peek();
                }
                resolve_pending();
            }
            return;
        }
        const int c = ws_peek();
        if (form == Form::Object) {
            if (c == '}') {
                ++i_;
            } else if (c == ',') {
                peek_error(Category::Syntax, "trailing comma");
            } else if (c == kEnd) {
                peek_error(Category::Eof, kEofObject);
            } else {
                peek_error(Category::Syntax, "trailing characters");
            }
            return;
        }
        if (c == ']') {
            ++i_;
        } else if (c == ',') {
            ++i_;
            peek_error(Category::Syntax, ws_peek() == ']' ? "trailing comma" : "trailing characters");
        } else if (c == kEnd) {
            peek_error(Category::Eof, kEofList);
        } else {
            peek_error(Category::Syntax, "trailing characters");
        }
    }

    std::optional<std::pair<std::string, VariantForm>> hook_variant() override {
        const int c = ws_peek();
        if (c == kEnd)
            return eof_value<std::pair<std::string, VariantForm>>();
        if (c == '"') {
            ++i_;
            auto name = string(true);
            if (!name)
                return std::nullopt;
            return std::pair{std::move(*name), VariantForm::Name};
        }
        if (c == '{') {
            if (!enter())
                return std::nullopt;
            auto name = hook_string("variant identifier");
            if (!name)
                return std::nullopt;
            return std::pair{std::move(*name), VariantForm::Object};
        }
        peek_error(Category::Syntax, "expected value");
        return std::nullopt;
    }

    void hook_end_variant() override {
        ++depth_;
        first_.pop_back();
        if (!ok()) {
            resolve_pending();
            return;
        }
        const int c = ws_peek();
        if (c == '}') {
            ++i_;
        } else if (c == kEnd) {
            error_here(Category::Eof, kEofObject);
        } else {
            error_here(Category::Syntax, "expected value");
        }
    }

    void hook_finish(bool strict) override {
        if (strict && ok() && ws_peek() != kEnd)
            peek_error(Category::Syntax, "trailing characters");
    }

  private:
    Position position_of(std::size_t index) const {
        Position p;
        for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++p.line;
                p.column = 0;
            } else {
                ++p.column;
            }
        }
        return p;
    }

    // A fault at the last byte read, or at the byte looked at but not taken.
    void error_here(Category c, std::string message) { raise(c, std::move(message), position_of(i_)); }
    void peek_error(Category c, std::string message) {
        raise(c, std::move(message), position_of(std::min(s_.size(), i_ + 1)));
    }

    template <class T>
    std::optional<T> eof_value() {
        peek_error(Category::Eof, kEofValue);
        return std::nullopt;
    }

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEnd; }
    int ws_peek() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
        return peek();
    }
    static bool digit(int c) { return c >= '0' && c <= '9'; }

    bool pending() const { return Reader::pending_state(); }

    bool enter() {
        if (--depth_ == 0) {
            peek_error(Category::Syntax, "recursion limit exceeded");
            return false;
        }
        ++i_;
        first_.push_back(true);
        return true;
    }

    bool ident(std::string_view rest) {
        for (const char expected : rest) {
            if (i_ >= s_.size()) {
                error_here(Category::Eof, kEofValue);
                return false;
            }
            if (s_[i_++] != expected) {
                error_here(Category::Syntax, "expected ident");
                return false;
            }
        }
        return true;
    }

    // Reads a number at the current byte ('-' or a digit). Without `convert` it only checks the syntax.
    std::optional<Number> number(bool convert) {
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative)
            ++i_;
        if (i_ >= s_.size()) {
            error_here(Category::Eof, kEofValue);
            return std::nullopt;
        }
        const int first = static_cast<unsigned char>(s_[i_++]);
        if (first == '0') {
            if (digit(peek())) {
                peek_error(Category::Syntax, "invalid number");
                return std::nullopt;
            }
        } else if (digit(first)) {
            while (digit(peek()))
                ++i_;
        } else {
            error_here(Category::Syntax, "invalid number");
            return std::nullopt;
        }
        const std::size_t int_end = i_;
        bool is_float = false;
        if (peek() == '.') {
            ++i_;
            is_float = true;
            if (!digit(peek())) {
                if (peek() == kEnd) {
                    peek_error(Category::Eof, kEofValue);
                } else {
                    peek_error(Category::Syntax, "invalid number");
                }
                return std::nullopt;
            }
            while (digit(peek()))
                ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            is_float = true;
            if (peek() == '+' || peek() == '-')
                ++i_;
            if (i_ >= s_.size()) {
                error_here(Category::Eof, kEofValue);
                return std::nullopt;
            }
            if (!digit(static_cast<unsigned char>(s_[i_++]))) {
                error_here(Category::Syntax, "invalid number");
                return std::nullopt;
            }
            while (digit(peek()))
                ++i_;
        }
        if (!convert)
            return Number{};
        const std::string_view text = s_.substr(start, i_ - start);
        Number n;
        if (!is_float) {
            const std::string_view digits =
                s_.substr(negative ? start + 1 : start, int_end - start - negative);
            std::uint64_t value = 0;
            const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            (void)p;
            if (ec == std::errc{}) {
                if (!negative) {
                    n.kind = Number::Kind::Unsigned;
                    n.u = value;
                    return n;
                }
                if (value >= 1 && value <= (std::uint64_t{1} << 63)) {
                    n.kind = Number::Kind::Signed;
                    n.i = static_cast<std::int64_t>(0 - value);
                    return n;
                }
                if (value == 0) {
                    n.kind = Number::Kind::Float;
                    n.f = -0.0;
                    return n;
                }
            }
        }
        n.kind = Number::Kind::Float;
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.f);
        (void)p;
        if (ec == std::errc::result_out_of_range) {
            if (overflows(text)) {
                error_here(Category::Syntax, "number out of range");
                return std::nullopt;
            }
            n.f = negative ? -0.0 : 0.0;
        }
        return n;
    }

    // Whether a decimal text that std::from_chars found out of range is too large (else too small).
    static bool overflows(std::string_view text) {
        if (text[0] == '-')
            text.remove_prefix(1);
        const std::size_t e = text.find_first_of("eE");
        const std::string_view mantissa = text.substr(0, e);
        long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = text.substr(e + 1);
            const bool negative = digits[0] == '-';
            if (digits[0] == '+' || digits[0] == '-')
                digits.remove_prefix(1);
            for (const char ch : digits)
                exponent = std::min<long>(exponent * 10 + (ch - '0'), 1000000);
            if (negative)
                exponent = -exponent;
        }
        const std::size_t dot = mantissa.find('.');
        const std::string_view whole = mantissa.substr(0, dot);
        const std::size_t lead = whole.find_first_not_of('0');
        long magnitude = 0;
        if (lead != std::string_view::npos) {
            magnitude = static_cast<long>(whole.size() - lead);
        } else if (dot != std::string_view::npos) {
            const std::string_view fraction = mantissa.substr(dot + 1);
            magnitude = -static_cast<long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
        }
        return magnitude + exponent > 0;
    }

    // Reads the rest of a string after its opening quote.
    std::optional<std::string> string(bool validate_utf8) {
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) {
                error_here(Category::Eof, kEofString);
                return std::nullopt;
            }
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                if (validate_utf8 && !common::text::is_valid_utf8(out)) {
                    error_here(Category::Syntax, "invalid unicode code point");
                    return std::nullopt;
                }
                return out;
            }
            if (c < 0x20) {
                ++i_;
                error_here(Category::Syntax,
                           "control character (\\u0000-\\u001F) found while parsing a string");
                return std::nullopt;
            }
            ++i_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) {
                error_here(Category::Eof, kEofString);
                return std::nullopt;
            }
            const char e = s_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    if (!unicode_escape(out))
                        return std::nullopt;
                    break;
                default:
                    error_here(Category::Syntax, "invalid escape");
                    return std::nullopt;
            }
        }
    }

    std::optional<std::uint32_t> hex4() {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            error_here(Category::Eof, kEofString);
            return std::nullopt;
        }
        std::uint32_t value = 0;
        const auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, value, 16);
        const bool good = ec == std::errc{} && p == s_.data() + i_ + 4;
        i_ += 4;
        if (!good) {
            error_here(Category::Syntax, "invalid escape");
            return std::nullopt;
        }
        return value;
    }

    bool unicode_escape(std::string& out) {
        const auto first = hex4();
        if (!first)
            return false;
        if (*first >= 0xdc00 && *first <= 0xdfff) {
            error_here(Category::Syntax, "lone leading surrogate in hex escape");
            return false;
        }
        if (*first < 0xd800 || *first > 0xdbff) {
            common::text::append_utf8(out, static_cast<char32_t>(*first));
            return true;
        }
        for (const char expected : {'\\', 'u'}) {
            if (i_ >= s_.size()) {
                error_here(Category::Eof, kEofString);
                return false;
            }
            if (s_[i_++] != expected) {
                error_here(Category::Syntax, "unexpected end of hex escape");
                return false;
            }
        }
        const auto second = hex4();
        if (!second)
            return false;
        if (*second < 0xdc00 || *second > 0xdfff) {
            error_here(Category::Syntax, "lone leading surrogate in hex escape");
            return false;
        }
        common::text::append_utf8(
            out, static_cast<char32_t>((((*first - 0xd800) << 10) | (*second - 0xdc00)) + 0x10000));
        return true;
    }

    bool next_key(std::string& key) {
        int c = ws_peek();
        if (c == '}')
            return false;
        if (c == ',' && !first_.back()) {
            ++i_;
            c = ws_peek();
        } else if (c == kEnd) {
            peek_error(Category::Eof, kEofObject);
            return false;
        } else if (first_.back()) {
            first_.back() = false;
        } else {
            peek_error(Category::Syntax, "expected `,` or `}`");
            return false;
        }
        if (c == '"') {
            ++i_;
            auto s = string(true);
            if (!s)
                return false;
            key = std::move(*s);
            return true;
        }
        if (c == '}') {
            peek_error(Category::Syntax, "trailing comma");
        } else if (c == kEnd) {
            peek_error(Category::Eof, kEofValue);
        } else {
            peek_error(Category::Syntax, "key must be a string");
        }
        return false;
    }

    // What a value is, for "invalid type" faults: reads a scalar to name it.
    void invalid_type(std::string_view expecting) {
        std::string found;
        const int c = peek();
        switch (c) {
            case 'n':
                ++i_;
                if (!ident("ull"))
                    return;
                found = "null";
                break;
            case 't':
            case 'f':
                ++i_;
                if (!ident(c == 't' ? "rue" : "alse"))
                    return;
                found = c == 't' ? "boolean `true`" : "boolean `false`";
                break;
            case '"': {
                ++i_;
                auto s = string(true);
                if (!s)
                    return;
                found = "string " + debug_text::quoted(*s);
                break;
            }
            case '[':
                found = "sequence";
                break;
            case '{':
                found = "map";
                break;
            default:
                if (c == '-' || digit(c)) {
                    const auto n = number(true);
                    if (!n)
                        return;
                    found = describe_number(*n);
                    break;
                }
                peek_error(Category::Syntax, "expected value");
                return;
        }
        error_here(Category::Data, "invalid type: " + found + ", expected " + std::string(expecting));
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = kDepthBudget;
    std::vector<bool> first_;
};

std::string describe_value(const Json& v) {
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

class ValueReader final : public Reader {
  public:
    explicit ValueReader(const Json& value) : cur_(&value) {}

  protected:
    std::optional<Position> here() const override { return std::nullopt; }

    bool hook_null() override { return ok() && cur_->is_null(); }

    std::optional<bool> hook_bool(std::string_view expecting) override {
        if (cur_->is_boolean())
            return cur_->get<bool>();
        return type_error<bool>(expecting);
    }

    std::optional<Number> hook_number(std::string_view expecting) override {
        Number n;
        if (cur_->is_number_unsigned()) {
            n.u = cur_->get<std::uint64_t>();
        } else if (cur_->is_number_integer()) {
            const auto i = cur_->get<std::int64_t>();
            if (i >= 0) {
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = i;
            }
        } else if (cur_->is_number_float()) {
            n.kind = Number::Kind::Float;
            n.f = cur_->get<double>();
        } else {
            return type_error<Number>(expecting);
        }
        return n;
    }

    std::optional<std::string> hook_string(std::string_view expecting) override {
        if (cur_->is_string())
            return cur_->get<std::string>();
        return type_error<std::string>(expecting);
    }

    Content hook_content() override { return Content::from_json(*cur_); }
    void hook_skip() override {}
    void hook_unit(std::string_view expecting, bool) override {
        if (!cur_->is_null())
            type_error<bool>(expecting);
    }

    Form hook_begin(std::string_view expecting, bool array_ok, bool object_ok) override {
        if (cur_->is_array() && array_ok) {
            frames_.push_back(Frame{cur_, 0, cur_->cbegin()});
            return Form::Array;
        }
        if (cur_->is_object() && object_ok) {
            frames_.push_back(Frame{cur_, 0, cur_->cbegin()});
            return Form::Object;
        }
        type_error<bool>(expecting);
        return Form::None;
    }

    bool hook_next_element() override {
        Frame& f = frames_.back();
        if (!ok() || f.index >= f.node->size())
            return false;
        cur_ = &(*f.node)[f.index++];
        return true;
    }

    bool hook_next_key(std::string& key) override {
        Frame& f = frames_.back();
        if (!ok() || f.it == f.node->cend())
            return false;
        key = f.it.key();
        next_value_ = &f.it.value();
        ++f.it;
        return true;
    }

    void hook_value() override { cur_ = next_value_; }

    void hook_end(Form form, bool) override {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (ok() && form == Form::Array && f.index < f.node->size()) {
            raise(Category::Data,
                  "invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array",
                  std::nullopt);
        }
    }

    std::optional<std::pair<std::string, VariantForm>> hook_variant() override {
        if (cur_->is_string())
            return std::pair{cur_->get<std::string>(), VariantForm::Name};
        if (cur_->is_object()) {
            if (cur_->size() != 1) {
                raise(Category::Data, "invalid value: map, expected map with a single key", std::nullopt);
                return std::nullopt;
            }
            frames_.push_back(Frame{cur_, 0, cur_->cbegin()});
            next_value_ = &cur_->cbegin().value();
            return std::pair{cur_->cbegin().key(), VariantForm::Object};
        }
        return type_error<std::pair<std::string, VariantForm>>("string or map");
    }

    void hook_end_variant() override { frames_.pop_back(); }
    void hook_finish(bool) override {}

  private:
    struct Frame {
        const Json* node;
        std::size_t index;
        Json::const_iterator it;
    };

    template <class T>
    std::optional<T> type_error(std::string_view expecting) {
        raise(Category::Data,
              "invalid type: " + describe_value(*cur_) + ", expected " + std::string(expecting),
              std::nullopt);
        return std::nullopt;
    }

    const Json* cur_;
    const Json* next_value_ = nullptr;
    std::vector<Frame> frames_;
};

std::string describe_content(const Content& v) {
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
            break;
    }
    return "map";
}

class ContentReader final : public Reader {
  public:
    explicit ContentReader(const Content& value) : cur_(&value) {}

  protected:
    std::optional<Position> here() const override { return std::nullopt; }

    bool hook_null() override { return ok() && cur_->kind == Content::Kind::Null; }

    std::optional<bool> hook_bool(std::string_view expecting) override {
        if (cur_->kind == Content::Kind::Bool)
            return cur_->boolean;
        return type_error<bool>(expecting);
    }

    std::optional<Number> hook_number(std::string_view expecting) override {
        if (cur_->kind == Content::Kind::Number)
            return cur_->number;
        return type_error<Number>(expecting);
    }

    std::optional<std::string> hook_string(std::string_view expecting) override {
        if (cur_->kind == Content::Kind::String)
            return cur_->string;
        return type_error<std::string>(expecting);
    }

    Content hook_content() override { return *cur_; }
    void hook_skip() override {}
    void hook_unit(std::string_view expecting, bool empty_map_ok) override {
        const bool empty_map = cur_->kind == Content::Kind::Object && cur_->members.empty();
        if (cur_->kind != Content::Kind::Null && !(empty_map_ok && empty_map))
            type_error<bool>(expecting);
    }

    Form hook_begin(std::string_view expecting, bool array_ok, bool object_ok) override {
        if ((cur_->kind == Content::Kind::Array && array_ok) ||
            (cur_->kind == Content::Kind::Object && object_ok)) {
            frames_.push_back(Frame{cur_, 0});
            return cur_->kind == Content::Kind::Array ? Form::Array : Form::Object;
        }
        type_error<bool>(expecting);
        return Form::None;
    }

    bool hook_next_element() override {
        Frame& f = frames_.back();
        if (!ok() || f.index >= f.node->elements.size())
            return false;
        cur_ = &f.node->elements[f.index++];
        return true;
    }

    bool hook_next_key(std::string& key) override {
        Frame& f = frames_.back();
        if (!ok() || f.index >= f.node->members.size())
            return false;
        const Content::Member& member = f.node->members[f.index++];
        key = member.key;
        next_value_ = &member.value;
        return true;
    }

    void hook_value() override { cur_ = next_value_; }

    void hook_end(Form form, bool) override {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (ok() && form == Form::Array && f.index < f.node->elements.size()) {
            raise(Category::Data,
                  "invalid length " + std::to_string(f.node->elements.size()) + ", expected " +
                      std::to_string(f.index) + (f.index == 1 ? " element" : " elements") + " in sequence",
                  std::nullopt);
        }
    }

    std::optional<std::pair<std::string, VariantForm>> hook_variant() override {
        if (cur_->kind == Content::Kind::String)
            return std::pair{cur_->string, VariantForm::Name};
        if (cur_->kind == Content::Kind::Object) {
            if (cur_->members.size() != 1) {
                raise(Category::Data, "invalid value: map, expected map with a single key", std::nullopt);
                return std::nullopt;
            }
            frames_.push_back(Frame{cur_, 1});
            next_value_ = &cur_->members.front().value;
            return std::pair{cur_->members.front().key, VariantForm::Object};
        }
        return type_error<std::pair<std::string, VariantForm>>("string or map");
    }

    void hook_end_variant() override { frames_.pop_back(); }
    void hook_finish(bool) override {}

  private:
    struct Frame {
        const Content* node;
        std::size_t index;
    };

    template <class T>
    std::optional<T> type_error(std::string_view expecting) {
        raise(Category::Data,
              "invalid type: " + describe_content(*cur_) + ", expected " + std::string(expecting),
              std::nullopt);
        return std::nullopt;
    }

    const Content* cur_;
    const Content* next_value_ = nullptr;
    std::vector<Frame> frames_;
};

}  // namespace

std::unique_ptr<Reader> text_reader(std::string_view text) {
    return std::make_unique<TextReader>(text);
}
std::unique_ptr<Reader> value_reader(const Json& value) {
    return std::make_unique<ValueReader>(value);
}
std::unique_ptr<Reader> content_reader(const Content& value) {
    return std::make_unique<ContentReader>(value);
}

void finish(Reader& reader, End end) {
    reader.hook_finish(end == End::Strict);
    reader.resolve_pending();
}

}  // namespace detail

void Reader::raise(Category category, std::string message, std::optional<Position> position) {
    if (error_)
        return;
    error_ = Error{category, std::move(message), position, render_path()};
    pending_ = false;
}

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
    constexpr double kMidpoint = 0x1.ffffffp127;
    if (std::isnan(value) || std::fabs(value) <= kMax)
        return static_cast<float>(value);
    const float sign = value < 0 ? -1.0F : 1.0F;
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
    push_key(key);
    hook_value();
    return true;
}

bool Reader::next_element(std::size_t index) {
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
    if (!ok())
        return std::nullopt;
    return found;
}

tl::expected<Json, Error> parse(std::string_view text) {
    return from_str<Json>(text);
}

}  // namespace common::json
