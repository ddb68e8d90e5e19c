// APA style: author-year citations, parenthetical or narrative, under a "References" heading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace ombrel::mappers {

class ApaMapper final : public CitationMapper {
  public:
    CitationStyle style() const override { return CitationStyle::APA; }
    std::string style_signature() const override;
    [[nodiscard]] tl::expected<const common::text::Regex*, common::text::RegexError> section_regex()
        const override;
    const common::text::Regex* citation_pattern() const override;
    std::optional<CitationReference> find_reference(std::string_view citation_text,
                                                    std::string_view ref_section) const override;
};

// One parsed in-text citation.
struct CitationInfo {
    std::string citation_text;         // the whole match, untrimmed
    std::vector<std::string> authors;  // trimmed, without repeats, never empty
    std::string year;                  // as written, e.g. "2019a"; empty when none was read
    std::optional<std::string> page;
    bool et_al = false;

    bool operator==(const CitationInfo&) const = default;
};

struct YearAndPage {
    std::string year;
    std::optional<std::string> page;

    bool operator==(const YearAndPage&) const = default;
};

const common::text::Regex& apa_parenthetical_regex();
const common::text::Regex& apa_narrative_regex();

std::optional<CitationInfo> apa_citation_info(const common::text::Regex& pattern, std::string_view text);
// The same as `apa_citation_info` with the narrative pattern, in time that grows with the text rather than
// with the text times the length of its runs of words.
std::optional<CitationInfo> apa_narrative_citation_info(std::string_view text);
YearAndPage split_ref_paper_list(std::string_view list);
// The pattern that finds the cited entry; absent only when it is too large for the engine.
std::optional<common::text::Regex> apa_match_reference(const CitationInfo& info);
std::optional<CitationReference> apa_find_reference(std::string_view text, std::string_view ref_section);

}  // namespace ombrel::mappers
