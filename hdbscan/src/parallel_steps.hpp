// The distance-heavy steps of a run in vector lanes on a team of threads. Each gives what its scalar
// counterpart in steps.hpp gives, bit for bit.
#pragma once

#include "distance_matrix.hpp"
#include "hdbscan/steps.hpp"
#include "lanes/lanes.hpp"

namespace hdbscan {

// The kernels a step of `points` under `metric` runs with, or nullptr for the scalar path.
const lanes::Kernels* kernels_for(Points points, MetricKind metric, const Execution& how);

std::vector<MstEdge> spanning_tree_in_lanes(Points points, std::span<const float> core, MetricKind metric,
                                            const lanes::Kernels& kernels, const Execution& how);

// Prim's method reading one row of stored distances per step.
std::vector<MstEdge> spanning_tree_from_stored(const DistanceMatrix& stored, std::span<const float> core);

// With `stored` distances of the same points, the leaves or rows read them instead of computing them.
[[nodiscard]] tl::expected<std::vector<float>, ClusteringError> core_distances_kd_tree_in_lanes(
    Points points, std::size_t min_samples, MetricKind metric, const lanes::Kernels& kernels,
    std::size_t threads, const DistanceMatrix* stored);

[[nodiscard]] tl::expected<std::vector<float>, ClusteringError> core_distances_brute_force_in_lanes(
    Points points, std::size_t min_samples, MetricKind metric, const lanes::Kernels& kernels,
    std::size_t threads, const DistanceMatrix* stored);

}  // namespace hdbscan
