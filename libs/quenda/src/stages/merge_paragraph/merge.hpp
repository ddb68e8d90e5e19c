// The merge stage's pieces that other stages use: page groups and the page-break candidate test.
#pragma once

#include <vector>

#include "quenda/pipeline.hpp"

namespace quenda::stages::merge {

// The context's paragraphs cut into groups where the first page number changes; the group counter moves
// by one per new group, whatever the page number.
std::vector<std::vector<ParagraphRef>> group_paragraphs_by_page(const PipelineContext& context);

// Whether the paragraph may take part in a join across a page break: MODE 1 for the end of a page, 2 for
// the start of the next. Retypes a caption-like paragraph as CAPTION on the way.
bool check_cross_page_candidate(const ParagraphRef& paragraph, int mode);

}  // namespace quenda::stages::merge
