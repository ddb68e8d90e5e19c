// The conversion behind the extraction stage, on its own so that it can be tested without the parser.
#pragma once

#include <vector>

#include <hollin_sys/models.hpp>
#include <tl/expected.hpp>

#include "quenda/pipeline.hpp"

namespace quenda::stages {

// One handle per PDF paragraph of the parser's result, in order; other kinds are logged and skipped.
// A result that is not a PDF fails with "Unsupported document type: " + its display name.
[[nodiscard]] tl::expected<std::vector<ParagraphRef>, StageError> paragraphs_from_parsed(
    hollin_sys::ParsedDocument parsed);

}  // namespace quenda::stages
