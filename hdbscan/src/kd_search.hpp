// The best-first search of the kd-tree, shared by the scalar and the lane searches so that both visit the
// same nodes in the same order.
#pragma once

#include <algorithm>
#include <cmath>
#include <queue>

#include "hdbscan/kd_tree.hpp"

namespace hdbscan {

template <typename Leaf, typename Boxes>
std::vector<std::pair<float, std::size_t>> KdTree::search(std::size_t count, Leaf& leaf, Boxes& boxes) const {
    std::vector<std::pair<float, std::size_t>> best;  // max-heap on distance
    if (count == 0 || nodes_.empty()) {
        return best;
    }
    auto worse = [](const std::pair<float, std::size_t>& a, const std::pair<float, std::size_t>& b) {
        return a.first < b.first;
    };
    // Skips a subtree that is NaN away, or farther than the count-th best once count candidates are held.
    auto far = [&](float d) { return std::isnan(d) || (best.size() == count && d > best.front().first); };

    using Pending = std::pair<float, std::size_t>;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    const float root_distance = boxes.one(nodes_[0]);
    if (!std::isnan(root_distance)) {
        pending.emplace(root_distance, 0);
    }
    while (!pending.empty()) {
        const auto [node_distance, index] = pending.top();
        pending.pop();
        if (far(node_distance)) {
            continue;
        }
        const Node& node = nodes_[index];
        if (node.left == 0) {
            const float* distances = leaf(index);
            for (std::size_t i = node.begin; i < node.end; ++i) {
                const std::size_t p = order_[i];
                const float d = distances[i - node.begin];
                if (std::isnan(d)) {
                    continue;
                }
                if (best.size() < count) {
                    best.emplace_back(d, payloads_[p]);
                    std::push_heap(best.begin(), best.end(), worse);
                } else if (d < best.front().first) {
                    std::pop_heap(best.begin(), best.end(), worse);
                    best.back() = {d, payloads_[p]};
                    std::push_heap(best.begin(), best.end(), worse);
                }
            }
            continue;
        }
        const auto [left, right] = boxes.two(index, nodes_[node.left], nodes_[node.right]);
        if (!far(left)) {
            pending.emplace(left, node.left);
        }
        if (!far(right)) {
            pending.emplace(right, node.right);
        }
    }
    std::sort_heap(best.begin(), best.end(), worse);
    return best;
}

}  // namespace hdbscan
