// Paragraph fixtures of the developer programs: JSON {"paragraphs": [...]} of parser records, each built as
// the extraction stage builds it, with an optional "paragraphType" (a type name such as "HEADER") and
// optional "lines" (parser records that become its lines, in place of the one line of the record).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quenda/paragraph.hpp"

namespace quenda {

[[nodiscard]] tl::expected<std::vector<ParagraphRef>, std::string> read_paragraph_fixture(
    std::string_view json_text);

// The type of a name ("SECTION-TEXT", …), or nothing.
std::optional<ParagraphType> ParagraphType_from_name(std::string_view name);

}  // namespace quenda
