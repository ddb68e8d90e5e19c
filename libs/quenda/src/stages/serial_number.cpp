/*
 * Finds the serial that opens a text, such as 第12条 in "第12条。 规定", with the byte offset where it
 * ends, and writes integers as Chinese numerals. analyze_serial_number works in a fixed order: it
 * folds the text into P, cuts the candidate S and the rest R out of P, puts them through a chain
 * of rejection tests, and only then normalises S. The tests therefore see S with its marks, spaces
 * and colons still in place. The caller's earlier serials switch off some tests and feed the
 * sequence check.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "quenda/text_rules.hpp"
#include "stages/patterns.hpp"

namespace quenda {
namespace {

using common::text::trim;
using common::text::trim_end;
using stages::LazyRegex;

// Patterns of the rejection and normalisation steps.
inline const LazyRegex kArticleOrDottedRegex{"B4", R"re(第.{1,3}[条章节]|\d[.、]|\d\\.[\d.]{0,2}\d)re"};
inline const LazyRegex kRestRefRegex{"B8", R"re([a-zA-Z\d]{3,6}\.\|^\(\d+\)|^[,.?。;；]|^[A-Za-z]\.)re"};
inline const LazyRegex kOpenBracketRegex{"B8a", R"re([\(（【\[])re"};
inline const LazyRegex kCloseBracketRegex{"B8b", R"re([】）)\]])re"};
// A rest like "12-34", or one that is only digits and a period like "2021.", means the number runs
// on past S.
inline const LazyRegex kRangeRegex{"B9", R"re(^\d{2,4}\s?-\s?\d{2,4}|^\d{2,7}\.$)re"};
inline const LazyRegex kSeparatorCharRegex{"B11", R"re([\\s、.])re"};
inline const LazyRegex kThreeLettersRegex{"B12", R"re([a-zA-Z]{3})re"};
inline const LazyRegex kRomanOrSectionRegex{"B12a", R"re([\(（【\[]?[ivxIVXⅠⅢⅡⅣⅤⅥ]+\s?|^Section)re"};
inline const LazyRegex kFiveDigitsRegex{"B13", R"re(\d{5,})re"};
inline const LazyRegex kSeparatorEndRegex{"B15", R"re([\\s、.)]$)re"};
inline const LazyRegex kSeparatorEndNoParenRegex{"B16", R"re([\\s、.]$)re"};
inline const LazyRegex kTwoDigitsRegex{"B18", R"re(^\d{2})re"};
// Group 1 is the number in front of a counter or numeral: "12条" gives "12".
inline const LazyRegex kNumberBeforeWordRegex{"C11", R"re(([\d\.]+)[第条章节一二三四五六七八九十百零])re"};

// Phrases that open like a serial but are not one. They are matched against S and R joined without
// the space between them, so "10 program" is caught as well as "10program".
inline const std::array<LazyRegex, 5> kFalseSerialPatterns = {
    LazyRegex{"F1", R"re(^Xiangtan)re"},  LazyRegex{"F2", R"re(^47.8倍)re"},
    LazyRegex{"F3", R"re(^78.9万)re"},    LazyRegex{"F4", R"re(^10program)re"},
    LazyRegex{"F5", R"re(^\[61\]中,)re"},
};

// Characters that turn the number before them into a quantity, as 年 does after "3". The array size
// must equal the number of entries: a spare slot would hold an empty mark, and an extra entry does
// not compile.
constexpr std::array<std::string_view, 27> kUnitMarks = {
    "%",  "/",  "-",  "℃",  "℉",  "。", "，", "°",  "度", "件", "类", "个", "次", "辆",
    "条", "位", "只", "支", "元", "篇", "份", "万", "亿", "年", "月", "日", "号",
};

// The first UTF-8 character of s, which may take several bytes. The callers check that R is not
// empty first.
std::string_view first_char(std::string_view s) {
    return s.substr(0, common::text::char_len_at(s, 0));
}

// The last UTF-8 character of s, or s itself when empty. Bytes of the form 10xxxxxx continue a
// character, so the loop steps back over them to the lead byte: for "1。" it passes two such bytes
// and returns the three bytes of 。.
std::string_view last_char(std::string_view s) {
    if (s.empty()) {
        return s;
    }
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    return s.substr(start);
}

bool is_unit_mark(std::string_view c) {
    for (auto m : kUnitMarks) {
        if (m == c) {
            return true;
        }
    }
    return false;
}

bool is_ascii_letter(std::string_view c) {
    return c.size() == 1 && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

// Cuts the suffix off as often as it stands at the end, so "1 22" with suffix "2" becomes "1 ". An
// empty suffix must return early: every string ends with it and the loop would not finish.
void strip_repeated_suffix(std::string& s, std::string_view suffix) {
    if (suffix.empty()) {
        return;
    }
    while (s.size() >= suffix.size() && std::string_view(s).ends_with(suffix)) {
        s.resize(s.size() - suffix.size());
    }
}

// True when the list is empty or its newest entry is blank. With no serial just before, the tests
// that use this are stricter.
bool last_earlier_is_empty(const std::vector<std::string>& earlier) {
    return earlier.empty() || earlier.back().empty();
}

// The number syntax of the final test: sign, digits with at most one "." and an optional exponent, or
// inf, infinity, nan in any case.
std::optional<double> read_number(std::string_view s) {
    // Only the syntax check drops the sign; the conversion further down reads from s.
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        body.remove_prefix(1);
    }
    for (auto word : {"inf", "infinity", "nan"}) {
        if (common::text::ascii_iequals(body, word)) {
            return std::string_view(word) == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                                   : std::numeric_limits<double>::infinity();
        }
    }
    std::size_t i = 0;
    std::size_t digits = 0;
    bool dot = false;
    while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || (body[i] == '.' && !dot))) {
        if (body[i] == '.') {
            dot = true;
        } else {
            ++digits;
        }
        ++i;
    }
    // Stops "", "+" and "."; past this point s has at least one character, which the s[0] below
    // relies on.
    if (digits == 0) {
        return std::nullopt;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
            ++j;
        }
        const std::size_t exp_start = j;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') {
            ++j;
        }
        // An exponent needs a digit of its own: "1e3" reads as 1000, while "1e" and "1e+" are no
        // numbers.
        if (j == exp_start) {
            return std::nullopt;
        }
        i = j;
    }
    // Leftover characters mean no number. In "1.2.3" the scan stops at the second period, so a
    // multi-level serial gives nullopt and passes the final numeric test.
    if (i != body.size()) {
        return std::nullopt;
    }
    double value = 0;
    // std::from_chars accepts a leading minus but not a plus, so the plus is skipped here.
    auto [end, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// The offset -1 marks a rejected text. The final numeric test differs: it also returns no serial,
// but keeps the real offset.
SerialAnalysis rejected() {
    return SerialAnalysis{std::nullopt, -1};
}

}  // namespace

// Writes each digit with its place unit, then shortens the result by text replacement. 12 starts
// as 一十二 and becomes 十二; 20 starts as 二十零 and becomes 二十. A negative number or one of more than
// five digits gives nullopt, as kUnits ends at 万. Zero gives an empty string, not 零.
std::optional<std::string> number_to_chinese(std::int32_t n) {
    static constexpr std::array<std::string_view, 10> kDigits = {"零", "一", "二", "三", "四",
                                                                 "五", "六", "七", "八", "九"};
    static constexpr std::array<std::string_view, 5> kUnits = {"", "十", "百", "千", "万"};
    if (n < 0) {
        return std::nullopt;
    }
    const std::string digits = n == 0 ? std::string{} : std::to_string(n);
    if (digits.size() > 5) {
        return std::nullopt;
    }
    std::string out;
    const std::size_t k = digits.size();
    for (std::size_t i = 0; i < k; ++i) {
        out += kDigits[static_cast<std::size_t>(digits[i] - '0')];
        // The first digit has the highest unit: of three digits, i = 0 takes kUnits[2], 百, and the
        // last digit takes the empty unit.
        out += kUnits[k - 1 - i];
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFixes = {{
        {"一十", "十"},
        {"十零", "十"},
        {"百零", "百"},
        {"千零", "千"},
        {"万零", "万"},
        {"零十", "零"},
        {"零百", "零"},
        {"零千", "零"},
        {"零零", "零"},
    }};
    for (int round = 0; round < 3; ++round) {
        for (const auto& [from, to] : kFixes) {
            for (std::size_t pos = out.find(from); pos != std::string::npos;
                 pos = out.find(from, pos + to.size())) {
                out.replace(pos, from.size(), to);
            }
        }
    }
    return out;
}

// The newest earlier serial is expected last. end_offset counts bytes in P, not in the text passed
// in: "▲▲1。 概述" gives 4, as the two marks are removed before counting. A caller that slices the
// raw text with it would cut at the wrong place.
SerialAnalysis analyze_serial_number(std::string_view text, const std::vector<std::string>& earlier_serials) {
    using namespace stages;
    // A. Preparation and extraction.
    const std::string P = to_half_width(NOTE_MARK_REGEX->replace_all(text, ""));
    // S is the candidate serial and R the trimmed text after it. Both stay empty when the pattern
    // finds nothing, and an empty S is rejected in step B.
    std::string S;
    std::string R;
    std::int64_t end_offset = 0;
    const bool grouped = GROUPED_NUMBER_REGEX->is_match(P);
    if (auto m = SERIAL_PERCENT_STRICT_REGEX->find(P)) {
        S = P.substr(m->start, m->size());
        if (LEADING_ZEROS_REGEX->is_match(S)) {
            S.clear();
        } else {
            // A trailing number of more than three bytes is cut from S. The copy in g keeps the
            // suffix unchanged while S is being shortened.
            if (auto c = TRAILING_NUMBER_REGEX->captures(S); c && c->get(1) && c->get(1)->size() > 3) {
                const std::string g(*c->get(1));
                strip_repeated_suffix(S, g);
                S = std::string(trim(S));
            }
            if (auto c = SECOND_NUMBER_REGEX->captures(S); c && c->get(1) && !c->get(1)->empty()) {
                const std::string g(*c->get(1));
                strip_repeated_suffix(S, g);
                S = std::string(trim(S));
            }
            // The cuts above may have shortened S, so its end is located afresh in P. R starts
            // there and picks up whatever was cut off.
            const auto found = P.find(S);
            end_offset = static_cast<std::int64_t>((found == std::string::npos ? 0 : found) + S.size());
            R = std::string(trim(std::string_view(P).substr(static_cast<std::size_t>(end_offset))));
            // Before 氪 a closing 36 is taken as part of the following word. R and end_offset keep
            // the values computed above.
            if (S.size() > 1 && R.size() > 2 && S.ends_with("36") && R.starts_with("氪")) {
                S = std::string(trim(std::string_view(S).substr(0, S.size() - 2)));
            }
        }
    }

    // B. Rejection tests.
    if (grouped || S.empty()) {
        return rejected();
    }
    if (NON_SERIAL_WORD_REGEX->is_match(SERIAL_SEPARATOR_REGEX->replace_all(S, ""))) {
        return rejected();
    }
    // A text that is nothing but its serial is rejected, unless S has an article or dotted form:
    // "1.2%" passes because of its "1.".
    if (trim(P) == S && !kArticleOrDottedRegex->is_match(S)) {
        return rejected();
    }
    // One trailing space is tolerated: "1。 概述 " passes, while the same text with two is rejected.
    if (P.size() - trim_end(P).size() > 1) {
        return rejected();
    }
    if (auto run = CN_NUMERAL_SPAN_REGEX->find(P)) {
        const std::string_view after = std::string_view(P).substr(run->end);
        const bool free_text = !after.empty() && !SERIAL_SEPARATOR_REGEX->is_match(after);
        auto lead = LEADING_DIGITS_REGEX->find(S);
        if (free_text || (lead && lead->size() > 2)) {
            return rejected();
        }
    }
    if (R.starts_with("et al.") || R.starts_with("days")) {
        return rejected();
    }
    // A rest that opens with punctuation such as a comma, or with one letter and a period, rejects
    // S unless S holds both an opening and a closing bracket.
    if (kRestRefRegex->is_match(R) && !(kOpenBracketRegex->is_match(S) && kCloseBracketRegex->is_match(S))) {
        return rejected();
    }
    if (kRangeRegex->is_match(R)) {
        return rejected();
    }
    {
        const std::string joined = std::string(trim(S)) + std::string(trim(R));
        for (const auto& p : kFalseSerialPatterns) {
            if (p->is_match(joined)) {
                return rejected();
            }
        }
    }
    if (!kSeparatorCharRegex->is_match(S) && !R.empty() && is_unit_mark(first_char(R))) {
        return rejected();
    }
    if (kThreeLettersRegex->is_match(S) && !kRomanOrSectionRegex->is_match(S)) {
        return rejected();
    }
    if (kFiveDigitsRegex->is_match(S)) {
        return rejected();
    }
    {
        // Counts kinds of separator, not separators: "1.2.3" has one kind and passes, "1.2-3" has
        // two and is rejected.
        const int kinds = (S.find('.') != std::string::npos) + (S.find("、") != std::string::npos) +
                          (S.find('-') != std::string::npos);
        if (kinds >= 2) {
            return rejected();
        }
    }
    const std::string cjk = join_cjk_runs(S, false, "");
    // Without a preceding serial, a rest that opens with a letter rejects S: "1。 Results" fails
    // alone or after a blank entry, but passes after "1。".
    if (!R.empty() && cjk.empty() && !kSeparatorEndRegex->is_match(S) &&
        last_earlier_is_empty(earlier_serials)) {
        const auto c = first_char(R);
        // 个人 is a word of its own, not the counter 个. "2。 个人简介" does not get this far, as the
        // earlier unit test has rejected it.
        const bool unit = is_unit_mark(c) && !(R.size() > 5 && R.starts_with("个人"));
        if (is_ascii_letter(c) || unit) {
            return rejected();
        }
    }
    // Equal sizes mean that S is CJK text throughout. Sizes are in bytes, so nine bytes are three
    // common Chinese characters.
    if (cjk.size() == S.size() && !kSeparatorEndNoParenRegex->is_match(S) &&
        last_earlier_is_empty(earlier_serials) && (R.size() > 9 || SERIAL_SEPARATOR_REGEX->is_match(R))) {
        return rejected();
    }
    {
        // The CJK text holds no pattern syntax, so the pattern always compiles.
        auto finished = common::text::Regex::compile(cjk + R"re(\\s完[)）\]】}」]$)re");
        if (finished && finished->is_match(P)) {
            return rejected();
        }
    }
    // "10:" before "30" looks like a time of day, not a serial.
    if (cjk.empty() && !R.empty() && S.ends_with(":") && kTwoDigitsRegex->is_match(R)) {
        return rejected();
    }
    {
        static constexpr std::array<std::string_view, 12> kNumerals = {"一", "二", "三", "四", "五", "六",
                                                                       "七", "八", "九", "十", "百", "零"};
        // The sequence is checked only when S ends in a digit or a listed numeral; "1。" ends in 。
        // and skips it.
        const auto last = last_char(S);
        bool numeric = last.size() == 1 && last[0] >= '0' && last[0] <= '9';
        for (auto n : kNumerals) {
            numeric = numeric || last == n;
        }
        if (numeric && breaks_serial_sequence(S, earlier_serials)) {
            return rejected();
        }
    }

    // C. Normalisation.
    for (bool again = true; again;) {
        // Runs until no mark is left in front, so mixed marks in any order go too. end_offset is
        // not adjusted: "■1。 概述" gives "1。" with 7, which still counts the three bytes of ■.
        again = false;
        for (std::string_view mark : {"√", "■", "□", "☐"}) {
            if (S.starts_with(mark)) {
                S.erase(0, mark.size());
                again = true;
            }
        }
    }
    // Only an unclosed parenthesis is dropped: "(1" becomes "1", while "(二)。" stays whole.
    if (LEADING_OPEN_PAREN_REGEX->is_match(S) && !CLOSE_PAREN_REGEX->is_match(S)) {
        for (bool again = true; again;) {
            again = false;
            for (std::string_view open : {"(", "（"}) {
                if (S.starts_with(open)) {
                    S.erase(0, open.size());
                    again = true;
                }
            }
        }
    }
    S = CONTROL_MARK_REGEX->replace_all(S, "");
    for (std::size_t pos = S.find("．"); pos != std::string::npos; pos = S.find("．", pos + 1)) {
        // The full-width period takes three bytes in UTF-8, hence the length 3.
        S.replace(pos, 3, ".");
    }
    S = std::string(trim_end(S));
    std::erase(S, ' ');
    for (bool again = true; again;) {
        again = false;
        for (std::string_view colon : {":", "："}) {
            if (S.ends_with(colon)) {
                S.resize(S.size() - colon.size());
                again = true;
            }
        }
    }
    if (auto c = CN_NUMERAL_HEAD_REGEX->captures(S)) {
        S = std::string(c->get(1).value_or(""));
    }
    if (auto c = ARTICLE_HEAD_REGEX->captures(S)) {
        S = std::string(c->get(1).value_or(""));
    }
    // Puts the article number into Chinese numerals: 第12条 becomes 第十二条. This must run before the
    // kNumberBeforeWordRegex step, which would otherwise see "12条" and reduce S to "12".
    if (auto c = ARTICLE_DIGITS_REGEX->captures(S)) {
        const auto digits = c->get(2).value_or("");
        std::int32_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc{} || end != digits.data() + digits.size()) {
            n = 0;
        }
        if (auto chinese = number_to_chinese(n)) {
            S = std::string(c->get(1).value_or("")) + *chinese + std::string(c->get(3).value_or(""));
        }
    }
    if (auto c = kNumberBeforeWordRegex->captures(S)) {
        S = std::string(c->get(1).value_or(""));
    }
    if (auto c = LONG_NUMBER_TAIL_REGEX->captures(S)) {
        S = std::string(c->get(1).value_or(""));
    }
    S = to_half_width(S);

    // D. Final numeric test.
    if (auto v = read_number(S); v && *v >= 1000.0) {
        return SerialAnalysis{std::nullopt, end_offset};
    }
    return SerialAnalysis{std::move(S), end_offset};
}

}  // namespace quenda
