/*
 * Resolves a citation written as a run of superscript digits to a line of the reference section.
 * The lookup cuts the section into lines, gathers the numeric runs of the citation text and takes
 * the line whose position equals the first number. The mapper class supplies the heading that
 * marks the style and opens the section, and forwards lookups to the free function. Compiled
 * expressions sit in function-local statics, built on first use and shared by later calls.
 */
#include "ombrel/mappers/chicago_mapper.hpp"

#include <array>

#include "../mapper_support.hpp"
#include "common/log.hpp"

namespace ombrel::mappers {
namespace {

constexpr std::string_view kTarget = "ombrel::mappers::chicago_mapper::matcher";
constexpr std::string_view kHeading = "Bibliographies";

// The ranges are wider than the ten digits and also take in characters such as the degree sign, so
// a match still has to pass superscript_number before it counts as a citation.
const common::text::Regex& citation_regex() {
    static const common::text::Regex re =
        detail::fixed_regex(R"((?P<no>[\u2070-\u209f\u00b0-\u00be]+))", kTarget);
    return re;
}

// The superscript digits, in UTF-8, by value.
constexpr std::array<std::string_view, 10> kSuperscriptDigits = {
    "\u2070", "\u00b9", "\u00b2", "\u00b3", "\u2074", "\u2075", "\u2076", "\u2077", "\u2078", "\u2079",
};

// The number a run of superscript digits spells (wrapping on overflow), or nothing when the run holds
// another character.
std::optional<std::uint64_t> superscript_number(std::string_view run) {
    std::uint64_t n = 0;
    std::size_t pos = 0;
    while (pos < run.size()) {
        // Positions are in bytes and the digits differ in length: superscript one takes two bytes,
        // superscript four takes three.
        const std::size_t len = common::text::char_len_at(run, pos);
        const std::string_view ch = run.substr(pos, len);
        std::optional<std::uint64_t> digit;
        for (std::size_t d = 0; d < kSuperscriptDigits.size(); ++d) {
            if (kSuperscriptDigits[d] == ch) {
                digit = d;
            }
        }
        if (!digit) {
            return std::nullopt;
        }
        // Superscript one then two gives 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
        n = n * 10 + *digit;
        pos += len;
    }
    return n;
}

// The views point into `text`, which must outlive them. Blank lines are kept, so they count
// towards an entry's number; a final line feed adds no empty line, and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

std::optional<CitationReference> chicago_find_reference(std::string_view text, std::string_view ref_section) {
    const auto lines = split_lines(ref_section);
    struct Candidate {
        std::string run;
        std::uint64_t number;
    };
    // Only the first candidate is looked up; the others are only counted.
    std::optional<Candidate> found;
    std::size_t candidates = 0;
    citation_regex().for_each_match(text, [&](const common::text::Captures& caps) {
        const std::string_view run = caps.get("no").value_or(std::string_view());
        if (const auto n = superscript_number(run)) {
            if (!found) {
                found = Candidate{std::string(common::text::trim(caps.str())), *n};
            }
            ++candidates;
        }
        return true;
    });
    if (!found) {
        return std::nullopt;
    }
    if (candidates > 1) {
        common::log::warn(kTarget, "find multiple citations in the citation text: {}, choose the first.",
                          text);
    }
    const Candidate& first = *found;
    // Entries are found by position, not by a number printed in them: 12 picks lines[11]. The
    // lower bound must be tested before the subtraction, since a lone superscript zero would
    // otherwise wrap the index.
    if (first.number >= 1 && first.number <= lines.size()) {
        return CitationReference{first.run, std::string(common::text::trim(lines[first.number - 1]))};
    }
    common::log::error(kTarget, "Can't find reference for citation: {}", first.run);
    return std::nullopt;
}

std::string ChicagoMapper::style_signature() const {
    // The heading is spliced unescaped into the style-detecting expression, so it has to be valid
    // regex source.
    return std::string(kHeading);
}

tl::expected<const common::text::Regex*, common::text::RegexError> ChicagoMapper::section_regex() const {
    // The static keeps the outcome of the compilation, good or bad, alive after the call, as the
    // caller receives only a pointer to the expression.
    static const auto re = detail::heading_regex(kHeading);
    return detail::borrow(re);
}

const common::text::Regex* ChicagoMapper::citation_pattern() const {
    return nullptr;
}

std::optional<CitationReference> ChicagoMapper::find_reference(std::string_view citation_text,
                                                               std::string_view ref_section) const {
    return chicago_find_reference(citation_text, ref_section);
}

}  // namespace ombrel::mappers
