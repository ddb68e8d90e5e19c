/*
 * Computes for each point the distance to its min_samples-th nearest sample, the point itself
 * included. compute_core_distances picks the method: a given matrix is read directly, small inputs
 * are compared pair by pair, and larger ones go through a kd-tree. The last two first ask
 * kernels_for for a lane version and use the plain loops when it returns null. The plain pairwise
 * method fills a matrix and hands it to the matrix method, so they share the handling of NaN and
 * of sample counts out of range.
 */
#include <algorithm>
#include <cmath>

#include "hdbscan/distance.hpp"
#include "hdbscan/kd_tree.hpp"
#include "hdbscan/steps.hpp"
#include "parallel_steps.hpp"
#include "team.hpp"

namespace hdbscan {

namespace {

constexpr std::size_t kLeafCapacity = 16;
// The limit is inclusive: with the automatic choice, 250 points are compared pair by pair and 251
// go through the tree.
constexpr std::size_t kBruteForceLimit = 250;

ClusteringError no_neighbours() {
    return ClusteringError::invalid_input("Failed to find neighbours");
}

}  // namespace

tl::expected<std::vector<float>, ClusteringError> compute_core_distances(
    Points points, std::size_t min_samples, MetricKind metric, NeighbourSearch search, const Execution& how) {
    // This has to come first, since distance_function aborts for this metric. The requested search
    // method is ignored here.
    if (metric == MetricKind::Precalculated) {
        return core_distances_from_matrix(points, min_samples);
    }
    if ((search == NeighbourSearch::Auto && points.size() <= kBruteForceLimit) ||
        search == NeighbourSearch::BruteForce) {
        return core_distances_brute_force(points, min_samples, metric, how);
    }
    return core_distances_kd_tree(points, min_samples, metric, how);
}

tl::expected<std::vector<float>, ClusteringError> core_distances_kd_tree(Points points,
                                                                         std::size_t min_samples,
                                                                         MetricKind metric,
                                                                         const Execution& how) {
    if (const auto* kernels = kernels_for(points, metric, how)) {
        // Keeps ownership in this scope, because the call below receives only a raw pointer, which
        // has to stay valid until it returns.
        const auto stored = stored_distances(points, metric, how);
        return core_distances_kd_tree_in_lanes(points, min_samples, metric, *kernels,
                                               resolve_threads(how.threads), stored.get());
    }
    // Reads the first point for its dimension, so the input must not be empty.
    KdTree index(points.front().size(), kLeafCapacity);
    for (std::size_t i = 0; i < points.size(); ++i) {
        index.add(points[i], i);
    }
    const DistanceFn distance = distance_function(metric);
    std::vector<float> core;
    core.reserve(points.size());
    for (const Point& p : points) {
        // The query point is itself in the index, so it takes up one of the samples. A count of 0
        // is raised to 1.
        const auto found = index.nearest(p, std::max<std::size_t>(min_samples, 1), distance);
        if (found.empty()) {
            return tl::unexpected(no_neighbours());
        }
        // The neighbours come in ascending order, so the last one is the farthest of those
        // requested, or of those found if there are fewer.
        core.push_back(found.back().first);
    }
    return core;
}

tl::expected<std::vector<float>, ClusteringError> core_distances_brute_force(Points points,
                                                                             std::size_t min_samples,
                                                                             MetricKind metric,
                                                                             const Execution& how) {
    if (const auto* kernels = kernels_for(points, metric, how)) {
        const auto stored = stored_distances(points, metric, how);
        return core_distances_brute_force_in_lanes(points, min_samples, metric, *kernels,
                                                   resolve_threads(how.threads), stored.get());
    }
    const DistanceFn distance = distance_function(metric);
    const std::size_t n = points.size();
    // Holds n * n floats, so memory grows with the square of the point count: 250 points need
    // 62500 entries.
    std::vector<Point> matrix(n, Point(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // The diagonal is computed like any other entry, so a point whose distance to itself
            // is NaN does not get a 0 there.
            matrix[i][j] = distance(points[i], points[j]);
        }
    }
    return core_distances_from_matrix(matrix, min_samples);
}

tl::expected<std::vector<float>, ClusteringError> core_distances_from_matrix(Points rows,
                                                                             std::size_t min_samples) {
    std::vector<float> core;
    core.reserve(rows.size());
    // Reused for each row to save allocations; sorting this copy leaves the caller's matrix
    // unchanged.
    std::vector<float> row;
    for (const Point& r : rows) {
        // NaN distances have no place in the order and are left out, as the kd-tree search leaves them
        // out; a point with nothing but NaN distances has no neighbours at all.
        row.clear();
        std::copy_if(r.begin(), r.end(), std::back_inserter(row), [](float d) { return !std::isnan(d); });
        if (row.empty()) {
            return tl::unexpected(no_neighbours());
        }
        std::stable_sort(row.begin(), row.end());
        // More samples than neighbours: the farthest one counts, as in the kd-tree search. Parameters set
        // without the builder may hold 0 samples, which counts as the point itself alone.
        core.push_back(row[std::clamp<std::size_t>(min_samples, 1, row.size()) - 1]);
    }
    return core;
}

}  // namespace hdbscan
