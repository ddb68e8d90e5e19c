/*
 * Brings line text into the forms that the paragraph rules compare, and answers small questions
 * about it: how long it is, whether a serial number fits the ones before it, whether a font is a
 * math font. Text is UTF-8 throughout, so string sizes are bytes, and code that needs characters
 * steps through them with next_char. The regexes come from the shared pattern set, which
 * pattern_by_name also opens to callers by name.
 */
#include <array>
#include <string>

#include "quenda/text_rules.hpp"
#include "stages/patterns.hpp"

namespace quenda {
namespace {

using common::text::append_utf8;
using common::text::next_char;

// The search resumes behind the inserted text, so replacing "]" with "] " doesn't find its own
// output again. `from` must not be empty: it would be found at each position and the loop would
// not end.
void replace_all_literal(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

std::string join_matches(const stages::LazyRegex& re, std::string_view text, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& span : re->find_iter(text)) {
        if (!first) {
            out += separator;
        }
        out += text.substr(span.start, span.size());
        first = false;
    }
    return out;
}

// The digit and numeral shapes of a serial number: digit runs, or each Chinese numeral, blanked.
std::string digit_shape(std::string_view s) {
    // "3." turns into " ." and then ".", the same as "1."; the second trim drops the blank left by
    // a leading or trailing number.
    auto blanked = stages::DIGIT_RUN_REGEX->replace_all(common::text::trim(s), " ");
    return std::string(common::text::trim(blanked));
}

// Each numeral leaves its own blank and the result isn't trimmed again, so serials with one and
// with two numerals differ in shape even if their punctuation agrees.
std::string numeral_shape(std::string_view s) {
    return stages::CN_NUMERAL_CHAR_REGEX->replace_all(common::text::trim(s), " ");
}

constexpr std::array<std::string_view, 9> kMathFonts = {"CMMI10", "CMR7",   "CMMI7",  "CMMI6",      "CMEX9",
                                                        "CMMI9",  "CMSY10", "MSBM10", "CambriaMath"};

}  // namespace

std::string to_half_width(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = next_char(text, pos);
        if (c == U'\u3000') {
            c = U' ';
        } else if (c >= U'\uFF01' && c <= U'\uFF5E') {
            // The full-width forms U+FF01 to U+FF5E lie 0xFEE0 above ASCII 0x21 to 0x7E: U+FF11
            // becomes 0x31, "1".
            c -= 0xFEE0;
        }
        append_utf8(out, c);
    }
    // The input is tested, since both kinds of bracket look alike in `out`. One full-width bracket
    // is enough to put a space after each "]", including those that were ASCII before.
    if (text.find("\xEF\xBC\xBD") != std::string_view::npos) {  // "］"
        replace_all_literal(out, "]", "] ");
    }
    return out;
}

std::string join_cjk_runs(std::string_view text, bool include_digits, std::string_view separator) {
    return join_matches(include_digits ? stages::CJK_DIGIT_RUN_REGEX : stages::CJK_RUN_REGEX, text,
                        separator);
}

// A candidate fits if it shares its digit or numeral shape with some earlier serial, or if it can
// open a new sequence by ending in one. "3." after "1." fits by shape; "(三)" after "一、" does
// neither and breaks the sequence.
bool breaks_serial_sequence(std::string_view candidate, const std::vector<std::string>& earlier_serials) {
    if (earlier_serials.empty()) {
        return false;
    }
    const auto digits = digit_shape(candidate);
    const auto numerals = numeral_shape(candidate);
    for (auto it = earlier_serials.rbegin(); it != earlier_serials.rend(); ++it) {
        // Empty serials match nothing; a list of them alone still reaches the tests for a new
        // sequence below.
        if (it->empty()) {
            continue;
        }
        if (digit_shape(*it) == digits || numeral_shape(*it) == numerals) {
            return false;
        }
    }
    const auto digit_join = join_matches(stages::ASCII_DIGIT_RUN_REGEX, candidate, " ");
    const auto numeral_join = join_matches(stages::CN_NUMERAL_RUN_REGEX, candidate, " ");
    // The text's last digit counts, not its value: "1.1" is joined to "1 1" and passes, and so
    // would "21".
    if (digit_join.ends_with("1")) {
        return false;
    }
    // The size is in bytes, and one numeral takes three in UTF-8, so a lone "一" is long enough.
    if (numeral_join.size() > 2 && numeral_join.ends_with("一")) {
        return false;
    }
    return true;
}

std::string normalize_line_text(std::string_view text) {
    std::string s(text);
    replace_all_literal(s, "\uF075", "◼");
    replace_all_literal(s, "\uF06C", "◼");
    replace_all_literal(s, "\uF0D8", "◼");
    // Two spaces here, where to_half_width makes a single one of the same character.
    replace_all_literal(s, "\u3000", "  ");
    replace_all_literal(s, "\x01", " ");
    // Kangxi radicals and ideographic annotation marks that stand for numerals.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNumerals = {{
        {"⼀", "一"},
        {"⼆", "二"},
        {"⼋", "八"},
        {"⼗", "十"},
        {"㆒", "一"},
        {"㆓", "二"},
        {"㆔", "三"},
        {"㆕", "四"},
    }};
    for (const auto& [from, to] : kNumerals) {
        replace_all_literal(s, from, to);
    }
    return s;
}

// One ideograph switches the measure from words to characters for the whole text: "AB 中文" counts
// 4, its Latin letters included, while "Hello world" counts 2.
std::size_t text_units(std::string_view text) {
    if (stages::CJK_REGEX->is_match(text)) {
        const auto rest = stages::TEXT_UNIT_REGEX->replace_all(text, "");
        std::size_t count = 0;
        for (std::size_t pos = 0; pos < rest.size(); ++count) {
            (void)next_char(rest, pos);  // only the count of characters matters
        }
        return count;
    }
    const auto rest = stages::LEADER_RUN_REGEX->replace_all(text, "");
    std::size_t words = 0;
    bool in_word = false;
    std::string_view view(rest);
    // A word is counted at its first character after white space or the start, so runs of spaces
    // add nothing.
    for (std::size_t pos = 0; pos < view.size();) {
        const bool space = common::text::is_white_space(next_char(view, pos));
        if (!space && !in_word) {
            ++words;
        }
        in_word = !space;
    }
    return words;
}

std::size_t paragraph_text_units(const ParagraphRef& paragraph) {
    return text_units(paragraph_text(paragraph));
}

bool is_math_font(std::string_view font_name) {
    for (auto name : kMathFonts) {
        if (name == font_name) {
            return true;
        }
    }
    return false;
}

// Returns a pointer to the pattern's own regex, or nullptr for an unknown name, which callers must
// check.
const common::text::Regex* pattern_by_name(std::string_view name) {
    for (const auto* p : stages::all_patterns()) {
        if (p->name() == name) {
            return &p->get();
        }
    }
    return nullptr;
}

}  // namespace quenda
