// Chicago style: superscript note numbers pointing at the lines of a "Bibliographies" section.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace ombrel::mappers {

// Puts the Chicago rules behind the CitationMapper interface, so code holding a CitationMap can
// resolve a note without knowing its style, and offers the lookup as a free function too.
class ChicagoMapper final : public CitationMapper {
  public:
    CitationStyle style() const override { return CitationStyle::Chicago; }
    std::string style_signature() const override;
    [[nodiscard]] tl::expected<const common::text::Regex*, common::text::RegexError> section_regex()
        const override;
    const common::text::Regex* citation_pattern() const override;
    std::optional<CitationReference> find_reference(std::string_view citation_text,
                                                    std::string_view ref_section) const override;
};

// The result owns its two strings, so it may outlive the buffers behind both views.
std::optional<CitationReference> chicago_find_reference(std::string_view text, std::string_view ref_section);

}  // namespace ombrel::mappers
