// Visual blocks of a page: the XY-cut groups split where neighbouring paragraphs differ, put into reading
// order by columns, and continuations joined.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quenda/paragraph.hpp"
#include "stages/merge_paragraph/feats/feature_extractor.hpp"
#include "stages/merge_paragraph/feats/xy_cut.hpp"

namespace quenda::stages::merge {

// What the merge stage hands the block builder; it carries no setting of its own.
struct MergeConfig {};

using Page = std::vector<ParagraphRef>;
using Positions = std::vector<std::size_t>;

// Whether TEXT plainly goes on into NEXT, the line after it: it ends in a comma or an open bracket, or in a
// hyphen with NEXT in lower case (a word broken at the line's end).
bool text_goes_on(const std::string& text, const std::string& next);

// Whether TEXT opens as a numbered line of a listing does: a number of two digits or more, then a space.
bool listing_line(const std::string& text);

// A paragraph's first box; none when it has no box.
std::optional<Box> first_box_of(const ParagraphRef& p);
// The cut boxes of the paragraphs that have a box, and their positions.
void collect_cut_boxes(const Page& page, std::vector<CutBox>& boxes, Positions& indices);
// The row-gap threshold of a page from the gaps between neighbouring paragraphs.
float estimate_y_thr(const Page& page);
// The union box of each group's paragraphs (100000, 100000, 0, 0 for a group without a box).
std::vector<Box> group_block_boxes(const Page& page, const std::vector<Positions>& groups);

// One page's visual blocks as positions in the page, with the page's row-gap threshold.
struct PageBlocks {
    float y_thr = 0;
    std::vector<Positions> blocks;
};
PageBlocks order_page(const MergeConfig& config, const Page& page);

// The visual blocks of one page in reading order; PATH paragraphs are left out, every other paragraph of
// a block gets the block's number. Only the page's own paragraphs are read and written, so pages may be
// done at once on several threads.
std::vector<std::vector<ParagraphRef>> page_visual_blocks(const MergeConfig& config, const Page& page);

// The columns of a page: the gutters between them (none on a page of one column) and, per position, the
// column a paragraph lies in counted from the left, kSpanning for one that runs across a gutter (a title), or
// kTableCell for a cell of a table that does.
inline constexpr int kSpanning = -1;
inline constexpr int kTableCell = -2;  // a cell of a table row that runs across a gutter
struct PageColumns {
    std::vector<float> gutters;
    std::vector<int> sides;
};
PageColumns page_columns(const Page& page);

// The blocks of one page per page: the candidate blocks' position lists ordered and joined.
std::vector<Positions> order_visual_blocks(const MergeConfig& config, std::vector<Positions> candidates,
                                           const Page& page, std::vector<Box> boxes);
std::vector<Positions> order_visual_blocks(const MergeConfig& config, std::vector<Positions> candidates,
                                           const Page& page, std::vector<Box> boxes,
                                           const PageColumns& layout);

bool is_column_continuation(const BlockRecord& a, const BlockRecord& b, const Box& box_a, const Box& box_b);

}  // namespace quenda::stages::merge
