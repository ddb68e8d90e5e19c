/*
 * Resolves a parenthesised author-page citation to its entry in the reference section. Three
 * citation forms are tried in a fixed order; the first that matches anywhere in the text supplies
 * the authors and page, from which a one-off expression is built and searched for in the section.
 * A text without a citation gives nothing silently, while a citation without an entry also logs an
 * error.
 */
#include "ombrel/mappers/mla_mapper.hpp"

#include "../mapper_support.hpp"
#include "common/log.hpp"

namespace ombrel::mappers {
namespace {

constexpr std::string_view kTarget = "ombrel::mappers::mla_mapper::matcher";
constexpr std::string_view kHeading = "Works Cited";

// Matches "(Quill 12)". A name is one capital followed by lower-case letters only, so "MacLeaf"
// and a lone "Q" fail, and the page must be followed directly by the closing parenthesis.
const common::text::Regex& single_author_regex() {
    static const common::text::Regex re =
        detail::fixed_regex(R"((?:\((?P<author>[A-Z][a-z]+)\s+(?P<page>\d+)\)))", kTarget);
    return re;
}

const common::text::Regex& two_authors_regex() {
    static const common::text::Regex re = detail::fixed_regex(
        R"((?:\((?P<author_1>[A-Z][a-z]+)\s+and\s+(?P<author_2>[A-Z][a-z]+)\s+(?P<page>\d+)\)))", kTarget);
    return re;
}

// Unlike the gaps in the other forms, those between "et" and "al." and before the page are exactly
// one white space character.
const common::text::Regex& et_al_regex() {
    static const common::text::Regex re =
        detail::fixed_regex(R"((?:\((?P<main_author>[A-Z][a-z]+)\s+et\sal\.\s(?P<page>\d+)\)))", kTarget);
    return re;
}

// Reads the named groups in order into `into`; logs the first missing one.
bool read_groups(const common::text::Captures& caps, std::initializer_list<std::string_view> names,
                 std::vector<std::string>& into, const std::string& citation_text) {
    // On failure `into` may already hold earlier names, so the caller has to drop it.
    for (const auto name : names) {
        const auto g = caps.get(name);
        if (!g) {
            common::log::error(kTarget, "Missing {} in citation: {}", name, citation_text);
            return false;
        }
        into.emplace_back(*g);
    }
    return true;
}

}  // namespace

// Authors and page go in unescaped, which works because the citation forms capture only letters
// and digits. For Quill and 12 the tail is `\s+12.*?(?:\n|$)`: it runs to the end of the line or
// of the section, and 12 also matches the start of 120.
common::text::Regex mla_reference_regex(MlaCitation citation) {
    std::string expr = author_match_expr(citation.authors);
    expr += citation.et_al ? ".*?" : "\\s+";
    expr += citation.page;
    expr += ".*?(?:\\n|$)";
    return detail::fixed_regex(expr, kTarget);
}

std::optional<CitationReference> mla_find_reference(std::string_view text, std::string_view ref_section) {
    struct Form {
        const common::text::Regex& regex;
        std::initializer_list<std::string_view> authors;
        bool et_al;
    };
    // Order decides: in "(Quill and Tarn 3) then (Heron 7)" the one-author form is tried first and
    // picks Heron, although it stands later.
    const Form forms[] = {
        {single_author_regex(), {"author"}, false},
        {two_authors_regex(), {"author_1", "author_2"}, false},
        {et_al_regex(), {"main_author"}, true},
    };
    for (const auto& form : forms) {
        const auto caps = form.regex.captures(text);
        if (!caps) {
            continue;
        }
        const std::string citation_text(caps->str());
        MlaCitation citation;
        citation.et_al = form.et_al;
        std::vector<std::string> page;
        if (!read_groups(*caps, form.authors, citation.authors, citation_text) ||
            !read_groups(*caps, {"page"}, page, citation_text)) {
            return std::nullopt;
        }
        // front() is valid here because read_groups succeeded for exactly one name.
        citation.page = std::move(page.front());
        const auto m = mla_reference_regex(std::move(citation)).find(ref_section);
        if (!m) {
            common::log::error(kTarget, "Can't find reference for citation: {}", citation_text);
            // The form that matched is final: when its entry is missing, the remaining forms are
            // not tried.
            return std::nullopt;
        }
        // The match can begin with the line feed before the entry or with indentation, hence the
        // trim.
        return CitationReference{citation_text,
                                 std::string(common::text::trim(ref_section.substr(m->start, m->size())))};
    }
    return std::nullopt;
}

std::string MlaMapper::style_signature() const {
    return std::string(kHeading);
}

tl::expected<const common::text::Regex*, common::text::RegexError> MlaMapper::section_regex() const {
    static const auto re = detail::heading_regex(kHeading);
    return detail::borrow(re);
}

const common::text::Regex* MlaMapper::citation_pattern() const {
    return nullptr;
}

std::optional<CitationReference> MlaMapper::find_reference(std::string_view citation_text,
                                                           std::string_view ref_section) const {
    return mla_find_reference(citation_text, ref_section);
}

}  // namespace ombrel::mappers
