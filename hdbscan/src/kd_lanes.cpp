/*
 * Finds nearest neighbours in a kd-tree with point distances evaluated in vector lanes or read
 * from a stored matrix. The constructor prepares data by node index: packed points for leaves,
 * paired bounds for inner nodes. nearest() and nearest_in_batch() both end in search_with(), which
 * gives KdTree::search a leaf callback and a source of box distances; the first computes boxes for
 * its one query, the second shares them across a batch through Scratch. The tree must stay
 * unchanged after construction, because the copied coordinates and node indices would no longer
 * match it.
 */
#include "kd_lanes.hpp"

#include <algorithm>
#include <cmath>

#include "kd_search.hpp"

namespace hdbscan {

namespace {

// Below this many coordinates a box distance costs less than the lanes of a batch would waste on it.
constexpr std::size_t kBatchedBoxesMinDimension = 16;

}  // namespace

KdLaneSearch::KdLaneSearch(KdTree& tree, MetricKind metric, const lanes::Kernels& kernels,
                           const DistanceMatrix* stored)
    : tree_(tree),
      metric_(metric),
      kernels_(kernels),
      stored_(stored),
      batched_boxes_(lanes::metric_in_lanes(metric) && tree.dimension_ >= kBatchedBoxesMinDimension) {
    // Has to precede the resizes below, since nodes_ gets its final size only in build().
    if (!tree.built_) {
        tree.build();
    }
    leaves_.resize(tree.nodes_.size());
    child_boxes_.resize(tree.nodes_.size());
    std::vector<const float*> rows;
    for (std::size_t i = 0; i < tree.nodes_.size(); ++i) {
        const auto& node = tree.nodes_[i];
        // The root is node 0 and is never a child, so a left index of 0 marks a leaf.
        if (node.left != 0) {
            const auto& l = tree.nodes_[node.left];
            const auto& r = tree.nodes_[node.right];
            auto& boxes = child_boxes_[i];
            boxes.resize(4 * tree.dimension_);
            for (std::size_t d = 0; d < tree.dimension_; ++d) {
                boxes[4 * d] = l.lo[d];
                boxes[4 * d + 1] = l.hi[d];
                boxes[4 * d + 2] = r.lo[d];
                boxes[4 * d + 3] = r.hi[d];
            }
            continue;
        }
        if (stored != nullptr) {
            continue;
        }
        rows.clear();
        for (std::size_t k = node.begin; k < node.end; ++k) {
            // Slot k - begin takes point order_[k], the order in which the search walks a leaf's
            // distances; any other order would pair distances with the wrong payloads.
            rows.push_back(tree.point(tree.order_[k]).data());
        }
        lanes::pack(leaves_[i], kernels.width, tree.dimension_, rows);
    }
}

// Building partitions order_ in place, so each leaf owns one consecutive run of it and walking
// order_ from front to back goes leaf by leaf.
std::vector<std::size_t> KdLaneSearch::payloads_in_leaf_order() const {
    std::vector<std::size_t> out;
    out.reserve(tree_.order_.size());
    for (std::size_t p : tree_.order_) {
        out.push_back(tree_.payloads_[p]);
    }
    return out;
}

namespace {

// The distance from the query to the query clamped into a box, as the scalar search computes it with the
// run's distance function; the two boxes of a node's children are summed side by side.
struct BoxDistances {
    MetricKind metric;
    Coords query;
    float query_norm;
    std::vector<float>& clamped;
    const std::vector<std::vector<float>>& child_boxes;

    // The root's box, with no parent: its bounds laid out as a pair of children.
    template <typename Node>
    float one(const Node& node) {
        // Putting the same box in both halves sends the root through the same arithmetic as the
        // children; the second result is dropped. Bounds lo {0, 1} and hi {4, 5} become 0 4 0 4 1
        // 5 1 5.
        std::vector<float> boxes(4 * query.size());
        for (std::size_t d = 0; d < query.size(); ++d) {
            boxes[4 * d] = boxes[4 * d + 2] = node.lo[d];
            boxes[4 * d + 1] = boxes[4 * d + 3] = node.hi[d];
        }
        return side_by_side(boxes.data(), node, node).first;
    }

