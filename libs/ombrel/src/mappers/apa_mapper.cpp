/*
 * Finds an author-year citation such as "(Smith & Jones, 2020)" or "Smith (2020)" and the line of
 * the reference section that belongs to it. apa_find_reference tries the parenthetical pattern
 * first and falls back to the narrative one; citation_info_from turns the groups of either match
 * into authors, year and page. From these apa_match_reference builds a new pattern, which is
 * searched for in the references. The narrative form has its own search, which works backwards
 * from each "(" with a year instead of trying every position of the text.
 */
#include "ombrel/mappers/apa_mapper.hpp"

#include <set>

#include "../mapper_support.hpp"
#include "common/log.hpp"

namespace ombrel::mappers {
namespace {

constexpr std::string_view kTarget = "ombrel::mappers::apa_mapper::matcher";
constexpr std::string_view kHeading = "References";

// The year list is "[,\s]*" between years: the same spans and groups as an optional comma followed by white
// space, repeated, but without the exponential backtracking of that nesting when a citation stays open.
constexpr std::string_view kParenthetical = R"((?x)
(?:\(|^) # (or start of line), in case '(' is missing
\s*
(?:
    (?: # Author block
        (?:([\w\s]+?),\s*)? # Author 1 (optional)
        (?:([\w\s]+?),\s*)? # Author 2 (optional)
        (?:([\w\s]+?),\s*)? # Author 3 (optional)
        (?:([\w\s]+?),\s*)? # Author 4 (optional)
        (?:&|and)\s+([\w\s]+?),\s* # Author 5 (required if any above matched)
        |
        ([\w\s]+?)\s+(?:&|and)\s+([\w\s]+?),\s* # 2 authors
        |
        (?:(?P<multiple_author>[\w\s]+?))\s?et\s?al\.,\s* # et al.
        |
        ([\w\s]+?),\s* # Single author
    )
    (?P<ref_paper_list>
        (?:\d{4}[a-z]?(?:,\s*p\.\s*\d+)?[,\s]*)+ # Paper year, page no
    )
)
(?:\)|$|;|\.) # Close ), or end, or semicolon, or period
)";

// Differs from kParenthetical in that no comma is needed between the last author and the year,
// because "(" separates them. Both patterns feed citation_info_from, so their author groups have
// to stay in the same order.
constexpr std::string_view kNarrative = R"((?x)
(?:
    (?: # Author block
        (?:([\w\s]+?),\s*)? # Author 1 (optional)
        (?:([\w\s]+?),\s*)? # Author 2 (optional)
        (?:([\w\s]+?),\s*)? # Author 3 (optional)
        (?:([\w\s]+?),\s*)? # Author 4 (optional)
        (?:&|and)\s+([\w\s]+?)\s* # Author 5 (required if any above matched)
        |
        ([\w\s]+?)\s+(?:&|and)\s+([\w\s]+?)\s* # 2 authors
        |
        (?:(?P<multiple_author>[\w\s]+?))\s?et\s?al\.\s* # et al.
        |
        ([\w\s]+?)\s* # Single author
    )
    \(
    (?P<ref_paper_list>
        (?:\d{4}[a-z]?(?:,\s*p\.\s*\d+)?[,\s]*)+ # Paper year, page no
    )
    (?:\)|$)
)
)";

// Groups are numbered by their opening brackets, named ones included: 1 to 5 for a list of
// authors, 6 and 7 for two authors, 8 for the name before "et al." and 9 for a single author. A
// capturing group added in front of these shifts both constants.
constexpr std::size_t kMultipleAuthorGroup = 8;
constexpr std::size_t kLastAuthorGroup = 9;

// The word boundaries reject four digits inside a longer number, while a suffix letter stays part
// of the year, as in "2020a".
const common::text::Regex& year_regex() {
    static const common::text::Regex re = detail::fixed_regex(R"(\b\d{4}[a-z]?\b)", kTarget);
    return re;
}

