// Paragraph and page helpers of the text rules shared with paragraph merging and the citation collection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenda/doc_tree.hpp"
#include "quenda/paragraph.hpp"

namespace quenda::stages {

// Whether a paragraph at a page end (mode 1) or the next page's start (mode 2; any other value is 1) may join
// across the break. Marks a caption paragraph CAPTION whatever the answer.
bool check_cross_page_candidate(const ParagraphRef& paragraph, int mode);

// One byte per paragraph: 1 for a page number (strict, else loose), 0 otherwise.
void page_number_flags(std::span<const ParagraphRef> paragraphs, const std::optional<Box>& reference,
                       std::vector<std::uint8_t>& out);

std::vector<std::string> trimmed_line_texts(std::span<const TextLine> lines);

// Page number → (width, height) of the tree's nodes; the last node of a page decides.
std::map<std::int32_t, std::pair<float, float>> page_sizes_from_tree(const std::vector<TreeNode>& nodes);

}  // namespace quenda::stages
