// Reading order of the text blocks of one page by recursive XY-cut: rows first, then the columns of each
// row band, each column again into rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quenda::stages::merge {

// x0, y0, x1, y1 in integer page units.
using CutBox = std::array<std::int32_t, 4>;

// The bands of a dense projection profile: runs of covered positions (count above 0) split where more
// than MIN_GAP positions separate two covered ones. Starts and exclusive ends, or nothing when no position
// is covered.
std::optional<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> profile_bands(
    const std::vector<std::int32_t>& profile, std::int32_t min_gap);

// Appends to GROUPS the indices of BOXES grouped by column segment, in reading order. The bands are found
// from the boxes' extents, so the cost does not grow with the coordinates; they are the bands of the
// dense profile of every position from 0 to the largest edge.
void recursive_xy_cut(const std::vector<CutBox>& boxes, const std::vector<std::size_t>& indices,
                      std::vector<std::vector<std::size_t>>& groups, float y_thr);

}  // namespace quenda::stages::merge