// Accepts "p." and "pp." and takes ranges whole, with a hyphen, an en dash or an em dash: "pp.
// 12-15" gives "12-15".
const common::text::Regex& pages_regex() {
    static const common::text::Regex re =
        detail::fixed_regex("p{1,2}\\.\\s*([\\d\\-\u2013\u2014]+)", kTarget);
    return re;
}

// The length is checked first so that the loop stays within the text. Anything may follow the
// digits: "2020a" passes and "202" doesn't.
bool starts_with_four_digits(std::string_view s) {
    if (s.size() <= 3) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// Quotes and backslashes are escaped so that the entries stay distinguishable; the names a and b"c
// give ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += '"';
        for (const char c : items[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

const common::text::Regex& apa_parenthetical_regex() {
    static const common::text::Regex re = detail::fixed_regex(kParenthetical, kTarget);
    return re;
}

const common::text::Regex& apa_narrative_regex() {
    static const common::text::Regex re = detail::fixed_regex(kNarrative, kTarget);
    return re;
}

// Used when year_regex finds nothing in the list. It takes a whole comma-separated piece as the
// year, and a later year or page replaces an earlier one. "(2020a, p. 12)" gives the year "2020a"
// and the page "12".
YearAndPage split_ref_paper_list(std::string_view list) {
    while (!list.empty() && (list.front() == '(' || list.front() == ')')) {
        list.remove_prefix(1);
    }
    while (!list.empty() && (list.back() == '(' || list.back() == ')')) {
        list.remove_suffix(1);
    }
    list = common::text::trim(list);
    YearAndPage out;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        const std::string_view piece = common::text::trim(list.substr(pos, comma - pos));
        pos = comma + 1;
        if (starts_with_four_digits(piece)) {
            out.year = std::string(piece);
        } else if (piece.substr(0, 2) == "p.") {
            std::string_view rest = piece;
            // Removes repeated markers, so "p.p.12" gives "12". A bare "p." leaves the page unset.
            while (rest.substr(0, 2) == "p.") {
                rest.remove_prefix(2);
            }
            rest = common::text::trim(rest);
            if (!rest.empty()) {
                out.page = std::string(rest);
            }
        }
    }
    return out;
}

namespace {

// The narrative pattern anchored at the search start. Without start optimisation a try at one position
// costs what the match itself costs, not a scan of the rest of the text for a required "(".
const common::text::Regex& anchored_narrative_regex() {
    static const common::text::Regex re =
        detail::fixed_regex("(*NO_START_OPT)\\G" + std::string(kNarrative), kTarget);
    return re;
}

// "(" and a year: every narrative match holds one, right after its author block.
const common::text::Regex& open_year_regex() {
    static const common::text::Regex re = detail::fixed_regex(R"(\(\d{4})", kTarget);
    return re;
}

// Tests the one character at the search start, which \G enforces. The set leaves out "." because
// first_narrative_match allows it in one place only.
const common::text::Regex& author_char_regex() {
    static const common::text::Regex re = detail::fixed_regex(R"(\G[\w\s,&])", kTarget);
    return re;
}

const common::text::Regex& space_char_regex() {
    static const common::text::Regex re = detail::fixed_regex(R"(\G\s)", kTarget);
    return re;
}

// Whether the character that ends at `end` (and starts after `floor`) matches `re`; gives its start.
std::optional<std::size_t> char_before(std::string_view text, std::size_t end, std::size_t floor,
                                       const common::text::Regex& re) {
    // Steps back over UTF-8 continuation bytes, at most three, since a character has no more than
    // four bytes. For a two-byte character ending at 5, `prev` goes from 4 to 3. `end` must be
    // greater than `floor`, or the first step would leave the allowed range.
    std::size_t prev = end - 1;
    while (prev > floor && end - prev < 4 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) {
        --prev;
    }
    const auto m = re.find(text, prev);
    // The match has to end exactly at `end`; otherwise it isn't the character in question.
    if (!m || m->end != end) {
        return std::nullopt;
    }
    return prev;
}

// The first match of the narrative pattern, found without trying every position of the text. A match is
// an author block directly followed by "(" and a year. The block holds word characters, white space, ","
// and "&", and one "." only in the "et al." that may end it, followed by white space alone. So a match
// starts within the run of such characters that ends at the first "(" + year it uses, and a match through a
// later "(" + year cannot start before an earlier one, since "(" cannot be part of a block. Trying the
// starts of each such run in order gives the leftmost-first match of a plain search.
std::optional<common::text::Captures> first_narrative_match(std::string_view text) {
    // Moves to just after each "(" that gave no match, so the backward walks for successive
    // parentheses don't overlap.
    std::size_t floor = 0;
    std::optional<common::text::Captures> found;
    open_year_regex().for_each_match(text, [&](const common::text::Captures& open) {
        const std::size_t paren = open.whole().start;
        std::size_t start = paren;
        // White space goes first because the "." of "et al." may stand before it. In "Lee et al.
        // (2020)" this loop passes the space, the next step takes the ".", and the last loop runs
        // back to the "L".
        while (start > floor) {
            if (const auto prev = char_before(text, start, floor, space_char_regex())) {
                start = *prev;
            } else {
                break;
            }
        }
        if (start > floor && text[start - 1] == '.') {
            --start;
        }
        while (start > floor) {
            if (const auto prev = char_before(text, start, floor, author_char_regex())) {
                start = *prev;
            } else {
                break;
            }
        }
        // Advances by whole characters so that no try begins inside a UTF-8 sequence. In "In 2019,
        // Lee (2020)" the tries from 0 to 7 fail because of the comma, and the one at 8 matches "
        // Lee (2020)".
        for (std::size_t s = start; s < paren; s += common::text::char_len_at(text, s)) {
            if (auto caps = anchored_narrative_regex().captures(text, s)) {
                found = std::move(caps);
                // Returning false ends the scan at the first match.
                return false;
            }
        }
        floor = paren + 1;
        return true;
    });
    return found;
}

// Reads the groups by number and name, so it works for both citation patterns. It gives nothing
// without a match, and also when no group holds a usable author name.
std::optional<CitationInfo> citation_info_from(const std::optional<common::text::Captures>& caps) {
    if (!caps) {
        return std::nullopt;
    }
    CitationInfo info;
    std::set<std::string, std::less<>> seen;
    for (std::size_t g = 1; g <= kLastAuthorGroup; ++g) {
        const auto captured = caps->get(g);
        if (!captured) {
            continue;
        }
        const std::string_view name = common::text::trim(*captured);
        // A repeated name is kept only once, at its first place, so the authors stay in the order
        // of the text.
        if (name.empty() || !seen.emplace(name).second) {
            continue;
        }
        // \w covers digits, so a year can land in an author group. In "(2019, 2020)" the single
        // author is "2019"; it is skipped here, no author is left, and the match is discarded.
        if (starts_with_four_digits(name)) {
            continue;
        }
        info.authors.emplace_back(name);
    }
    if (info.authors.empty()) {
        return std::nullopt;
    }
    info.et_al = caps->matched(kMultipleAuthorGroup);
    // A group that took no part in the match counts as an empty list, which leads to the fallback
    // below.
    const std::string_view list = caps->get("ref_paper_list").value_or(std::string_view());
    // Only the first year is used: "2019, 2020" gives 2019. The page is searched for in the whole
    // list, not just next to that year.
    if (const auto year = year_regex().find(list)) {
        info.year = std::string(list.substr(year->start, year->size()));
        if (const auto pages = pages_regex().captures(list)) {
            if (const auto page = pages->get(1)) {
                info.page = std::string(*page);
            }
        }
    } else {
        auto fallback = split_ref_paper_list(list);
        info.year = std::move(fallback.year);
        info.page = std::move(fallback.page);
    }
    // This is the whole match, including the bracket and closing sign where the pattern took them,
    // as in "(Smith & Jones, 2020)".
    info.citation_text = std::string(caps->str());
    return info;
}

}  // namespace

// The pattern passed in must have its author groups at 1 to 9 and name the year list
// ref_paper_list.
std::optional<CitationInfo> apa_citation_info(const common::text::Regex& pattern, std::string_view text) {
    return citation_info_from(pattern.captures(text));
}

std::optional<CitationInfo> apa_narrative_citation_info(std::string_view text) {
    return citation_info_from(first_narrative_match(text));
}

// Joins the author part, the year, the page if there is one, and the rest of the line. The year
// 2020 with page 12 ends in 2020.*?12.*?(?:\n|$), so the page has to occur after the year for a
// reference to match.
std::optional<common::text::Regex> apa_match_reference(const CitationInfo& info) {
    // The level is checked first so that the author list is only formatted when the message can be
    // shown.
    if (common::log::enabled(common::log::Level::debug, kTarget)) {
        common::log::debug(kTarget, "Tracing authors in CitationInfo: {}", debug_list(info.authors));
    }
    std::string expr = author_match_expr(info.authors);
    // After "et al." the reference may list further authors, so a comma and any text up to the
    // year are allowed in between.
    if (info.et_al) {
        expr += "\\s?,.*?";
    }
    expr += info.year;
    expr += ".*?";
    if (info.page) {
        expr += *info.page;
    }
    expr += ".*?(?:\\n|$)";
    common::log::debug(kTarget, "reference match_expr: {}", expr);
    auto compiled = common::text::Regex::compile(expr);
    if (!compiled) {
        common::log::error(kTarget, "Build apa reference regex failed: {}", compiled.error().to_string());
        return std::nullopt;
    }
    return *compiled;
}

std::optional<CitationReference> apa_find_reference(std::string_view text, std::string_view ref_section) {
    auto info = apa_citation_info(apa_parenthetical_regex(), text);
    // Also reached when the parenthetical pattern matched but yielded no author, not only when it
    // found nothing.
    if (!info) {
        info = apa_narrative_citation_info(text);
    }
    if (!info) {
        // A text without a citation ends quietly here, whereas a citation without a reference is
        // logged as an error below.
        return std::nullopt;
    }
    common::log::debug(kTarget, "found citation text: {}", info->citation_text);
    const auto pattern = apa_match_reference(*info);
    // A pattern that didn't compile is treated like one that found nothing, so both cases end in
    // the same error.
    const auto m = pattern ? pattern->find(ref_section) : std::nullopt;
    if (!m) {
        common::log::error(kTarget, "Can't find reference for citation: {}", info->citation_text);
        return std::nullopt;
    }
    // The match includes the line feed that ends the entry; trimming removes it.
    return CitationReference{info->citation_text,
                             std::string(common::text::trim(ref_section.substr(m->start, m->size())))};
}

std::string ApaMapper::style_signature() const {
    // Expects a letter after the heading word where AmaMapper expects a number. This is what
    // separates the two styles, as both use the same heading.
    return std::string(kHeading) + "\\s+[A-Za-z]+";
}

tl::expected<const common::text::Regex*, common::text::RegexError> ApaMapper::section_regex() const {
    // Compiled once, with a failure kept too; the pointer handed out refers to this static object.
    static const auto re = detail::heading_regex(kHeading);
    return detail::borrow(re);
}

const common::text::Regex* ApaMapper::citation_pattern() const {
    // Static because its address is returned and has to outlive the call.
    static const common::text::Regex re =
        detail::fixed_regex(R"(^[\w\s\.,\(\-&]*(;[a-z,\.\d\s\)]*)*$)", kTarget);
    return &re;
}

std::optional<CitationReference> ApaMapper::find_reference(std::string_view citation_text,
                                                           std::string_view ref_section) const {
    return apa_find_reference(citation_text, ref_section);
}

}  // namespace ombrel::mappers
