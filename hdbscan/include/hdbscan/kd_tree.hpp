// A kd-tree nearest-neighbour index with best-first search and a pluggable distance.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "hdbscan/distance.hpp"

namespace hdbscan {

class KdTree {
  public:
    KdTree(std::size_t dimension, std::size_t leaf_capacity);

    // Fails when the point's length differs from the dimension or a coordinate is not finite.
    bool add(Coords point, std::size_t payload);

    // At most `count` (distance, payload) pairs, ascending by distance; NaN distances never appear.
    // A subtree is skipped when the distance from the query to the query clamped into the subtree's
    // bounding box exceeds the current count-th best distance, or is NaN.
    std::vector<std::pair<float, std::size_t>> nearest(Coords query, std::size_t count, DistanceFn distance);

  private:
    friend class KdLaneSearch;

    struct Node {
        std::size_t begin = 0, end = 0;   // range of order_
        std::size_t left = 0, right = 0;  // children; 0 for a leaf (the root is node 0)
        std::vector<float> lo, hi;        // bounding box
    };
    // The best-first search, with the distances of a leaf's points (`leaf(node)` gives them in the leaf's
    // order) and of the query to the boxes of a node's two children (`boxes.two(node, left, right)`)
    // supplied.
    template <typename Leaf, typename Boxes>
    std::vector<std::pair<float, std::size_t>> search(std::size_t count, Leaf& leaf, Boxes& boxes) const;

    void build();
    std::size_t build_node(std::size_t begin, std::size_t end);
    Coords point(std::size_t index) const { return {coords_.data() + index * dimension_, dimension_}; }

    std::size_t dimension_;
    std::size_t leaf_capacity_;
    std::vector<float> coords_;
    std::vector<std::size_t> payloads_;
    std::vector<std::size_t> order_;
    std::vector<Node> nodes_;
    bool built_ = false;
};

}  // namespace hdbscan
