// The streaming reader over JSON text, which tracks line and column for its faults.
#include <charconv>
#include <cmath>
#include <common/debug_text.hpp>
#include <common/json.hpp>
#include <common/text.hpp>
#include <sstream>

namespace common::json::detail {
namespace {

// Lies outside 0 to 255, the range peek gives for real bytes, so no byte can be taken for the end.
constexpr int kEnd = -1;
// enter fails when the count reaches zero, so 127 open containers fit and the 128th is refused.
constexpr int kDepthBudget = 128;

const char* const kEofValue = "EOF while parsing a value";
const char* const kEofList = "EOF while parsing a list";
const char* const kEofObject = "EOF while parsing an object";
const char* const kEofString = "EOF while parsing a string";

// Reads values straight from the text, with i_ at the next unread byte. A read hook skips blanks,
// decides by the byte it finds and moves i_ past what it took; closing brackets are left to
// hook_end and hook_end_variant, except in hook_skip. The hooks either check ok() themselves or
// rely on their caller to do so, and raise keeps the first error. After a successful enter, the
// matching closing hook restores depth_ and first_.
class TextReader final : public Reader {
  public:
    // Keeps only a view, so the text must outlive the reader.
    explicit TextReader(std::string_view text) : s_(text) {}

  protected:
    std::optional<Position> here() const override { return position_of(i_); }

    // Takes nothing but blanks unless an n comes next, so the value can still be read as another
    // type. Once the n is seen the result is true even if the word is misspelled; the error tells.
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

    // The unnamed flag asks whether an empty map may pass; in text it never does.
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

    // Builds the tree by recursion, whose depth enter limits. After a fault it returns what it had
    // so far, so a caller has to check ok() before using the result.
    Content hook_content() override {
        Content out;
        const int c = ws_peek();
        if (c == kEnd) {
            // Called only to raise the error; the type argument has no meaning here.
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
                // A refused enter has pushed nothing onto first_, so hook_end must not run.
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
                // Runs after a fault too: it gives back the level and the flag that enter took,
                // and takes the closing bracket if all went well.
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
        // Holds the open brackets, innermost last, so depth costs heap memory and not call stack.
        // For [1,{"a":2}] it grows to [ and {, then shrinks to empty at the last bracket.
        std::vector<char> stack;
        // Each round starts at a value: it reads one scalar or takes one opening bracket, then the
        // part below moves on to the next value or returns.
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
            // Right after an opening bracket no comma may come, so [,1] ends with "expected value"
            // when the comma is met as a value.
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
            // The key and its colon are taken here, so the next round finds the member's value.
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
        // The bracket is taken only for an allowed form. Otherwise invalid_type names the
        // container and leaves it unread, with None telling the caller that nothing was opened.
        if ((c == '[' && array_ok) || (c == '{' && object_ok)) {
            if (!enter())
                return Form::None;
            return c == '[' ? Form::Array : Form::Object;
        }
        invalid_type(expecting);
        return Form::None;
    }

    // Moves to the next element and takes the comma before it. A false result means either the
    // closing bracket, left for hook_end, or a fault.
    bool hook_next_element() override {
        if (!ok())
            return false;
        int c = ws_peek();
        if (c == ']')
            return false;
        // first_.back() is true until an element has been asked for. A comma is a separator only
        // after that; in [,1] it is left to be read as a value, which fails.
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
        // While the key is read its name is not known. The Unknown segment shows as a question
        // mark below a known path and is popped before next_member pushes the real key.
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

    // Closes what enter opened and must run once for it. The flag is not used for text.
    void hook_end(Form form, bool) override {
        // Undone before anything is checked, so the state is right on every way out.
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
            // ws_peek moves i_ before peek_error works out the position, so for [[],"t",3] read as
            // two fields the fault is at the 3, column 9.
            peek_error(Category::Syntax, ws_peek() == ']' ? "trailing comma" : "trailing characters");
        } else if (c == kEnd) {
            peek_error(Category::Eof, kEofList);
        } else {
            peek_error(Category::Syntax, "trailing characters");
        }
    }

    // For a name the whole value is taken. For an object only the brace and the key are: the colon
    // and payload follow, and hook_end_variant has to close it.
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
        // One key is the rule, so a comma is a fault as well. The position is the last byte read,
        // not the byte found.
        const int c = ws_peek();
        if (c == '}') {
            ++i_;
        } else if (c == kEnd) {
            error_here(Category::Eof, kEofObject);
        } else {
            error_here(Category::Syntax, "expected value");
        }
    }

    // Without strict the text after the value is left unread and unchecked.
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
    // Counts the byte looked at as if it were read. The limit to the text size keeps a fault at
    // the end on the last byte, so empty input gives column 0.
    void peek_error(Category c, std::string message) {
        raise(c, std::move(message), position_of(std::min(s_.size(), i_ + 1)));
    }

    template <class T>
    std::optional<T> eof_value() {
        peek_error(Category::Eof, kEofValue);
        return std::nullopt;
    }

    // The cast matters: as a signed char the byte 0xff would equal kEnd.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEnd; }
    int ws_peek() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
        return peek();
    }
    static bool digit(int c) { return c >= '0' && c <= '9'; }