    template <typename Node>
    std::pair<float, float> two(std::size_t parent, const Node& a, const Node& b) {
        return side_by_side(child_boxes[parent].data(), a, b);
    }

    // Coordinates are added one by one in index order, because another order could round
    // differently and change which subtrees the search visits. A Euclidean example: query (5, 1)
    // against the box from (0, 0) to (2, 3) clamps to (2, 1), giving distance 3.
    template <typename Node>
    std::pair<float, float> side_by_side(const float* box, const Node& a, const Node& b) {
        const std::size_t dim = query.size();
        const float* q = query.data();
        // Bounds of coordinate d: box[4d], box[4d + 1] for a; box[4d + 2], box[4d + 3] for b.
        auto clamp_a = [&](std::size_t d) { return std::clamp(q[d], box[4 * d], box[4 * d + 1]); };
        auto clamp_b = [&](std::size_t d) { return std::clamp(q[d], box[4 * d + 2], box[4 * d + 3]); };
        switch (metric) {
            case MetricKind::Euclidean: {
                float sa = 0.0f, sb = 0.0f;
                for (std::size_t d = 0; d < dim; ++d) {
                    const float ta = q[d] - clamp_a(d);
                    const float tb = q[d] - clamp_b(d);
                    sa += ta * ta;
                    sb += tb * tb;
                }
                return {std::sqrt(sa), std::sqrt(sb)};
            }
            case MetricKind::Manhattan: {
                float sa = 0.0f, sb = 0.0f;
                for (std::size_t d = 0; d < dim; ++d) {
                    sa += std::fabs(q[d] - clamp_a(d));
                    sb += std::fabs(q[d] - clamp_b(d));
                }
                return {sa, sb};
            }
            case MetricKind::Chebyshev: {
                float sa = 0.0f, sb = 0.0f;
                for (std::size_t d = 0; d < dim; ++d) {
                    // fmax returns the other operand when one is NaN, so a NaN difference leaves
                    // the maximum as it was, where std::max would depend on the argument order.
                    sa = std::fmax(sa, std::fabs(q[d] - clamp_a(d)));
                    sb = std::fmax(sb, std::fabs(q[d] - clamp_b(d)));
                }
                return {sa, sb};
            }
            case MetricKind::Cosine: {
                // The clamped point differs per box, so its squared norm is summed along with the
                // dot product; only the query's norm can be computed ahead.
                float dot_a = 0.0f, sq_a = 0.0f, dot_b = 0.0f, sq_b = 0.0f;
                for (std::size_t d = 0; d < dim; ++d) {
                    const float ca = clamp_a(d);
                    const float cb = clamp_b(d);
                    dot_a += q[d] * ca;
                    sq_a += ca * ca;
                    dot_b += q[d] * cb;
                    sq_b += cb * cb;
                }
                return {1.0f - dot_a / (query_norm * std::sqrt(sq_a)),
                        1.0f - dot_b / (query_norm * std::sqrt(sq_b))};
            }
            case MetricKind::Haversine:
            case MetricKind::Cylindrical:
            case MetricKind::Precalculated:
                break;
        }
        const DistanceFn fn = distance_function(metric);
        // Both calls fill the one clamped buffer, so each distance must be taken before the next
        // box is clamped. The bounds come from the nodes here, not from the paired layout.
        auto with = [&](const Node& node) {
            for (std::size_t d = 0; d < dim; ++d) {
                clamped[d] = std::clamp(q[d], node.lo[d], node.hi[d]);
            }
            return fn(query, clamped);
        };
        const float first = with(a);
        return {first, with(b)};
    }
};

}  // namespace

void KdLaneSearch::begin_batch(std::span<const float* const> queries, Scratch& scratch) const {
    lanes::pack(scratch.batch, kernels_.width, tree_.dimension_, queries);
    // A scratch that is new or last served a tree with another node count gets fresh tables.
    // Stamps start at 0 while the number is at least 1 after the increment below, so no untouched
    // node passes for computed.
    if (scratch.box_batch.size() != tree_.nodes_.size()) {
        scratch.box_values.assign(tree_.nodes_.size() * kernels_.width, 0.0f);
        scratch.box_batch.assign(tree_.nodes_.size(), 0);
        scratch.batch_number = 0;
    }
    // A new number makes the box values of the previous batch stale at once, without clearing an
    // entry per node.
    ++scratch.batch_number;
}

// The query must be the one packed into this lane by begin_batch, since the box distances come
// from the packed copy and the leaf distances from `query`.
std::vector<std::pair<float, std::size_t>> KdLaneSearch::nearest_in_batch(Coords query, std::size_t lane,
                                                                          std::size_t count, Scratch& scratch,
                                                                          std::size_t payload) const {
    // The search asks for the box of the root, then for those of a node's two children.
    struct BatchBoxes {
        const KdLaneSearch& search;
        Scratch& scratch;
        std::size_t lane;

        float at(std::size_t node) {
            const std::size_t w = search.kernels_.width;
            // The first query to reach a node computes its box for all lanes; the others find the
            // stamp current and only read. With width 8, node 3 and lane 2 the value sits at 3 * 8
            // + 2 = 26.
            if (scratch.box_batch[node] != scratch.batch_number) {
                const KdTree::Node& box = search.tree_.nodes_[node];
                search.kernels_.boxes(search.metric_, scratch.batch, box.lo.data(), box.hi.data(),
                                      scratch.box_values.data() + node * w);
                scratch.box_batch[node] = scratch.batch_number;
            }
            return scratch.box_values[node * w + lane];
        }
        // The cache is keyed by node index, which a Node does not carry, so the root is named as 0
        // and the children are looked up through their parent.
        float one(const KdTree::Node&) { return at(0); }
        std::pair<float, float> two(std::size_t parent, const KdTree::Node&, const KdTree::Node&) {
            const KdTree::Node& node = search.tree_.nodes_[parent];
            const float left = at(node.left);
            return {left, at(node.right)};
        }
    };
    BatchBoxes boxes{*this, scratch, lane};
    return search_with(query, scratch.batch.norms[lane], count, scratch, payload, boxes);
}

std::vector<std::pair<float, std::size_t>> KdLaneSearch::nearest(Coords query, std::size_t count,
                                                                 Scratch& scratch,
                                                                 std::size_t payload) const {
    // BoxDistances reads the norm in its cosine branch only, so the other metrics skip the extra
    // pass over the query.
    const float query_norm =
        metric_ == MetricKind::Cosine ? lanes::root_sum_of_squares(query.data(), query.size()) : 0.0f;
    // The fallback metrics write clamped by index and hand the whole vector to the distance
    // function, so its length must equal the query's.
    scratch.clamped.resize(query.size());
    BoxDistances boxes{metric_, query, query_norm, scratch.clamped, child_boxes_};
    return search_with(query, query_norm, count, scratch, payload, boxes);
}

// The leaf callback returns a pointer into scratch.distances that the next leaf overwrites. That
// is enough because the search consumes one leaf's values before it asks for another.
template <typename Boxes>
std::vector<std::pair<float, std::size_t>> KdLaneSearch::search_with(Coords query, float query_norm,
                                                                     std::size_t count, Scratch& scratch,
                                                                     std::size_t payload,
                                                                     Boxes& boxes) const {
    auto leaf = [&](std::size_t index) {
        if (stored_ != nullptr) {
            const auto& node = tree_.nodes_[index];
            const float* row = stored_->row(payload);
            scratch.distances.resize(node.end - node.begin);
            for (std::size_t i = node.begin; i < node.end; ++i) {
                // Two lookups lead to the column: order_ turns a tree position into an insertion
                // index, and payloads_ turns that into the point's index in the matrix. For a leaf
                // over positions 4 and 5, slot 0 gets the column of position 4 and slot 1 that of
                // position 5.
                scratch.distances[i - node.begin] = row[tree_.payloads_[tree_.order_[i]]];
            }
            return scratch.distances.data();
        }
        const lanes::PackedPoints& set = leaves_[index];
        // The kernel fills whole blocks, so the buffer is rounded up: 10 points at width 8 need 16
        // values, of which the search reads the first 10.
        scratch.distances.resize(set.blocks() * set.width);
        kernels_.distances(metric_, query.data(), query_norm, set, scratch.distances.data());
        return scratch.distances.data();
    };
    return tree_.search(count, leaf, boxes);
}

}  // namespace hdbscan
