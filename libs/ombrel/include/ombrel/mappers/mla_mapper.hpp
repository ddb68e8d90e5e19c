// MLA style: parenthetical author-page citations under a "Works Cited" heading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace ombrel::mappers {

// Declares the MLA lookup as a CitationMapper and as free functions, with a small struct that
// carries a citation's authors, page and "et al." flag to the function building the entry pattern.
class MlaMapper final : public CitationMapper {
  public:
    CitationStyle style() const override { return CitationStyle::MLA; }
    std::string style_signature() const override;
    [[nodiscard]] tl::expected<const common::text::Regex*, common::text::RegexError> section_regex()
        const override;
    const common::text::Regex* citation_pattern() const override;
    std::optional<CitationReference> find_reference(std::string_view citation_text,
                                                    std::string_view ref_section) const override;
};

struct MlaCitation {
    std::vector<std::string> authors;  // one or two names, in citation order
    std::string page;
    bool et_al = false;
};

// The citation is taken by value, so a caller that passes a named object keeps its author list
// unchanged whatever is done to it while the pattern is built.
common::text::Regex mla_reference_regex(MlaCitation citation);
std::optional<CitationReference> mla_find_reference(std::string_view text, std::string_view ref_section);

}  // namespace ombrel::mappers