    bool pending() const { return Reader::pending_state(); }

    // The bracket is taken only after the depth check, so a refusal points at the bracket itself.
    // The new flag in first_ says that no child has been read yet.
    bool enter() {
        if (--depth_ == 0) {
            peek_error(Category::Syntax, "recursion limit exceeded");
            return false;
        }
        ++i_;
        first_.push_back(true);
        return true;
    }

    // Matches the rest of null, true or false after its first letter. The wrong byte is taken
    // before the fault, so in nul} the column is that of the brace. What follows the word is left
    // to the next read.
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
            // A zero may not be followed by a digit, so 01 is refused at the 1.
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
        // The empty Number only says that the syntax held; skipped values thus have no range
        // limit, and 1e400 passes there.
        if (!convert)
            return Number{};
        const std::string_view text = s_.substr(start, i_ - start);
        Number n;
        if (!is_float) {
            // negative counts as 0 or 1 here: for -42 at start 0, int_end is 3 and the digits are
            // the 2 bytes from index 1.
            const std::string_view digits =
                s_.substr(negative ? start + 1 : start, int_end - start - negative);
            std::uint64_t value = 0;
            const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            (void)p;
            // An integer beyond 64 bits is not a fault; it falls through to the double conversion
            // below.
            if (ec == std::errc{}) {
                if (!negative) {
                    n.kind = Number::Kind::Unsigned;
                    n.u = value;
                    return n;
                }
                // 2^63 is allowed because it is the magnitude of the smallest int64. Subtracting
                // from 0 in unsigned arithmetic wraps, and the cast gives the negative value
                // without overflow: 5 becomes 2^64 - 5, then -5.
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
        // from_chars gives the same code for too large and too small and leaves n.f unchanged, so
        // the text has to decide.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(text)) {
                error_here(Category::Syntax, "number out of range");
                return std::nullopt;
            }
            // A value too small to hold becomes zero with its sign: -1e-400 gives -0.0.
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
            // The cap stops a long run of digits from overflowing the long.
            for (const char ch : digits)
                exponent = std::min<long>(exponent * 10 + (ch - '0'), 1000000);
            if (negative)
                exponent = -exponent;
        }
        const std::size_t dot = mantissa.find('.');
        const std::string_view whole = mantissa.substr(0, dot);
        const std::size_t lead = whole.find_first_not_of('0');
        // The power of ten of the leading digit, counted so that the value is 0.d times ten to it:
        // 123.4 gives 3, and 0.001 gives -2.
        long magnitude = 0;
        if (lead != std::string_view::npos) {
            magnitude = static_cast<long>(whole.size() - lead);
        } else if (dot != std::string_view::npos) {
            const std::string_view fraction = mantissa.substr(dot + 1);
            magnitude = -static_cast<long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
        }
        // A value out of range is far from 1, so the sign of the sum is enough: 1e400 gives 401,
        // 0.001e-400 gives -402.
        return magnitude + exponent > 0;
    }

    // Reads the rest of a string after its opening quote.
    std::optional<std::string> string(bool validate_utf8) {
        // Collects the decoded bytes. Raw bytes of 0x80 and above pass through unchecked until the
        // closing quote.
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) {
                error_here(Category::Eof, kEofString);
                return std::nullopt;
            }
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                // Tested on the whole decoded string, after the closing quote is taken, so the
                // fault stands at that quote.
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
        // i_ never exceeds the size, so the subtraction cannot wrap. Moving to the end puts the
        // fault at the last byte.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            error_here(Category::Eof, kEofString);
            return std::nullopt;
        }
        std::uint32_t value = 0;
        const auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, value, 16);
        // from_chars stops at the first byte that is not a hex digit, so all four were digits only
        // if p reached the end: 12g4 stops after two.
        const bool good = ec == std::errc{} && p == s_.data() + i_ + 4;
        i_ += 4;
        if (!good) {
            error_here(Category::Syntax, "invalid escape");
            return std::nullopt;
        }
        return value;
    }

    // Turns one escape, or a surrogate pair, into UTF-8. A low half first or a high half without a
    // low one is a fault.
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
        // Each half adds 10 bits. For d83d and de00 these are 0x3d and 0x200, joined to 0xf600;
        // with 0x10000 added that is 0x1f600.
        common::text::append_utf8(
            out, static_cast<char32_t>((((*first - 0xd800) << 10) | (*second - 0xdc00)) + 0x10000));
        return true;
    }

    // Same steps as hook_next_element, but it also reads the key. On false the key is unchanged.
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
        // Expects i_ at the value with blanks skipped. A scalar is read to its end, so the fault
        // stands at its last byte; a malformed scalar gives its own syntax fault instead. A
        // container is named but not entered.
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
    // Levels left; enter takes one and the closing hook gives it back.
    int depth_ = kDepthBudget;
    // One flag per open container, innermost last: true until its first child is reached.
    std::vector<bool> first_;
};

}  // namespace

std::unique_ptr<Reader> text_reader(std::string_view text) {
    return std::make_unique<TextReader>(text);
}

}  // namespace common::json::detail
