// The text forms of paragraph merging's steps, as the developer program prints them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quenda/paragraph.hpp"

namespace quenda::merge_tools {

// One line per paragraph: "<pages joined by ','>\t<TYPE>\t<block_no>\t<number of boxes>\t<text>".
std::string paragraph_lines(const std::vector<ParagraphRef>& paragraphs);
// The merge stage over the paragraphs, in their order.
[[nodiscard]] tl::expected<std::string, std::string> merge_lines(std::vector<ParagraphRef> paragraphs);
// Block splicing of the whole list as one block.
[[nodiscard]] tl::expected<std::string, std::string> splice_lines(std::vector<ParagraphRef> paragraphs,
                                                                  bool cross_page);
// "group <g> y_thr <y_thr>", then "block <b>: <positions>" per visual block of the group.
[[nodiscard]] tl::expected<std::string, std::string> block_lines(std::vector<ParagraphRef> paragraphs);
// {"y_thr": T, "boxes": [[x0, y0, x1, y1], ...]}: one line per XY-cut group, its indices.
[[nodiscard]] tl::expected<std::string, std::string> xycut_lines(std::string_view json_text);
// "features <i> <json>", "pair <i> <i+1> <json>", then "columns <n>".
[[nodiscard]] tl::expected<std::string, std::string> feature_lines(std::vector<ParagraphRef> paragraphs);

}  // namespace quenda::merge_tools
