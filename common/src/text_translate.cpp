// Rewrites a pattern of the programs' dialect into PCRE2 syntax. PCRE2 (with UTF and UCP) already agrees on
// most of it; the rewrite pins down what differs: the Unicode classes, word boundaries, \u escapes, ASCII
// POSIX classes, white space inside classes under (?x), and the (?u) flag that PCRE2 does not know.
#include <array>
#include <cctype>
#include <vector>

#include "common/text.hpp"

namespace common::text {
namespace {

// The bare items go inside a class that is being built; the two constants below are complete
// classes for use on their own. All three must list the same properties, or \w, \W and \b would
// disagree about what a word character is.
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
constexpr std::string_view kWordClass = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
constexpr std::string_view kNotWordClass = "[^\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

// A boundary is a place where exactly one side is a word character; the negated form needs both
// sides alike. At either end of the text the positive lookaround fails and the negative one
// succeeds, so an end counts as a non-word side.
std::string boundary(bool negated) {
    const std::string w(kWordClass);
    if (negated) {
        return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
    }
    return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

// The items are class contents without brackets, ready to be added to a class body.
struct PosixClass {
    std::string_view name;
    std::string_view items;
};
// Under PCRE2_UCP the engine would widen several of these names to Unicode, and [[:alpha:]] would
// accept "é". Spelling out the ranges keeps them to ASCII.
constexpr std::array<PosixClass, 14> kPosix = {{
    {"alnum", "0-9A-Za-z"},
    {"alpha", "A-Za-z"},
    {"ascii", "\\x{0}-\\x{7F}"},
    {"blank", "\\t "},
    {"cntrl", "\\x{0}-\\x{1F}\\x{7F}"},
    {"digit", "0-9"},
    {"graph", "!-~"},
    {"lower", "a-z"},
    {"print", " -~"},
    {"punct", "!-/:-@\\[-`{-~"},
    {"space", "\\t\\n\\x{B}\\f\\r "},
    {"upper", "A-Z"},
    {"word", "0-9A-Za-z_"},
    {"xdigit", "0-9A-Fa-f"},
}};

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Rewrites one pattern in a single pass from left to right. i_ is the read position, and each
// helper starts with i_ on the character that selected it and leaves i_ after what it consumed. An
// instance serves one run, since run moves the output away.
class Translator {
  public:
    explicit Translator(std::string_view p) : p_(p) {}

    std::string run() {
        while (i_ < p_.size()) {
            const char c = p_[i_];
            // Tested before the brackets, so a "[" or "(" inside a comment opens nothing. White
            // space outside classes needs no handling: it is copied, and the engine skips it
            // because the x flag is copied too.
            if (x_ && c == '#') {
                copy_comment();
            } else if (c == '\\') {
                out_ += escape(false);
            } else if (c == '[') {
                character_class();
            } else if (c == '(') {
                open_group();
            } else if (c == ')') {
                // Leaving a group restores the x setting from before it, so in "(?x:a b) c" the
                // second space is literal again. A ")" with no open group is copied for the engine
                // to reject.
                if (!stack_.empty()) {
                    x_ = stack_.back();
                    stack_.pop_back();
                }
                out_ += c;
                ++i_;
            } else {
                out_ += c;
                ++i_;
            }
        }
        return std::move(out_);
    }

  private:
    void copy_comment() {
        while (i_ < p_.size() && p_[i_] != '\n') {
            out_ += p_[i_++];
        }
    }

    // A code-point escape after "\u" or "\U": fixed digits or a braced run. Returns false when the text is
    // neither, leaving the escape to the engine (which rejects it).
    bool code_point(std::size_t digits, std::string& into) {
        if (i_ < p_.size() && p_[i_] == '{') {
            const std::size_t close = p_.find('}', i_);
            if (close == std::string_view::npos) {
                return false;
            }
            into += "\\x{" + std::string(p_.substr(i_ + 1, close - i_ - 1)) + "}";
            i_ = close + 1;
            return true;
        }
        if (i_ + digits > p_.size()) {
            return false;
        }
        for (std::size_t k = 0; k < digits; ++k) {
            if (!is_hex(p_[i_ + k])) {
                return false;
            }
        }
        into += "\\x{" + std::string(p_.substr(i_, digits)) + "}";
        i_ += digits;
        return true;
    }

    // One escape at `i_` (a backslash); inside a class the result is class items.
    std::string escape(bool in_class) {
        ++i_;
        if (i_ >= p_.size()) {
            // A pattern that ends in a lone backslash passes it on, and the engine reports the
            // error.
            return "\\";
        }
        const char e = p_[i_++];
        std::string r;
        switch (e) {
            case 'w':
                return in_class ? std::string(kWordItems) : std::string(kWordClass);
            case 'W':
                return std::string(kNotWordClass);  // a class handles \W itself
            case 's':
                return "\\p{White_Space}";
            case 'S':
                return "\\P{White_Space}";
            case 'b':
                // Inside a class \b means the backspace character, not a boundary.
                return in_class ? "\\x{8}" : boundary(false);
            case 'B':
                return boundary(true);
            case 'u':
            case 'U':
                if (code_point(e == 'u' ? 4 : 8, r)) {
                    return r;
                }
                return std::string("\\") + e;
            case 'p':
            case 'P':
                r = std::string("\\") + e;
                // The braced name is copied in one piece, so in a (?x) class it is not taken apart
                // as class text. In the short form "\pL" the letter is copied by the caller's
                // loop.
                if (i_ < p_.size() && p_[i_] == '{') {
                    const std::size_t close = p_.find('}', i_);
                    const std::size_t stop = close == std::string_view::npos ? p_.size() : close + 1;
                    r += p_.substr(i_, stop - i_);
                    i_ = stop;
                }
                return r;
            default:
                break;
        }
        // The backslash and its character are consumed together, so "\[" and "\(" open nothing and
        // "\]" does not close a class. Under (?x) an escaped space survives for the same reason.
        r = std::string("\\") + e;
        // Keep a multi-byte character whole after its backslash.
        while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) {
            r += p_[i_++];
        }
        return r;
    }

    // Collects the class contents in body and writes the class only at the end, because a \W found
    // on the way can change the form of the whole result.
    void character_class() {
        ++i_;
        bool negated = false;
        if (i_ < p_.size() && p_[i_] == '^') {
            negated = true;
            ++i_;
        }
        std::string body;
        bool not_word = false;
        // A "]" in first place is a literal member, as in "[]a]", and is escaped to make that
        // explicit.
        if (i_ < p_.size() && p_[i_] == ']') {
            body += "\\]";
            ++i_;
        }
        while (i_ < p_.size() && p_[i_] != ']') {
            const char c = p_[i_];
            // PCRE2's plain x flag keeps white space inside classes, so it is dropped here: "[b
            // c]" becomes "[bc]".
            if (x_ && is_space(c)) {
                ++i_;
            } else if (c == '\\') {
                // \W stands for everything outside several properties, which cannot be written as
                // items of a larger class. It is only noted here and combined with the body below.
                if (i_ + 1 < p_.size() && p_[i_ + 1] == 'W') {
                    not_word = true;
                    i_ += 2;
                } else {
                    body += escape(true);
                }
            } else if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                posix_class(body);
            } else if (c == '[') {
                // A nested "[" is a literal. Escaping it stops the engine from reading "[." or
                // "[=" as the start of a POSIX item.
                body += "\\[";
                ++i_;
            } else {
                body += c;
                ++i_;
            }
        }
        if (i_ < p_.size()) {
            ++i_;  // the closing bracket
        } else {
            // Unterminated: hand the engine something it rejects the same way.
            out_ += std::string("[") + (negated ? "^" : "") + body;
            return;
        }
        // With \W present the class becomes a group, so a quantifier after it covers the whole.
        // "[\W\d]" turns into "a digit or a non-word character". "[^\W\d]" turns into "a word
        // character that is not a digit", which finds "ab" in "1ab2". With \W alone, one of the
        // two ready-made classes is enough.
        if (!not_word) {
            out_ += std::string("[") + (negated ? "^" : "") + body + "]";
        } else if (body.empty()) {
            out_ += negated ? kWordClass : kNotWordClass;
        } else if (!negated) {
            out_ += "(?:[" + body + "]|" + std::string(kNotWordClass) + ")";
        } else {
            out_ += "(?:(?![" + body + "])" + std::string(kWordClass) + ")";
        }
    }

