// Block splicing: walks the paragraphs of a visual block (or a pair across a page break) in reading order
// and joins every paragraph that continues the last one of the output into it.
#pragma once

#include <vector>

#include "quenda/paragraph.hpp"

namespace quenda::stages::merge {

// The paragraphs that start a new paragraph, in input order; every other one has been joined, in place,
// into the paragraph before it in the result. With CROSS_PAGE a join keeps both boxes and both pages.
std::vector<ParagraphRef> splice_blocks(const std::vector<ParagraphRef>& paragraphs, bool cross_page);

}  // namespace quenda::stages::merge
