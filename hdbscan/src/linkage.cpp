/*
 * Turns points and their core distances into a single-linkage merge tree, in three steps that must
 * run in order. Prim's algorithm yields n - 1 edges weighted by mutual reachability, the edges are
 * sorted by distance, and the sorted edges then merge clusters through a union-find. Points carry
 * the labels 0 to n - 1 and merge k creates cluster n + k, so a node can refer to points and to
 * earlier nodes alike.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "hdbscan/distance.hpp"
#include "hdbscan/steps.hpp"
#include "parallel_steps.hpp"

namespace hdbscan {

namespace {

// max that ignores a NaN operand.
float max_ignoring_nan(float a, float b) {
    return std::fmax(a, b);
}

}  // namespace

// The first n slots are the points, the others the n - 1 possible merges, and the value 2n - 1
// marks a root. For n = 4 there are 7 slots, the first merge gets label 4 and the sentinel is 7. n
// must be at least 1, or 2n - 1 wraps around.
UnionFind::UnionFind(std::size_t n)
    : parents_(2 * n - 1, 2 * n - 1), sizes_(2 * n - 1, 0), next_label_(n), sentinel_(2 * n - 1) {
    std::fill(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(n), 1);
}

// Both arguments must be different roots, as find returns them.
void UnionFind::unite(std::size_t a, std::size_t b) {
    parents_.at(a) = next_label_;
    parents_.at(b) = next_label_;
    sizes_.at(next_label_) = sizes_.at(a) + sizes_.at(b);
    ++next_label_;
}

std::size_t UnionFind::find(std::size_t x) {
    std::size_t root = x;
    while (parents_.at(root) != sentinel_) {
        root = parents_[root];
    }
    // Shortens the path for the parent of x, not for x: with 0 under 4, 4 under 5 and 5 under 6,
    // find(0) hangs 4 directly under 6.
    if (x != root) {
        const std::size_t p = parents_[x];
        if (p != root) {
            parents_[p] = root;
        }
    }
    return root;
}

std::vector<MstEdge> minimum_spanning_tree(Points points, std::span<const float> core, MetricKind metric,
                                           const Execution& how) {
    // Null for precalculated distances, which therefore take the scalar loop below.
    if (const auto* kernels = kernels_for(points, metric, how)) {
        if (const auto stored = stored_distances(points, metric, how)) {
            return spanning_tree_from_stored(*stored, core);
        }
        return spanning_tree_in_lanes(points, core, metric, *kernels, how);
    }
    const std::size_t n = points.size();
    std::vector<MstEdge> edges;
    if (n < 2) {
        return edges;
    }
    edges.reserve(n - 1);
    const bool precalculated = metric == MetricKind::Precalculated;
    const DistanceFn distance = precalculated ? nullptr : distance_function(metric);
    std::vector<bool> in_tree(n, false);
    std::vector<float> best(n, std::numeric_limits<float>::infinity());
    best[0] = 0.0f;
    std::size_t current = 0;
    for (std::size_t step = 0; step + 1 < n; ++step) {
        in_tree[current] = true;
        std::size_t next = current;
        float next_distance = std::numeric_limits<float>::infinity();
        std::size_t first_open = n;
        for (std::size_t m = 0; m < n; ++m) {
            if (in_tree[m]) {
                continue;
            }
            if (first_open == n) {
                first_open = m;
            }
            const float d = precalculated ? points[current][m] : distance(points[current], points[m]);
            // Mutual reachability: core distances 0.5 and 0.2 with d = 0.3 give 0.5.
            const float mr = max_ignoring_nan(max_ignoring_nan(core[current], core[m]), d);
            if (best[m] > mr) {
                best[m] = mr;
            }
            // Strict, so the lowest index wins a tie.
            if (next_distance > best[m]) {
                next = m;
                next_distance = best[m];
            }
        }
        // Every open point infinitely far: join the first one rather than looping back onto `current`.
        if (next == current) {
            next = first_open;
            next_distance = best[next];
        }
        edges.push_back({current, next, next_distance});
        current = next;
    }
    return edges;
}

void sort_edges(std::vector<MstEdge>& edges) {
    // Stable, so edges of equal length keep the order in which the tree search found them. A NaN
    // would break the ordering that the sort relies on.
    std::stable_sort(edges.begin(), edges.end(), [](const MstEdge& a, const MstEdge& b) {
        check(!std::isnan(a.distance) && !std::isnan(b.distance), "Invalid floats");
        return a.distance < b.distance;
    });
}

// With n = 4 and sorted edges 0-1, 1-2, 2-3, the nodes join 0 and 1 (size 2), 4 and 2 (size 3), 5
// and 3 (size 4).
std::vector<LinkageNode> single_linkage(std::span<const MstEdge> sorted_edges, std::size_t n) {
    std::vector<LinkageNode> nodes;
    if (n == 0) {
        return nodes;
    }
    nodes.reserve(n - 1);
    UnionFind uf(n);
    for (const MstEdge& e : sorted_edges) {
        if (nodes.size() + 1 >= n) {
            break;
        }
        const std::size_t a = uf.find(e.left);
        const std::size_t b = uf.find(e.right);
        nodes.push_back({a, b, uf.size_of(a) + uf.size_of(b), e.distance});
        uf.unite(a, b);
    }
    return nodes;
}

}  // namespace hdbscan
