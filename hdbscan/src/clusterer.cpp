/*
 * Turns points into cluster labels. Core distances and spanning-tree edges become a single-linkage
 * hierarchy, which is condensed to the splits between large enough clusters; that tree is then
 * scored, selected from the bottom up, optionally merged by epsilon, and read out as labels. In
 * the condensed tree the ids below n are points, n is the root and larger ids are clusters, so
 * comparing with n tells them apart. Lambda is one over distance, so it grows as clusters get
 * denser.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "hdbscan/steps.hpp"

namespace hdbscan {

namespace {

// Breadth-first ids below `id` in the single-linkage hierarchy, `id` first.
template <typename Visit>
void bfs_linkage(std::span<const LinkageNode> linkage, std::size_t n, std::size_t id, Visit visit) {
    std::deque<std::size_t> queue{id};
    while (!queue.empty()) {
        const std::size_t cur = queue.front();
        queue.pop_front();
        visit(cur);
        if (cur >= n) {
            // Merge i has id n + i: with n = 6, id 10 is linkage[4].
            const LinkageNode& node = linkage[cur - n];
            queue.push_back(node.left);
            queue.push_back(node.right);
        }
    }
}

// Lookups over the condensed tree that the selection and labelling steps repeat.
struct TreeIndex {
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> first_as_child;             // by child id: first entry naming it
    std::vector<std::vector<std::size_t>> by_parent;     // by cluster label: entries in list order
    std::vector<std::vector<std::size_t>> cluster_kids;  // by cluster label: cluster children in list order

    // `last_label` must be at least n, as the root's entries are filed under by_parent[n]. Every
    // id has a slot in first_as_child, and those never named as a child, such as the root, keep
    // kNone.
    TreeIndex(std::span<const CondensedEntry> entries, std::size_t n, std::size_t last_label)
        : first_as_child(std::max(n, last_label + 1), kNone),
          by_parent(last_label + 1),
          cluster_kids(last_label + 1) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const CondensedEntry& e = entries[i];
            if (first_as_child[e.child] == kNone) {
                first_as_child[e.child] = i;
            }
            by_parent[e.parent].push_back(i);
            if (e.child >= n) {
                cluster_kids[e.parent].push_back(e.child);
            }
        }
    }

    // The result leaves out `c` itself and is empty for a cluster without cluster children.
    std::vector<std::size_t> descendant_clusters(std::size_t c) const {
        std::vector<std::size_t> result;
        std::deque<std::size_t> queue{c};
        while (!queue.empty()) {
            const std::size_t cur = queue.front();
            queue.pop_front();
            if (cur >= cluster_kids.size()) {
                continue;
            }
            for (std::size_t child : cluster_kids[cur]) {
                result.push_back(child);
                queue.push_back(child);
            }
        }
        return result;
    }
};

}  // namespace

// Walks the hierarchy from the top. A split with two large enough sides starts two new clusters; a
// side that is too small falls out of its parent as single points at the split's lambda, and a
// lone large side carries the parent's label on. For 0, 1, 2, 10, 11, 12 and a minimum of 2, the
// split at distance 8 gives clusters 7 and 8 under root 6 with lambda 0.125, and their points
// follow with lambda 1.
std::vector<CondensedEntry> condense_tree(std::span<const LinkageNode> linkage, std::size_t n,
                                          std::size_t min_cluster_size) {
    std::vector<CondensedEntry> entries;
    if (n == 0) {
        return entries;
    }
    // Parameters set without the builder may ask for clusters of one point; a lone point is never a
    // cluster, and every point must stay a child entry, since the largest label is read off the entry count.
    min_cluster_size = std::max<std::size_t>(min_cluster_size, 2);
    // n points take n - 1 merges, so ids end at 2n - 2, the last merge. For n = 1 the root is the
    // point itself, which the loop skips, leaving no entries.
    const std::size_t root = 2 * n - 2;
    std::vector<std::size_t> relabel(2 * n - 1, 0);
    std::vector<bool> ignore(2 * n - 1, false);
    relabel[root] = n;
    std::size_t next_label = n + 1;

    auto size_of = [&](std::size_t id) { return id < n ? std::size_t{1} : linkage[id - n].size; };
    auto drop_subtree_points = [&](std::size_t sub, std::size_t parent, float lambda) {
        bfs_linkage(linkage, n, sub, [&](std::size_t id) {
            if (id < n) {
                entries.push_back({id, parent, 1, lambda});
            }
            // Merges inside a dropped subtree come up again later in `order`; without this mark
            // their points would be entered twice.
            ignore[id] = true;
        });
    };

    std::vector<std::size_t> order;
    order.reserve(2 * n - 1);
    // Breadth-first order puts a merge before its two sides, so relabel[id] is already set when
    // the loop below reads it.
    bfs_linkage(linkage, n, root, [&](std::size_t id) { order.push_back(id); });
    for (std::size_t id : order) {
        if (id < n || ignore[id]) {
            continue;
        }
        const LinkageNode& node = linkage[id - n];
        // Duplicate points merge at distance 0, which stands for infinite density.
        const float lambda =
            node.distance > 0.0f ? 1.0f / node.distance : std::numeric_limits<float>::infinity();
        const std::size_t left_size = size_of(node.left);
        const std::size_t right_size = size_of(node.right);
        if (left_size >= min_cluster_size && right_size >= min_cluster_size) {
            relabel[node.left] = next_label;
            entries.push_back({next_label++, relabel[id], left_size, lambda});
            relabel[node.right] = next_label;
            entries.push_back({next_label++, relabel[id], right_size, lambda});
        } else if (left_size < min_cluster_size && right_size < min_cluster_size) {
            drop_subtree_points(node.left, relabel[id], lambda);
            drop_subtree_points(node.right, relabel[id], lambda);
        } else if (left_size < min_cluster_size) {
            relabel[node.right] = relabel[id];
            drop_subtree_points(node.left, relabel[id], lambda);
        } else {
            relabel[node.left] = relabel[id];
            drop_subtree_points(node.right, relabel[id], lambda);
        }
    }
    return entries;
}

tl::expected<std::vector<std::int32_t>, ClusteringError> DensityClusterer::assign_labels() const {
    if (auto ok = validate_input(points_, params_); !ok) {
        return tl::unexpected(ok.error());
    }
    const std::size_t n = points_.size();
    Execution how = Execution::of(params_);
    // Both steps read the same distances: where they are stored, they are computed once.
    how.stored = stored_distances(points_, params_.metric, how);
    auto core =
        compute_core_distances(points_, params_.min_samples, params_.metric, params_.neighbour_search, how);
    if (!core) {
        return tl::unexpected(core.error());
    }
    auto edges = minimum_spanning_tree(points_, *core, params_.metric, how);
    // Drops this reference to the stored distances, which can be large and are not needed after
    // the spanning tree.
    how.stored.reset();
    sort_edges(edges);
    const auto linkage = single_linkage(edges, n);
    const auto entries = condense_tree(linkage, n, params_.min_cluster_size);

    // Each point and each cluster except the root is a child exactly once, so the entries number n
    // plus those clusters. Six points in two clusters make 8 entries, and the labels 7 and 8 end
    // at 8.
    const std::size_t last = entries.size();  // the largest cluster label
    const std::size_t first = params_.root_selectable ? n : n + 1;
    const TreeIndex tree(entries, n, std::max(last, n));

    // Stability of every label from first to last.
    std::vector<float> stability(std::max(last, n) + 1, 0.0f);
    // Sums, over what leaves the cluster, its size times how far lambda rose since the cluster's
    // birth. A cluster born at 0.125 whose three points leave at 1 scores 3 * 0.875 = 2.625. The
    // root counts from birth 0.
    for (std::size_t c = first; c <= last; ++c) {
        float birth = 0.0f;
        if (c != n && tree.first_as_child[c] != TreeIndex::kNone) {
            birth = entries[tree.first_as_child[c]].lambda;
        }
        float s = 0.0f;
        for (std::size_t i : tree.by_parent[c]) {
            s += (entries[i].lambda - birth) * static_cast<float>(entries[i].size);
        }
        stability[c] = s;
    }

    // Excess-of-mass selection, children before parents.
    std::vector<bool> selected(stability.size(), false);
    // A child's label is larger than its parent's, so counting down means stability[child] already
    // holds the best total of that subtree when the parent reads it.
    for (std::size_t c = last + 1; c-- > first;) {
        const float s = stability[c];
        float sum = 0.0f;
        for (std::size_t child : tree.cluster_kids[c]) {
            sum += stability[child];
        }
        // A tie goes to the children, and a cluster with zero stability is not selected.
        if (s > sum) {
            std::size_t size = 1;
            if (c == n) {
                // The root is nobody's child, so no entry carries its size; it is added up from
                // its cluster children, without points that fell straight out of the root.
                size = 0;
                for (std::size_t i : tree.by_parent[n]) {
                    if (entries[i].child >= n) {
                        size += entries[i].size;
                    }
                }
            } else if (tree.first_as_child[c] != TreeIndex::kNone) {
                size = entries[tree.first_as_child[c]].size;
            }
            if (size > params_.max_cluster_size) {
                // A cluster over the size limit passes its children's total upwards, and
                // selections below it stand.
                stability[c] = sum;
            } else {
                selected[c] = true;
                // Selecting a cluster cancels those below it, so no point falls under two chosen
                // clusters.
                for (std::size_t d : tree.descendant_clusters(c)) {
                    selected[d] = false;
                }
            }
        } else {
            stability[c] = sum;
        }
    }
    std::vector<std::size_t> chosen;
    for (std::size_t c = first; c <= last; ++c) {
        if (selected[c]) {
            chosen.push_back(c);
        }
    }

    // Clusters born closer than merge_epsilon give way to the ancestor born beyond it.
    if (params_.merge_epsilon != 0.0 && first <= last) {
        const float eps = static_cast<float>(params_.merge_epsilon);
        // Turns the birth lambda back into the distance of the split. The root has no birth entry
        // and gets a value below epsilon, which sends it into the climb.
        auto birth_distance = [&](std::size_t c) {
            const std::size_t i = c < tree.first_as_child.size() ? tree.first_as_child[c] : TreeIndex::kNone;
            return i == TreeIndex::kNone ? eps - 1.0f : 1.0f / entries[i].lambda;
        };
        std::vector<std::size_t> result;
        std::vector<bool> processed(stability.size(), false);
        for (std::size_t c : chosen) {
            const float born = birth_distance(c);
            if (!(eps > born)) {
                result.push_back(c);
                continue;
            }
            if (processed[c]) {
                continue;
            }
            std::size_t cur = c;
            std::size_t target = c;
            // Climbs until a parent was born beyond epsilon or the next step is the root. With
            // epsilon 10 and clusters 7 and 8 born at distance 8 under root 6, cluster 7 moves to
            // 6 if the root is selectable and otherwise stays itself.
            for (;;) {
                const std::size_t i = tree.first_as_child[cur];
                if (i == TreeIndex::kNone || entries[i].parent == n) {
                    target = params_.root_selectable ? n : cur;
                    break;
                }
                const std::size_t p = entries[i].parent;
                if (birth_distance(p) > eps) {
                    target = p;
                    break;
                }
                cur = p;
            }
            result.push_back(target);
            for (std::size_t d : tree.descendant_clusters(target)) {
                // Spares later clusters under the same target their own climb: once 7 has moved to
                // 6, cluster 8 is skipped.
                processed[d] = true;
            }
        }
        std::sort(result.begin(), result.end());
        result.erase(std::unique(result.begin(), result.end()), result.end());
        chosen = std::move(result);
    }

    // Labelling.
    std::sort(chosen.begin(), chosen.end());
    std::vector<std::int32_t> labels(n, -1);
    // With a single cluster and a selectable root, membership is not automatic: a point must stay
    // until lambda `t`, or it remains noise.
    const bool single = chosen.size() == 1 && params_.root_selectable;
    const float threshold = static_cast<float>(1.0 / params_.merge_epsilon);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        const std::size_t c = chosen[k];
        float t = 0.0f;
        if (single) {
            if (params_.merge_epsilon != 0.0) {
                // An epsilon of 10 gives t = 0.1, so points that leave at distance 10 or less are
                // kept. Without epsilon, `t` is the largest lambda among the cluster's direct
                // entries.
                t = threshold;
            } else {
                for (std::size_t i : tree.by_parent[c]) {
                    t = entries[i].lambda > t ? entries[i].lambda : t;
                }
            }
        }
        std::deque<std::size_t> queue{c};
        while (!queue.empty()) {
            const std::size_t label = queue.front();
            queue.pop_front();
            for (std::size_t i : tree.by_parent[label]) {
                const std::size_t child = entries[i].child;
                if (child >= n) {
                    // Clusters below a chosen one were not chosen themselves, so their points are
                    // collected for it.
                    queue.push_back(child);
                    continue;
                }
                if (single) {
                    const std::size_t fi = tree.first_as_child[child];
                    const float lambda_p = fi == TreeIndex::kNone ? 0.0f : entries[fi].lambda;
                    if (lambda_p >= t) {
                        labels[child] = static_cast<std::int32_t>(k);
                    }
                } else if (!(label == n && params_.root_selectable)) {
                    // The label is the position in the ascending list and not the tree id: chosen
                    // clusters 7 and 8 become 0 and 1.
                    labels[child] = static_cast<std::int32_t>(k);
                }
            }
        }
    }
    return labels;
}

}  // namespace hdbscan
