#include "hdbscan/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <queue>

namespace hdbscan {

KdTree::KdTree(std::size_t dimension, std::size_t leaf_capacity)
    : dimension_(dimension), leaf_capacity_(std::max<std::size_t>(leaf_capacity, 1)) {}

bool KdTree::add(Coords point, std::size_t payload) {
    if (point.size() != dimension_) {
        return false;
    }
    for (float c : point) {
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
    if (!order_.empty()) {
        build_node(0, order_.size());
    }
    built_ = true;
}

std::size_t KdTree::build_node(std::size_t begin, std::size_t end) {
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
    std::vector<std::pair<float, std::size_t>> best;  // max-heap on distance
    if (count == 0 || nodes_.empty()) {
        return best;
    }
    std::vector<float> clamped(dimension_);
    auto box_distance = [&](const Node& node) {
        for (std::size_t d = 0; d < dimension_; ++d) {
            clamped[d] = std::clamp(query[d], node.lo[d], node.hi[d]);
        }
        return distance(query, clamped);
    };
    auto worse = [](const std::pair<float, std::size_t>& a, const std::pair<float, std::size_t>& b) {
        return a.first < b.first;
    };
    // Skips a subtree that is NaN away, or farther than the count-th best once count candidates are held.
    auto far = [&](float d) { return std::isnan(d) || (best.size() == count && d > best.front().first); };

    using Pending = std::pair<float, std::size_t>;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    const float root_distance = box_distance(nodes_[0]);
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
            for (std::size_t i = node.begin; i < node.end; ++i) {
                const std::size_t p = order_[i];
                const float d = distance(query, point(p));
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
        for (std::size_t child : {node.left, node.right}) {
            const float d = box_distance(nodes_[child]);
            if (!far(d)) {
                pending.emplace(d, child);
            }
        }
    }
    std::sort_heap(best.begin(), best.end(), worse);
    return best;
}

}  // namespace hdbscan
