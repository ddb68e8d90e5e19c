// Writers: compact and pretty JSON text with the system's number form and escaping.
#include <charconv>
#include <cmath>
#include <common/json.hpp>
#include <common/text.hpp>

namespace common::json {

namespace {

// Lays out the shortest digits of a finite, non-zero value. `exponent` is the decimal exponent of the
// first digit (value = d.ddd × 10^exponent). 64-bit values use plain notation for 1e-5 < |x| < 1e16,
// 32-bit ones for 1e-6 < |x| < 1e13; elsewhere the exponent form ("1e16", "1.5e-7").
std::string layout(bool negative, std::string_view digits, int exponent, int max_plain, int min_plain) {
    // The branches below depend on how many integer digits the value has, which is kk, and on how
    // many zeros must follow the digits, which is k. For 123.456 the digits are "123456" and the
    // exponent 2, so kk = 3 and k = -3.
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= |x| < 10^kk
    const int k = kk - length;
    std::string out = negative ? "-" : "";
    // With k at or above zero the value is whole, and ".0" keeps it readable as a float. 1e15 has
    // kk = 16 and k = 15, so it becomes "1", fifteen zeros and ".0"; 1e16 has kk = 17 and falls
    // through to the exponent form.
    if (k >= 0 && kk <= max_plain) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_plain) {
        // The decimal point falls inside the digits: kk = 3 splits "123456" into "123" and "456".
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > min_plain && kk <= 0) {
        // The value is below one. 1e-5 has kk = -4, just above the 64-bit bound of -5, and gives
        // "0." plus four zeros plus "1"; 1e-6 has kk = -5 and takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // A single digit gets no decimal point, so the result is "1e16" and not "1.e16". The
        // exponent carries a sign only when negative.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Lets to_chars find the shortest digits that round-trip, then takes its scientific text apart
// into sign, digits and exponent so that layout can choose the notation.
template <class F>
std::string format_float(F value, int max_plain, int min_plain) {
    // JSON has no number for NaN or the infinities.
    if (!std::isfinite(value))
        return "null";
    // layout expects a non-zero value. Negative zero compares equal to zero, so its sign has to be
    // read with signbit.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    const bool negative = text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char ch : text.substr(0, e)) {
        if (ch != '.')
            digits += ch;
    }
    // At least one digit must stay, because layout reads digits[0].
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // to_chars writes a plus sign, as in "1e+15", but from_chars does not accept one.
    if (exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    return layout(negative, digits, exponent, max_plain, min_plain);
}

// Appends the text as a JSON string literal, going byte by byte through ASCII and run by run
// through the rest. A slash and 0x7f pass unescaped.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A run of non-ASCII bytes goes through the lossy decoder, which keeps well-formed sequences
            // and turns each maximal ill-formed subsequence into one U+FFFD (an ASCII byte always ends one).
            std::size_t end = i;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) {
                ++end;
            }
            out += common::text::decode_lossy(text.substr(i, end - i));
            i = end;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// Recurses once per nesting level and appends to one shared string. An indent of 0 means compact
// output; otherwise `depth` is the level of the value being written, so children are indented by
// depth + 1 and the closing bracket by depth.
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
    auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            out += format_f64(v.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            append_quoted(out, v.template get_ref<const std::string&>());
            return;
        // Bytes are written as an array of decimal numbers, which stays on one line even in pretty
        // output.
        case nlohmann::json::value_t::binary: {
            out += '[';
            bool first = true;
            for (const auto byte : v.get_binary()) {
                if (!first)
                    out += ',';
                first = false;
                out += std::to_string(byte);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::array: {
            // Empty containers return early, since the code below would put a line break between
            // the brackets in pretty mode.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first)
                    out += ',';
                first = false;
                if (indent > 0)
                    newline(depth + 1);
                write(out, item, indent, depth + 1);
            }
            if (indent > 0)
                newline(depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // Keys are written in the container's own iteration order, so the JSON type passed in
            // decides between sorted and insertion order.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first)
                    out += ',';
                first = false;
                if (indent > 0)
                    newline(depth + 1);
                append_quoted(out, it.key());
                out += indent > 0 ? ": " : ":";
                write(out, it.value(), indent, depth + 1);
            }
            if (indent > 0)
                newline(depth);
            out += '}';
            return;
        }
    }
}

template <class J>
std::string dump(const J& value, int indent) {
    std::string out;
    write(out, value, indent, 0);
    return out;
}

}  // namespace

std::string format_f64(double value) {
    return format_float(value, 16, -5);
}
std::string format_f32(float value) {
    return format_float(value, 13, -6);
}

// Widens through the shortest decimal text instead of a cast, so that the double prints like the
// float. 0.7F gives 0.7, where a plain cast would give about 0.699999988.
double from_f32(float value) {
    // Non-finite values skip the text step; format_f64 later writes them as null.
    if (!std::isfinite(value))
        return static_cast<double>(value);
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    double out = 0.0;
    std::from_chars(buf, result.ptr, out);
    return out;
}

std::string quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string to_string(const Json& value) {
    return dump(value, 0);
}
std::string to_string(const OrderedJson& value) {
    return dump(value, 0);
}
std::string to_string_pretty(const Json& value) {
    return dump(value, 2);
}
std::string to_string_pretty(const OrderedJson& value) {
    return dump(value, 2);
}

}  // namespace common::json
