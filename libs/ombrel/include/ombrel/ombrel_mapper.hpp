// Citation style detection from the reference-section heading, and the registry of style mappers.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/text.hpp"

namespace ombrel {

enum class CitationStyle { APA, MLA, Chicago, AMA };

std::string_view to_string(CitationStyle style);
std::ostream& operator<<(std::ostream& os, CitationStyle style);

// An in-text citation and the reference entry it points to.
struct CitationReference {
    std::string citation;
    std::string reference;

    bool operator==(const CitationReference&) const = default;
};

// One style: how its reference list is headed and how its citations are matched. Mappers carry no data.
class CitationMapper {
  public:
    virtual ~CitationMapper() = default;

    virtual CitationStyle style() const = 0;
    // Pattern text that recognises the style's reference-list heading.
    virtual std::string style_signature() const = 0;
    // The heading pattern that cuts the reference section; compiled once, a failure is kept.
    [[nodiscard]] virtual tl::expected<const common::text::Regex*, common::text::RegexError> section_regex()
        const = 0;
    // A pattern that decides whether the text between two citation links joins them; only some styles
    // have one.
    virtual const common::text::Regex* citation_pattern() const = 0;
    // Finds an in-text citation in `citation_text` and its entry in `ref_section`.
    virtual std::optional<CitationReference> find_reference(std::string_view citation_text,
                                                            std::string_view ref_section) const = 0;
};

std::unique_ptr<CitationMapper> make_mapper(CitationStyle style);

// The outcome of detection. Both parts are absent when no style was found; `ref_section` alone is absent
// when the style's heading pattern found nothing.
struct CitationMap {
    std::optional<std::string> ref_section;
    std::unique_ptr<CitationMapper> mapper;
};

CitationMap select_citation_mapper(std::string_view text);

// What the map's mapper finds for `citation_text` in the map's reference section; nothing when the map
// lacks either.
std::optional<CitationReference> find_citation_reference(const CitationMap& map,
                                                         std::string_view citation_text);

// The author part of a reference-matching pattern: each name (inserted unescaped) optionally preceded by text
// ending in a non-letter and followed by a non-letter and any text, names joined by "and" or "&".
std::string author_match_expr(const std::vector<std::string>& authors);

}  // namespace ombrel
