// The steps of a clustering run, exposed for tests and for the command-line tool.
#pragma once

#include <cstddef>
#include <vector>

#include "hdbscan/hdbscan.hpp"

namespace hdbscan {

// How a step evaluates its distances. The default is the scalar loop on the calling thread, the reference
// that every other choice matches bit for bit.
struct Execution {
    DistanceKernel kernel = DistanceKernel::Scalar;
    std::size_t threads = 1;  // 0: the hardware concurrency
    // Work (coordinate pairs) of one share of a spanning-tree step: less than two shares' worth runs on the
    // calling thread alone. 1 splits every step, however small.
    std::size_t min_share_work = std::size_t{1} << 16;

    static Execution of(const ClusterParams& params) { return {params.kernel, params.threads}; }
};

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
