// Text rules shared by the document stages: serial numbers at the start of a paragraph, full-width folding,
// CJK runs, line clean-up and text measures, and lookup of the fixed patterns by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "quenda/paragraph.hpp"

namespace quenda {

// The serial number found at the start of a text. `end_offset` is -1 when a rejection test refused the text
// (the same bits as the largest unsigned value); otherwise the byte offset in the prepared text just past the
// number, kept even when the final numeric test removes `serial`.
struct SerialAnalysis {
    std::optional<std::string> serial;
    std::int64_t end_offset = -1;

    bool operator==(const SerialAnalysis&) const = default;
};

// `earlier_serials`: the serial numbers of the preceding paragraphs, oldest first, "" for one without.
SerialAnalysis analyze_serial_number(std::string_view text, const std::vector<std::string>& earlier_serials);

// Chinese numerals for 0 ≤ n with at most five digits, nothing above.
std::optional<std::string> number_to_chinese(std::int32_t n);

// U+3000 to a space and U+FF01–U+FF5E to ASCII; when the input holds "］", every "]" is followed by a space.
std::string to_half_width(std::string_view text);

// The CJK runs of the text (with ASCII digits when `include_digits`), joined with `separator`.
std::string join_cjk_runs(std::string_view text, bool include_digits, std::string_view separator);

// Whether the candidate serial number breaks the sequence of the earlier ones.
bool breaks_serial_sequence(std::string_view candidate, const std::vector<std::string>& earlier_serials);

// Symbol-font bullets to "◼", U+3000 to two spaces, U+0001 to a space, look-alike numerals to 一二三….
std::string normalize_line_text(std::string_view text);

// Text units of a paragraph text: characters other than white space when it holds a CJK character, else
// words once leader runs are removed.
std::size_t text_units(std::string_view text);

// text_units of the paragraph's text.
std::size_t paragraph_text_units(const ParagraphRef& paragraph);

// Whether the name is exactly one of the mathematical font names (callers strip a subset prefix first).
bool is_math_font(std::string_view font_name);

// A fixed pattern of the text rules by its name ("CAPTION_REGEX", …), or nullptr.
const common::text::Regex* pattern_by_name(std::string_view name);

}  // namespace quenda
