// AMA style: citation numbers pointing at bracketed entries of a numbered "References" list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace ombrel::mappers {

// Declares the AMA lookup in two forms, a mapper reached through the CitationMapper interface and
// free functions that need no mapper object. A citation is held both as the text written and as
// one number, and the two can differ.
class AmaMapper final : public CitationMapper {
  public:
    CitationStyle style() const override { return CitationStyle::AMA; }
    std::string style_signature() const override;
    [[nodiscard]] tl::expected<const common::text::Regex*, common::text::RegexError> section_regex()
        const override;
    const common::text::Regex* citation_pattern() const override;
    std::optional<CitationReference> find_reference(std::string_view citation_text,
                                                    std::string_view ref_section) const override;
};

struct AmaCitationEntry {
    std::string citation_text;  // the digit-and-comma run of the match
    std::uint64_t number = 0;
};

// Gives back the citation text beside the pattern for its entry, which is built from the number:
// {"007", 7} yields "007" and a pattern for [7].
std::pair<std::string, common::text::Regex> ama_reference_regex(const AmaCitationEntry& entry);
std::optional<CitationReference> ama_find_reference(std::string_view text, std::string_view ref_section);

}  // namespace ombrel::mappers
