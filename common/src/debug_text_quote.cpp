/*
 * Builds one-line debug text from strings, optionals, lists and named fields. quoted and escaped
 * share append_escaped and differ in the outer quotes and in whether an inner double quote gets a
 * backslash. list and Record::field insert their text unchanged, so a caller quotes string values
 * first.
 */
#include <common/debug_text.hpp>
#include <common/text.hpp>

namespace common::debug_text {

namespace {

void append_escaped(std::string& out, std::string_view text, bool quote) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : text::decode_lossy(text)) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test,
        // breaking multi-byte characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += quote ? "\\\"" : "\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10)
                        out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += "}";
                } else {
                    out += ch;
                }
        }
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    return out + "\"";
}

std::string escaped(std::string_view text) {
    std::string out;
    append_escaped(out, text, false);
    return out;
}

std::string quoted_option(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted(*text) + ")" : "None";
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += items[i];
    }
    return out + "]";
}

Record& Record::field(std::string_view name, std::string_view value) {
    // The first field opens the brace, later ones add a comma; a record without fields gets no
    // brace.
    out_ += fields_ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += value;
    fields_ = true;
    return *this;
}

}  // namespace common::debug_text
