// Distance evaluation in vector lanes: one lane per pair of points, each lane summing its own coordinates in
// index order, so that every lane's value equals the scalar distance function's value bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "hdbscan/hdbscan.hpp"

namespace hdbscan::lanes {

// Points copied lane-major: blocks of `width` points, coordinate d of lane l of block b at
// (b * dim + d) * width + l. Lanes past the last point are zero.
struct PackedPoints {
    std::size_t width = 1;
    std::size_t dim = 0;
    std::size_t count = 0;
    std::vector<float> coords;
    // Root of each point's sum of squares in index order (the cosine norm term); padded like the blocks.
    std::vector<float> norms;

    std::size_t blocks() const { return (count + width - 1) / width; }
};

// The points of one share of a Prim step, with what the step updates. Slots past `count` up to the block
// boundary have a NaN best value, which no test ever selects.
struct PrimShare {
    PackedPoints points;
    std::vector<float> core;
    std::vector<float> best;
    std::vector<std::int32_t> ids;
};

// The open point a share proposes to add next: the least best value, the lowest id among equal ones.
struct Candidate {
    float value = std::numeric_limits<float>::infinity();
    std::int32_t id = std::numeric_limits<std::int32_t>::max();

    bool better_than(const Candidate& other) const {
        return value < other.value || (value == other.value && id < other.id);
    }
};

struct Kernels {
    std::size_t width;
    // Distances from `query` (with its norm term) to the points of `set`, into `out`, which has room for
    // set.blocks() * width values; the values past set.count are of no use.
    void (*distances)(MetricKind metric, const float* query, float query_norm, const PackedPoints& set,
                      float* out);
    // One Prim step over a share: best[m] = mr(current, m) where that is smaller, then the share's candidate.
    Candidate (*prim_step)(MetricKind metric, const float* query, float query_norm, float query_core,
                           PrimShare& share);
    // Distances from each point of block `rows` of `set` to each point of block `cols`, row by row:
    // out[r * width + l] = d(point rows * width + r, point cols * width + l). Metrics in lanes only.
    void (*tile)(MetricKind metric, const PackedPoints& set, std::size_t rows, std::size_t cols, float* out);
    // One Prim step over a row of stored distances, the point ids being the slots: best[m] = mr(current, m)
    // where that is smaller, then the least best value (lowest slot among equal ones). `slots` is a multiple
    // of the width; a NaN best value marks a slot that takes no part.
    // Distances from each point of `queries` (one block) to the point clamped into the box from `lo` to
    // `hi`, as the kd-tree search computes them one by one: out[l] for the query in lane l.
    void (*boxes)(MetricKind metric, const PackedPoints& queries, const float* lo, const float* hi,
                  float* out);
    Candidate (*prim_row)(const float* row, float query_core, const float* core, float* best,
                          std::size_t slots);
};

// The widest kernels the processor runs, no wider than `requested`; nullptr when only the scalar path
// applies (Scalar requested, or no vector unit).
const Kernels* select_kernels(DistanceKernel requested);

// The metrics the lanes compute directly; the others evaluate the scalar function lane by lane.
bool metric_in_lanes(MetricKind metric);

// Root of the sum of squares of `v` in index order: the value the scalar cosine computes for it.
float root_sum_of_squares(const float* v, std::size_t dim);

// Packs the points whose coordinates `rows` point at, in that order.
void pack(PackedPoints& set, std::size_t width, std::size_t dim, std::span<const float* const> rows);
// Moves the point in slot `from` to slot `to` (the last slot into a freed one).
void move_slot(PackedPoints& set, std::size_t from, std::size_t to);

}  // namespace hdbscan::lanes
