/*
 * Resolves numeric citations: the first number in a citation text is looked up as a bracketed
 * entry in the reference section. ama_find_reference scans the runs of comma-separated numbers,
 * has ama_reference_regex build a pattern for the first one, and returns the matching entry
 * trimmed. AmaMapper exposes this lookup together with the patterns for the style and its section
 * heading. Patterns with a fixed text are compiled on first use and then shared.
 */
#include "ombrel/mappers/ama_mapper.hpp"

#include <charconv>

#include "../mapper_support.hpp"
#include "common/log.hpp"

namespace ombrel::mappers {
namespace {

constexpr std::string_view kTarget = "ombrel::mappers::ama_mapper::matcher";
constexpr std::string_view kHeading = "References";

const common::text::Regex& citation_regex() {
    // Digits joined by commas are one match, so "1,3" is a single run. The possessive ++ and *+
    // give nothing back, which rules out backtracking in long runs.
    static const common::text::Regex re = detail::fixed_regex(R"((?P<no>\d++(?:,\d++)*+))", kTarget);
    return re;
}

// An optional plus sign and ASCII digits within the unsigned 64-bit range.
std::optional<std::uint64_t> read_number(std::string_view piece) {
    // from_chars accepts no plus sign, so it is removed here; a lone "+" then counts as empty.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Both checks are needed: `ec` reports a value above 18446744073709551615, and the end
    // position reveals trailing characters as in "12a".
    if (ec != std::errc() || end != piece.data() + piece.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Number 3 gives the pattern \s*\[3\].*?(?:$|\n), which takes the entry up to the end of its line.
// The brackets keep 3 from matching inside [13]. The number is the only variable part, so nothing
// needs escaping.
std::pair<std::string, common::text::Regex> ama_reference_regex(const AmaCitationEntry& entry) {
    const std::string expr = "\\s*\\[" + std::to_string(entry.number) + "\\].*?(?:$|\\n)";
    auto compiled = common::text::Regex::compile(expr);
    if (!compiled) {
        common::log::error(kTarget, "Build ama reference regex failed: {}", compiled.error().to_string());
        return {entry.citation_text, *common::text::Regex::compile("$^")};
    }
    return {entry.citation_text, *compiled};
}

std::optional<CitationReference> ama_find_reference(std::string_view text, std::string_view ref_section) {
    // Only the first number is looked up; the others are counted, so a long run of numbers costs one
    // copy of its text, not one per number.
    std::optional<AmaCitationEntry> first;
    std::size_t numbers = 0;
    citation_regex().for_each_match(text, [&](const common::text::Captures& caps) {
        const auto run = caps.get("no");
        if (!run) {
            return true;
        }
        std::size_t pos = 0;
        while (pos <= run->size()) {
            const std::size_t comma = std::min(run->find(',', pos), run->size());
            // A piece that can't be read is neither counted nor chosen, so a number that is too
            // large lets the next one become the first.
            if (const auto n = read_number(common::text::trim(run->substr(pos, comma - pos)))) {
                if (!first) {
                    // Keeps the text of the whole run: "4,7" is stored as it stands, with 4 as the
                    // number to look up.
                    first = AmaCitationEntry{std::string(common::text::trim(caps.str())), *n};
                }
                ++numbers;
            }
            pos = comma + 1;
        }
        return true;
    });
    if (!first) {
        return std::nullopt;
    }
    // For "see 3,5 and 8" the count is 3 over two runs, so one warning is logged and entry 3 is
    // looked up.
    if (numbers > 1) {
        common::log::warn(kTarget, "find multiple citations in the citation text: {}, choose the first.",
                          text);
    }
    const auto [citation_text, pattern] = ama_reference_regex(*first);
    const auto m = pattern.find(ref_section);
    if (!m) {
        return std::nullopt;
    }
    const std::string_view found = ref_section.substr(m->start, m->size());
    common::log::debug(kTarget, "found reference for citation '{}': {}", citation_text, found);
    return CitationReference{citation_text, std::string(common::text::trim(found))};
}

std::string AmaMapper::style_signature() const {
    // Needs a number after the heading word, with or without brackets, as in "References\n[1]".
    return std::string(kHeading) + "\\s+(?:\\[?\\d+\\]?)";
}

tl::expected<const common::text::Regex*, common::text::RegexError> AmaMapper::section_regex() const {
    // A failed compile is kept as well and reported again on each call. On success the returned
    // pointer refers to this static and stays valid after the call.
    static const auto re = detail::heading_regex(kHeading);
    return detail::borrow(re);
}

const common::text::Regex* AmaMapper::citation_pattern() const {
    return nullptr;
}

std::optional<CitationReference> AmaMapper::find_reference(std::string_view citation_text,
                                                           std::string_view ref_section) const {
    return ama_find_reference(citation_text, ref_section);
}

}  // namespace ombrel::mappers
