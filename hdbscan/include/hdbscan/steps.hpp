// The steps of a clustering run, exposed for tests and for the command-line tool.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "hdbscan/hdbscan.hpp"

namespace hdbscan {

// Every pairwise distance of a run's points, computed once in vector lanes and read by the core distances
// and by each step of the spanning tree (see stored_distances).
class DistanceMatrix;

// Memory that the stored distances of one run may take (4 bytes a pair, every ordered pair): 512 MiB holds
// up to 11,585 points. Larger runs compute each distance where it is needed, in O(n) memory.
constexpr std::size_t kStoredDistancesBudget = std::size_t{512} << 20;
// Points of fewer coordinates cost less to compare again than a stored distance costs to write and read
// back (on one thread about as much at 128 coordinates, half as much on fifteen).
constexpr std::size_t kStoredDistancesMinDimension = 128;

// Whether the lane steps store the pairwise distances: Auto does so within the budget above for points of
// at least kStoredDistancesMinDimension coordinates. The scalar path never stores them.
enum class PairDistances { Auto, Stored, OnTheFly };

// How a step evaluates its distances. The default is the scalar loop on the calling thread, the reference
// that every other choice matches bit for bit.
struct Execution {
    DistanceKernel kernel = DistanceKernel::Scalar;
    std::size_t threads = 1;  // 0: the hardware concurrency
    // Work (coordinate pairs) of one share of a spanning-tree step: less than two shares' worth runs on the
    // calling thread alone. 1 splits every step, however small.
    std::size_t min_share_work = std::size_t{1} << 16;
    PairDistances pairs = PairDistances::Auto;
    // Distances stored for the points of this run, shared by its steps; a step given none stores its own
    // where `pairs` asks for them.
    std::shared_ptr<const DistanceMatrix> stored;

    static Execution of(const ClusterParams& params) {
        Execution how;
        how.kernel = params.kernel;
        how.threads = params.threads;
        return how;
    }
};

// The pairwise distances of `points` under `metric`, computed on how.threads threads, or nullptr where
// `how` computes them on the fly (the scalar path, metrics with trigonometry, or beyond the budget).
std::shared_ptr<const DistanceMatrix> stored_distances(Points points, MetricKind metric,
                                                       const Execution& how);

// Core distance of each point: its distance to its min_samples-th nearest point, itself included.
// Fails with "Failed to find neighbours" for a point whose distances are all NaN (such as an all-zero
// vector under Cosine).
[[nodiscard]] tl::expected<std::vector<float>, ClusteringError> compute_core_distances(
    Points points, std::size_t min_samples, MetricKind metric, NeighbourSearch search,
    const Execution& how = {});
[[nodiscard]] tl::expected<std::vector<float>, ClusteringError> core_distances_kd_tree(
    Points points, std::size_t min_samples, MetricKind metric, const Execution& how = {});
[[nodiscard]] tl::expected<std::vector<float>, ClusteringError> core_distances_brute_force(
    Points points, std::size_t min_samples, MetricKind metric, const Execution& how = {});
[[nodiscard]] tl::expected<std::vector<float>, ClusteringError> core_distances_from_matrix(
    Points rows, std::size_t min_samples);

struct MstEdge {
    std::size_t left;
    std::size_t right;
    float distance;
    bool operator==(const MstEdge&) const = default;
};

struct LinkageNode {
    std::size_t left;
    std::size_t right;
    std::size_t size;
    float distance;
    bool operator==(const LinkageNode&) const = default;
};

class UnionFind {
  public:
    explicit UnionFind(std::size_t n);
    void unite(std::size_t a, std::size_t b);
    std::size_t find(std::size_t x);
    std::size_t size_of(std::size_t x) const { return sizes_.at(x); }

  private:
    std::vector<std::size_t> parents_;
    std::vector<std::size_t> sizes_;
    std::size_t next_label_;
    std::size_t sentinel_;
};

// Prim's method over mutual-reachability distances, in the order it adds points.
[[nodiscard]] std::vector<MstEdge> minimum_spanning_tree(Points points, std::span<const float> core,
                                                         MetricKind metric, const Execution& how = {});
// Stable ascending sort by distance.
void sort_edges(std::vector<MstEdge>& edges);
std::vector<LinkageNode> single_linkage(std::span<const MstEdge> sorted_edges, std::size_t n);

struct CondensedEntry {
    std::size_t child;
    std::size_t parent;
    std::size_t size;
    float lambda;
    bool operator==(const CondensedEntry&) const = default;
};

std::vector<CondensedEntry> condense_tree(std::span<const LinkageNode> linkage, std::size_t n,
                                          std::size_t min_cluster_size);

}  // namespace hdbscan
