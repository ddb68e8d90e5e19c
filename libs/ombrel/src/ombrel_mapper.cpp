/*
 * Detects a paper's citation style from its reference heading, cuts out the section after that
 * heading and passes lookups to the mapper for the style. Detection uses one expression that joins
 * the signatures of the registered mappers, each in a group named after its style; the group that
 * matched selects the mapper. Registry, style list and joined expression are built once, on first
 * use, each from the one before or from the registry. The helpers at the end build the expressions
 * that the mappers share.
 */
#include "ombrel/ombrel_mapper.hpp"

#include <unordered_map>

#include "common/log.hpp"
#include "mapper_support.hpp"
#include "ombrel/mappers/ama_mapper.hpp"
#include "ombrel/mappers/apa_mapper.hpp"
#include "ombrel/mappers/chicago_mapper.hpp"
#include "ombrel/mappers/mla_mapper.hpp"

namespace ombrel {
namespace {

constexpr std::string_view kTarget = "ombrel::ombrel_mapper";

using Registry = std::unordered_map<CitationStyle, std::unique_ptr<CitationMapper>>;

const Registry& mappers() {
    static const Registry registry = [] {
        Registry r;
        // A new style has to be added here as well as to to_string and make_mapper; a null mapper
        // in the registry would be dereferenced when the signatures are joined.
        for (const auto style :
             {CitationStyle::APA, CitationStyle::MLA, CitationStyle::Chicago, CitationStyle::AMA}) {
            r.emplace(style, make_mapper(style));
        }
        return r;
    }();
    return registry;
}

const std::vector<CitationStyle>& mapper_styles() {
    static const std::vector<CitationStyle> styles = [] {
        std::vector<CitationStyle> s;
        for (const auto& [style, mapper] : mappers()) {
            s.push_back(style);
        }
        return s;
    }();
    return styles;
}

common::text::Regex build_style_match_regex() {
    std::string joined;
    for (const auto& [style, mapper] : mappers()) {
        if (!joined.empty()) {
            joined += '|';
        }
        // Yields parts such as `(?P<MLA>Works Cited)`. The group names come from to_string, which
        // select_citation_mapper uses to read them back, so they must be distinct and valid as
        // group names. The map's order is unspecified, so signatures should not rely on their
        // place in the alternation.
        joined += "(?P<" + std::string(to_string(style)) + ">" + mapper->style_signature() + ")";
    }
    common::log::debug(kTarget, "rec_regex_exp: {}", joined);
    auto compiled = common::text::Regex::compile(joined);
    if (!compiled) {
        common::log::error(kTarget, "failed to build style match regex: {}, {}", joined,
                           compiled.error().to_string());
        // This fallback matches only empty text, so papers with content get no style instead of
        // the program failing.
        return *common::text::Regex::compile("^$");
    }
    return *compiled;
}

const common::text::Regex& style_match_regex() {
    static const common::text::Regex re = build_style_match_regex();
    return re;
}

}  // namespace

std::string_view to_string(CitationStyle style) {
    switch (style) {
        case CitationStyle::APA:
            return "APA";
        case CitationStyle::MLA:
            return "MLA";
        case CitationStyle::Chicago:
            return "Chicago";
        case CitationStyle::AMA:
            return "AMA";
    }
    return "";
}

std::ostream& operator<<(std::ostream& os, CitationStyle style) {
    return os << to_string(style);
}

std::unique_ptr<CitationMapper> make_mapper(CitationStyle style) {
    switch (style) {
        case CitationStyle::APA:
            return std::make_unique<mappers::ApaMapper>();
        case CitationStyle::MLA:
            return std::make_unique<mappers::MlaMapper>();
        case CitationStyle::Chicago:
            return std::make_unique<mappers::ChicagoMapper>();
        case CitationStyle::AMA:
            return std::make_unique<mappers::AmaMapper>();
    }
    return nullptr;
}

// Returns an empty map when no style is found. A map with a mapper but no section means that the
// style was recognised but no line feed follows the heading, or that the heading expression did
// not compile.
CitationMap select_citation_mapper(std::string_view text) {
    const auto caps = style_match_regex().captures(text);
    if (!caps) {
        return {};
    }
    for (const auto style : mapper_styles()) {
        if (!caps->matched(to_string(style))) {
            continue;
        }
        CitationMap map;
        map.mapper = make_mapper(style);
        const auto heading = map.mapper->section_regex();
        if (!heading) {
            return map;
        }
        // Searches from the start of the text, independently of where the style was detected. The
        // section is copied, so the map does not depend on `text`.
        if (const auto m = (*heading)->find(text)) {
            map.ref_section = std::string(text.substr(m->end));
        }
        return map;
    }
    return {};
}

std::optional<CitationReference> find_citation_reference(const CitationMap& map,
                                                         std::string_view citation_text) {
    if (!map.mapper || !map.ref_section) {
        return std::nullopt;
    }
    return map.mapper->find_reference(citation_text, *map.ref_section);
}

// Joins the names in order with "and" or "&" between them. The non-letter required after each name
// stops "Quill" from matching "Quillon"; the part before a name is optional, so a name may open
// the text. Names go in unescaped, and an empty list gives an empty expression.
std::string author_match_expr(const std::vector<std::string>& authors) {
    std::string out;
    for (std::size_t i = 0; i < authors.size(); ++i) {
        if (i > 0) {
            out += "(?:and|&)";
        }
        out += "(?:.*?[^A-Za-z])?" + authors[i] + "(?:[^A-Za-z].*?)";
    }
    return out;
}

namespace detail {

// A pattern that fails to compile is logged under the caller's target and replaced by one that can
// match only empty text, so callers always get a usable object.
common::text::Regex fixed_regex(std::string_view pattern, std::string_view target) {
    auto compiled = common::text::Regex::compile(pattern);
    if (!compiled) {
        common::log::error(target, "failed to compile {}: {}", pattern, compiled.error().to_string());
        return *common::text::Regex::compile("$^");
    }
    return *compiled;
}

// The greedy `\s*` also swallows a carriage return and blank lines, then backs off to the last
// line feed. Indentation of the first entry therefore stays in the section. Compile errors go to
// the caller unlogged.
tl::expected<common::text::Regex, common::text::RegexError> heading_regex(std::string_view heading_word) {
    return common::text::Regex::compile(std::string(heading_word) + "\\s*\\n");
}

}  // namespace detail

}  // namespace ombrel
