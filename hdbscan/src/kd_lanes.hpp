// The kd-tree search with each leaf's points evaluated in vector lanes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "distance_matrix.hpp"
#include "hdbscan/kd_tree.hpp"
#include "lanes/lanes.hpp"

namespace hdbscan {

class KdLaneSearch {
  public:
    struct Scratch {
        std::vector<float> distances;
        std::vector<float> clamped;
        // The queries of the batch that begin_batch packed, and the box distances computed for them so
        // far: node k's values at k * width, valid when box_batch[k] is batch_number.
        lanes::PackedPoints batch;
        std::vector<float> box_values;
        std::vector<std::uint32_t> box_batch;
        std::uint32_t batch_number = 0;
    };

    // Builds the tree if it is not built and packs every leaf for the lanes. With `stored` distances (whose
    // point indices are the tree's payloads) the leaves read those instead and are not packed.
    KdLaneSearch(KdTree& tree, MetricKind metric, const lanes::Kernels& kernels,
                 const DistanceMatrix* stored = nullptr);

    // What tree.nearest(query, count, distance_function(metric)) gives, bit for bit. Only reads the tree, so
    // several threads may search at once, each with its own scratch. With stored distances, `payload` is
    // the query's own index in them.
    std::vector<std::pair<float, std::size_t>> nearest(Coords query, std::size_t count, Scratch& scratch,
                                                       std::size_t payload = 0) const;

    // Whether queries gain from being taken in batches: for points of many coordinates the box distances,
    // sums over every coordinate, take most of a search, and neighbouring queries need those of the same
    // nodes. A node's box distances are then computed in lanes for the whole batch the first time one of
    // its queries needs them.
    bool batches_boxes() const { return batched_boxes_; }
    // Starts a batch of at most width queries.
    void begin_batch(std::span<const float* const> queries, Scratch& scratch) const;
    // nearest() for query `lane` of the batch begun last.
    std::vector<std::pair<float, std::size_t>> nearest_in_batch(Coords query, std::size_t lane,
                                                                std::size_t count, Scratch& scratch,
                                                                std::size_t payload = 0) const;

    // The payloads leaf by leaf: queries taken in this order find the nodes they share still in the cache.
    std::vector<std::size_t> payloads_in_leaf_order() const;

  private:
    template <typename Boxes>
    std::vector<std::pair<float, std::size_t>> search_with(Coords query, float query_norm, std::size_t count,
                                                           Scratch& scratch, std::size_t payload,
                                                           Boxes& boxes) const;

    const KdTree& tree_;
    MetricKind metric_;
    const lanes::Kernels& kernels_;
    const DistanceMatrix* stored_;
    bool batched_boxes_;
    std::vector<lanes::PackedPoints> leaves_;  // by node; empty for inner nodes
    // By inner node, the boxes of its two children side by side: coordinate d at 4d, as lower and upper
    // bound of the left child, then of the right one. One stream to read instead of four.
    std::vector<std::vector<float>> child_boxes_;
};

}  // namespace hdbscan
