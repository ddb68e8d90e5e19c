/*
 * Splits the boxes of a page into groups along the empty strips between them. recursive_xy_cut
 * sorts by top edge, takes the row bands from bands_of, then looks for column bands inside each
 * row band. A row band with one column becomes a group; with several, each column goes through the
 * function again. Groups are appended as they are found, so the order of the calls is the reading
 * order. A box belongs to the band its starting edge lies in, and one whose top lies in no band
 * reaches no group.
 */
#include "stages/merge_paragraph/feats/xy_cut.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"

namespace quenda::stages::merge {
namespace {

constexpr std::string_view kTarget = "quenda::stages::merge_paragraph::feats::xy_cut";

// Held in 64 bits so that the difference of two 32-bit box coordinates cannot overflow.
struct Band {
    std::int64_t start;
    std::int64_t end;  // exclusive
};

// The bands of the profile that counts, for each box, the positions [lo, hi) on one axis, from 0 to the
// largest hi. Covered runs are merged from the boxes' intervals; bands that could hold no box start
// (MIN_GAP below 1 makes every covered position a band) are left out, since they group nothing.
std::vector<Band> bands_of(const std::vector<std::pair<std::int64_t, std::int64_t>>& intervals,
                           const std::vector<std::int64_t>& starts, std::int32_t min_gap) {
    std::int64_t limit = std::numeric_limits<std::int64_t>::min();
    for (const auto& [lo, hi] : intervals) {
        limit = std::max(limit, hi);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> covered;
    for (const auto& [lo, hi] : intervals) {
        // The part below 0 is cut off. A box without extent on this axis covers nothing itself,
        // though its start may still fall in a run that other boxes make.
        const std::int64_t from = std::max<std::int64_t>(lo, 0);
        const std::int64_t to = std::min(hi, limit);
        if (from < to) {
            covered.emplace_back(from, to);
        }
    }
    // With the intervals sorted by start, each one need be compared with the last run only.
    // Touching intervals join: [0, 10) and [10, 20) make the one run [0, 20).
    std::sort(covered.begin(), covered.end());
    std::vector<Band> runs;
    for (const auto& [from, to] : covered) {
        if (!runs.empty() && from <= runs.back().end) {
            runs.back().end = std::max(runs.back().end, to);
        } else {
            runs.push_back({from, to});
        }
    }
    if (min_gap < 1) {
        // Every covered position is its own band: keep those that hold a box start.
        std::vector<std::int64_t> points = starts;
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        std::vector<Band> bands;
        for (const std::int64_t p : points) {
            // The runs are sorted and disjoint, so the first one that ends after p is the only one
            // that can hold it.
            const auto it = std::upper_bound(runs.begin(), runs.end(), p,
                                             [](std::int64_t v, const Band& b) { return v < b.end; });
            if (it != runs.end() && it->start <= p) {
                bands.push_back({p, p + 1});
            }
        }
        return bands;
    }
    std::vector<Band> bands;
    // The gap is the distance between covered positions, not the count of empty ones. With min_gap
    // 5, runs [0, 10) and [14, 20) join, as 14 - 9 is 5; a second run starting at 15 would open a
    // new band.
    for (const auto& run : runs) {
        // The last covered position of the band so far is end - 1.
        if (!bands.empty() && run.start - (bands.back().end - 1) <= min_gap) {
            bands.back().end = run.end;
        } else {
            bands.push_back(run);
        }
    }
    return bands;
}

bool in_band(std::int32_t coordinate, const Band& band) {
    // A negative coordinate reads as a huge unsigned value and lies in no band.
    return coordinate >= 0 && coordinate >= band.start && coordinate < band.end;
}

// Converts the threshold with saturation, because casting a NaN or an out-of-range float to an
// integer is undefined. The fraction is dropped, so 0.9 gives 0 and puts bands_of on its
// one-position-per-band path.
std::int32_t row_gap(float y_thr) {
    if (std::isnan(y_thr)) {
        return 0;
    }
    if (y_thr >= 2147483648.0F) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (y_thr <= -2147483648.0F) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(y_thr);
}

std::string debug_boxes(const std::vector<CutBox>& boxes) {
    std::string out = "[";
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        const auto& b = boxes[k];
        out += (k == 0 ? "[" : ", [") + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " +
               std::to_string(b[2]) + ", " + std::to_string(b[3]) + "]";
    }
    return out + "]";
}

std::string debug_indices(const std::vector<std::size_t>& indices) {
    std::string out = "[";
    for (std::size_t k = 0; k < indices.size(); ++k) {
        out += (k == 0 ? "" : ", ") + std::to_string(indices[k]);
    }
    return out + "]";
}

}  // namespace

// Starts and ends have the same length and pair up by position. For the profile 1, 1, 0, 0, 1 and
// min_gap 2, the covered positions 1 and 4 differ by 3, which gives the bands 0 to 2 and 4 to 5;
// min_gap 3 gives the single band 0 to 5.
std::optional<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> profile_bands(
    const std::vector<std::int32_t>& profile, std::int32_t min_gap) {
    std::vector<std::size_t> covered;
    for (std::size_t p = 0; p < profile.size(); ++p) {
        if (profile[p] > 0) {
            covered.push_back(p);
        }
    }
    if (covered.empty()) {
        return std::nullopt;
    }
    std::vector<std::size_t> starts{covered.front()};
    std::vector<std::size_t> ends;
    for (std::size_t k = 0; k + 1 < covered.size(); ++k) {
        const auto diff = static_cast<std::int32_t>(covered[k + 1] - covered[k]);
        if (diff > min_gap) {
            ends.push_back(covered[k] + 1);
            starts.push_back(covered[k + 1]);
        }
    }
    ends.push_back(covered.back() + 1);
    return std::make_pair(std::move(starts), std::move(ends));
}

// The recursion ends because each column band holds the extent of at least one box that no other
// band takes, so every inner call gets fewer boxes than its caller.
void recursive_xy_cut(const std::vector<CutBox>& boxes, const std::vector<std::size_t>& indices,
                      std::vector<std::vector<std::size_t>>& groups, float y_thr) {
    if (boxes.size() != indices.size()) {
        // Both lists come from one loop of the caller.
        std::abort();
    }
    // The optional keeps the span open until the function returns, and the box lists are turned
    // into text only when the level is enabled.
    std::optional<common::log::Span> span;
    if (common::log::enabled(common::log::Level::info, kTarget)) {
        span.emplace("recursive_xy_cut",
                     std::initializer_list<common::log::Field>{{"boxes", debug_boxes(boxes)},
                                                               {"indices", debug_indices(indices)},
                                                               {"y_thr", common::json::format_f32(y_thr)}});
    }
    if (boxes.empty()) {
        return;
    }
    std::vector<std::size_t> order(boxes.size());
    std::iota(order.begin(), order.end(), 0);
    // The sort must be stable: boxes with equal tops keep the order they came in, which for an
    // inner call is left to right.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return boxes[a][1] < boxes[b][1]; });

    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    std::vector<std::int64_t> tops;
    for (const std::size_t k : order) {
        rows.emplace_back(boxes[k][1], boxes[k][3]);
        tops.push_back(boxes[k][1]);
    }
    for (const Band& row : bands_of(rows, tops, row_gap(y_thr))) {
        std::vector<std::size_t> chunk;
        for (const std::size_t k : order) {
            if (in_band(boxes[k][1], row)) {
                chunk.push_back(k);
            }
        }
        // A band may be covered only by boxes with a negative top, which in_band turns down.
        if (chunk.empty()) {
            continue;
        }
        std::vector<std::size_t> by_x = chunk;
        std::stable_sort(by_x.begin(), by_x.end(),
                         [&](std::size_t a, std::size_t b) { return boxes[a][0] < boxes[b][0]; });
        std::vector<std::pair<std::int64_t, std::int64_t>> columns;
        std::vector<std::int64_t> lefts;
        for (const std::size_t k : by_x) {
            columns.emplace_back(boxes[k][0], boxes[k][2]);
            lefts.push_back(boxes[k][0]);
        }
        const auto column_bands = bands_of(columns, lefts, 5);
        // No box of the row covers any width from 0 rightwards, so the row yields no group.
        if (column_bands.empty()) {
            continue;
        }
        if (column_bands.size() == 1) {
            std::vector<std::size_t> group;
            // Walks chunk rather than by_x, so the group runs from top to bottom. The values
            // stored are the caller's indices, not positions in this call's lists.
            for (const std::size_t k : chunk) {
                group.push_back(indices[k]);
            }
            groups.push_back(std::move(group));
            continue;
        }
        for (const Band& column : column_bands) {
            std::vector<CutBox> sub_boxes;
            std::vector<std::size_t> sub_indices;
            // Boxes and indices are filled together to keep them parallel, as the inner call
            // demands, and in by_x order, which settles its ties between equal tops.
            for (const std::size_t k : by_x) {
                if (in_band(boxes[k][0], column)) {
                    sub_boxes.push_back(boxes[k]);
                    sub_indices.push_back(indices[k]);
                }
            }
            if (!sub_boxes.empty()) {
                recursive_xy_cut(sub_boxes, sub_indices, groups, y_thr);
            }
        }
    }
}

}  // namespace quenda::stages::merge
