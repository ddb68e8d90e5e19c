// The merge stage's page groups, which attribute revision uses as well.
#pragma once

#include <vector>

#include "quenda/pipeline.hpp"

namespace quenda::stages::merge {

// The context's paragraphs cut into groups where the first page number changes; the group counter moves
// by one per new group, whatever the page number.
std::vector<std::vector<ParagraphRef>> group_paragraphs_by_page(const PipelineContext& context);

}  // namespace quenda::stages::merge
