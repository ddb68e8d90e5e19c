// Density clustering (HDBSCAN) of equal-length float vectors, with cluster centres.
//
//   auto params = hdbscan::ClusterParamsBuilder{}
//                     .min_cluster_size(2)
//                     .metric(hdbscan::MetricKind::Cosine)
//                     .build();
//   hdbscan::DensityClusterer clusterer(points, params);
//   auto labels = clusterer.assign_labels();          // -1 marks noise
//   auto centres = clusterer.compute_centers(hdbscan::CenterKind::Centroid, *labels);
//
// The distance work runs in vector lanes on a few worker threads (`threads`, `kernel`); every setting gives
// the same result bit for bit, only the time differs. For points of many coordinates a run of up to 11,585
// points holds every pairwise distance (at most 512 MiB) while it builds the tree; larger runs compute each
// distance where it is needed. The clusterer only reads the borrowed points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace hdbscan {

using Point = std::vector<float>;
using Points = std::span<const Point>;

enum class MetricKind { Chebyshev, Cylindrical, Euclidean, Haversine, Manhattan, Precalculated, Cosine };

// Auto: brute force below 251 points, the kd-tree index from 251 on.
enum class NeighbourSearch { Auto, BruteForce, KdIndex };

enum class CenterKind { Centroid, GeoCentroid, Medoid };

// How distances are evaluated. Scalar is the plain loop, one pair at a time on the calling thread; the
// others evaluate 8 (AVX2) or 16 (AVX-512) pairs at once, falling back to what the processor has. Auto
// takes the widest.
enum class DistanceKernel { Auto, Scalar, Avx2, Avx512 };

struct ClusteringError {
    enum class Kind { EmptyInput, InvalidInput, NonFiniteInput };
    Kind kind;
    std::string message;  // empty for EmptyInput

    static ClusteringError empty_input() { return {Kind::EmptyInput, {}}; }
    static ClusteringError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static ClusteringError non_finite_input(std::string m) { return {Kind::NonFiniteInput, std::move(m)}; }

    std::string to_string() const;
    bool operator==(const ClusteringError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ClusteringError& e);

struct ClusterParams {
    std::size_t min_cluster_size = 5;
    std::size_t max_cluster_size = std::numeric_limits<std::size_t>::max();
    std::size_t min_samples = 5;
    double merge_epsilon = 0.0;
    bool root_selectable = false;
    MetricKind metric = MetricKind::Euclidean;
    NeighbourSearch neighbour_search = NeighbourSearch::Auto;
    // Threads for the distance work: 0 for the hardware concurrency, 1 for the calling thread alone.
    std::size_t threads = 0;
    DistanceKernel kernel = DistanceKernel::Auto;
};

// Setters clamp out-of-range values and print a "HDBSCAN_WARNING: ..." line on standard output.
class ClusterParamsBuilder {
  public:
    ClusterParamsBuilder min_cluster_size(std::size_t value) &&;
    ClusterParamsBuilder max_cluster_size(std::size_t value) &&;
    ClusterParamsBuilder min_samples(std::size_t value) &&;
    ClusterParamsBuilder merge_epsilon(double value) &&;
    ClusterParamsBuilder root_selectable(bool value) &&;
    ClusterParamsBuilder metric(MetricKind value) &&;
    ClusterParamsBuilder neighbour_search(NeighbourSearch value) &&;
    ClusterParamsBuilder threads(std::size_t value) &&;
    ClusterParamsBuilder kernel(DistanceKernel value) &&;

    // Unset fields take their defaults; min_samples defaults to the resolved min_cluster_size.
    ClusterParams build() &&;

  private:
    std::optional<std::size_t> min_cluster_size_;
    std::optional<std::size_t> max_cluster_size_;
    std::optional<std::size_t> min_samples_;
    std::optional<double> merge_epsilon_;
    std::optional<bool> root_selectable_;
    std::optional<MetricKind> metric_;
    std::optional<NeighbourSearch> neighbour_search_;
    std::optional<std::size_t> threads_;
    std::optional<DistanceKernel> kernel_;
};

// Checks run before any distance is computed; the first failure is returned.
[[nodiscard]] tl::expected<void, ClusteringError> validate_input(Points points, const ClusterParams& params);

class DensityClusterer {
  public:
    DensityClusterer(Points points, ClusterParams params) : points_(points), params_(params) {}

    // One label per point: -1 for noise, clusters numbered from 0.
    [[nodiscard]] tl::expected<std::vector<std::int32_t>, ClusteringError> assign_labels() const;

    // One centre per cluster of `labels`, the centre of cluster c at position c.
    [[nodiscard]] tl::expected<std::vector<Point>, ClusteringError> compute_centers(
        CenterKind kind, std::span<const std::int32_t> labels) const;

    const ClusterParams& params() const { return params_; }

  private:
    Points points_;
    ClusterParams params_;
};

}  // namespace hdbscan