    void posix_class(std::string& body) {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
            const std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
            for (const auto& pc : kPosix) {
                if (pc.name == name) {
                    body += pc.items;
                    i_ = close + 2;
                    return;
                }
            }
            body += p_.substr(i_, close + 2 - i_);  // negated or unknown: the engine decides
            i_ = close + 2;
            return;
        }
        // With no ":]" ahead this is no POSIX class, so the "[" is a literal and the ":" is read
        // next as an ordinary character.
        body += "\\[";
        ++i_;
    }

    // Saves the x setting for the matching ")" to restore, then looks for inline flags, which are
    // the only group syntax that is rewritten.
    void open_group() {
        stack_.push_back(x_);
        if (i_ + 1 >= p_.size() || p_[i_ + 1] != '?') {
            out_ += '(';
            ++i_;
            return;
        }
        // Inline flags: "(?flags)" or "(?flags:".
        std::size_t j = i_ + 2;
        while (j < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '-')) {
            ++j;
        }
        // Covers forms without a flag list, such as "(?:", "(?=", "(?<name>" and "(?P<name>". Only
        // "(?" is copied, and the main loop handles the rest.
        if (j == i_ + 2 || j >= p_.size() || (p_[j] != ')' && p_[j] != ':') || p_[i_ + 2] == 'P') {
            out_ += "(?";
            i_ += 2;
            return;
        }
        bool on = true;
        bool x = x_;
        std::string flags;
        for (std::size_t k = i_ + 2; k < j; ++k) {
            const char f = p_[k];
            if (f == '-') {
                on = false;
                flags += f;
            } else if (f == 'u' && on) {
                // Unicode mode is always on.
            } else {
                if (f == 'x') {
                    x = on;
                }
                flags += f;
            }
        }
        // A "-" with nothing after it switches nothing off, so "(?i-)" becomes "(?i)".
        if (!flags.empty() && flags.back() == '-') {
            flags.pop_back();
        }
        if (p_[j] == ')') {
            // "(?flags)" opens no group, and its ")" is skipped below, so the saved entry must go
            // or the next ")" would restore the wrong setting. The new x value lasts until the
            // enclosing group closes.
            stack_.pop_back();
            x_ = x;
            // "(?u)" alone leaves no flags and writes nothing. The form with ":" is still written,
            // as "(?:", because its ")" comes later.
            if (!flags.empty()) {
                out_ += "(?" + flags + ")";
            }
        } else {
            x_ = x;
            out_ += "(?" + flags + ":";
        }
        i_ = j + 1;
    }

    // A view of the caller's pattern, which must outlive the translator.
    std::string_view p_;
    std::size_t i_ = 0;
    // Whether (?x) is in force at i_.
    bool x_ = false;
    // One entry for each open group: the value of x_ before its "(".
    std::vector<bool> stack_;
    std::string out_;
};

}  // namespace

// Reports no errors of its own; a malformed pattern comes out still malformed, and pcre2_compile
// rejects it.
std::string translate_pattern(std::string_view pattern) {
    return Translator(pattern).run();
}

}  // namespace common::text
