/*
 * Holds points with payloads and answers nearest-neighbour queries with a scalar distance
 * function. add() appends a point and marks the tree stale; build() then recreates all nodes,
 * leaving coordinates in place and partitioning order_, a permutation of insertion indices, so
 * that each node owns a range of it. nearest() builds on demand and passes its leaf and box
 * callbacks to the shared search(), so threads may share a tree only once it is built.
 */
#include "hdbscan/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include "kd_search.hpp"

namespace hdbscan {

KdTree::KdTree(std::size_t dimension, std::size_t leaf_capacity)
    : dimension_(dimension), leaf_capacity_(std::max<std::size_t>(leaf_capacity, 1)) {}

bool KdTree::add(Coords point, std::size_t payload) {
    if (point.size() != dimension_) {
        return false;
    }
    for (float c : point) {
        // Rejected before anything is stored. A NaN would break the strict ordering nth_element
        // relies on, and an infinity could make the spread infinite or NaN.
        if (!std::isfinite(c)) {
            return false;
        }
    }
    coords_.insert(coords_.end(), point.begin(), point.end());
    payloads_.push_back(payload);
    built_ = false;
    return true;
}

void KdTree::build() {
    order_.resize(payloads_.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    nodes_.clear();
    // Without points there is no root, and search() answers an empty node list with an empty
    // result.
    if (!order_.empty()) {
        build_node(0, order_.size());
    }
    built_ = true;
}

std::size_t KdTree::build_node(std::size_t begin, std::size_t end) {
    // The node is addressed by index throughout, because the recursive calls grow nodes_ and may
    // move its elements, leaving a reference dangling.
    const std::size_t index = nodes_.size();
    nodes_.push_back(Node{begin, end, 0, 0, std::vector<float>(dimension_), std::vector<float>(dimension_)});
    std::vector<float> lo(dimension_, INFINITY), hi(dimension_, -INFINITY);
    for (std::size_t i = begin; i < end; ++i) {
        Coords p = point(order_[i]);
        for (std::size_t d = 0; d < dimension_; ++d) {
            lo[d] = std::min(lo[d], p[d]);
            hi[d] = std::max(hi[d], p[d]);
        }
    }
    std::size_t split = 0;
    float spread = 0.0f;
    for (std::size_t d = 0; d < dimension_; ++d) {
        // Strictly greater, so the first of equally wide dimensions wins.
        if (hi[d] - lo[d] > spread) {
            spread = hi[d] - lo[d];
            split = d;
        }
    }
    nodes_[index].lo = std::move(lo);
    nodes_[index].hi = std::move(hi);
    // Identical points cannot be split; they stay in one (possibly large) leaf.
    if (end - begin <= leaf_capacity_ || spread <= 0.0f) {
        return index;
    }
    // At least two points remain here, so neither half is empty and the recursion ends. For the
    // range 10 to 15, mid is 12 and the halves hold 2 and 3 points.
    const std::size_t mid = begin + (end - begin) / 2;
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                     order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(end), [&](std::size_t a, std::size_t b) {
                         return coords_[a * dimension_ + split] < coords_[b * dimension_ + split];
                     });
    const std::size_t left = build_node(begin, mid);
    const std::size_t right = build_node(mid, end);
    nodes_[index].left = left;
    nodes_[index].right = right;
    return index;
}

std::vector<std::pair<float, std::size_t>> KdTree::nearest(Coords query, std::size_t count,
                                                           DistanceFn distance) {
    if (!built_) {
        build();
    }
    std::vector<float> clamped(dimension_);
    std::vector<float> leaf_distances;
    struct Boxes {
        Coords query;
        std::vector<float>& clamped;
        DistanceFn distance;
        float one(const Node& node) {
            for (std::size_t d = 0; d < query.size(); ++d) {
                clamped[d] = std::clamp(query[d], node.lo[d], node.hi[d]);
            }
            return distance(query, clamped);
        }
        std::pair<float, float> two(std::size_t, const Node& left, const Node& right) {
            const float l = one(left);
            return {l, one(right)};
        }
    } boxes{query, clamped, distance};
    auto leaf = [&](std::size_t index) {
        const Node& node = nodes_[index];
        leaf_distances.resize(node.end - node.begin);
        for (std::size_t i = node.begin; i < node.end; ++i) {
            leaf_distances[i - node.begin] = distance(query, point(order_[i]));
        }
        return leaf_distances.data();
    };
    return search(count, leaf, boxes);
}

}  // namespace hdbscan
