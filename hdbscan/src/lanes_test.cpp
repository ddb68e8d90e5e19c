// The lane kernels and the threads against the scalar reference: every core distance, edge, label and
// centre must be the same bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "hdbscan/distance.hpp"
#include "hdbscan/steps.hpp"
#include "lanes/lanes.hpp"

namespace hdbscan {
namespace {

// Comparing bit patterns is stricter than float equality: 0.0 and -0.0 differ here, while two NaNs
// with the same bits are equal, which operator== on floats would deny.
std::vector<std::uint32_t> bits(std::span<const float> values) {
    std::vector<std::uint32_t> out;
    for (float v : values) {
        out.push_back(std::bit_cast<std::uint32_t>(v));
    }
    return out;
}

// The defaulted comparison takes the end points in order, so an edge with left and right swapped
// counts as a difference even at the same distance.
struct EdgeBits {
    std::size_t left, right;
    std::uint32_t distance;
    bool operator==(const EdgeBits&) const = default;
};
std::vector<EdgeBits> bits(const std::vector<MstEdge>& edges) {
    std::vector<EdgeBits> out;
    for (const auto& e : edges) {
        out.push_back({e.left, e.right, std::bit_cast<std::uint32_t>(e.distance)});
    }
    return out;
}
std::vector<std::vector<std::uint32_t>> bits(const std::vector<Point>& points) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& p : points) {
        out.push_back(bits(p));
    }
    return out;
}

// The kernels this processor offers, each alone and with four threads, with the distances computed where
// they are needed (every step split among the threads, however small) and stored once.
std::vector<std::pair<std::string, Execution>> lane_executions() {
    std::vector<std::pair<std::string, Execution>> out;
    for (auto kernel : {DistanceKernel::Avx2, DistanceKernel::Avx512}) {
        const auto* k = lanes::select_kernels(kernel);
        // A request for Avx512 counts only if the kernels returned have sixteen lanes; narrower
        // ones would run under the wrong heading.
        if (k == nullptr || (kernel == DistanceKernel::Avx512 && k->width != 16)) {
            continue;
        }
        for (std::size_t threads : {1u, 4u}) {
            for (auto pairs : {PairDistances::OnTheFly, PairDistances::Stored}) {
                Execution how;
                how.kernel = kernel;
                how.threads = threads;
                // With the smallest share the tree search splits even tiny sets. Two points of
                // three coordinates at a pair cost of 3 + 8 = 11 make 22 units of work, so four
                // threads get 4 * 4 = 16 chunks, most of them empty. The cut-off at which one
                // thread carries on alone is never reached either, as one open point already costs
                // more than 2 units.
                how.min_share_work = 1;
                how.pairs = pairs;
                out.push_back({std::to_string(k->width) + " lanes, " + std::to_string(threads) + " threads" +
                                   (pairs == PairDistances::Stored ? ", stored" : ""),
                               how});
            }
        }
    }
    return out;
}

// The name gives shape and kind only, so the same name comes back under each metric.
struct Set {
    std::string name;
    MetricKind metric;
    std::vector<Point> points;
};

// Without the grid, each point lies around 0, 6, 12 or 18 in all its coordinates with unit noise,
// which gives up to four separated groups. The last loop then copies point i onto i + 3 for every
// seventh i: with n = 17, point 3 repeats 0 and point 10 repeats 7. Sets of seven points or fewer
// get no duplicates.
std::vector<Point> random_set(std::mt19937& rng, std::size_t n, std::size_t dim, bool grid) {
    std::uniform_int_distribution<int> centre(0, 3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> cell(-3, 3);
    std::vector<Point> points;
    for (std::size_t i = 0; i < n; ++i) {
        Point p(dim);
        const float offset = static_cast<float>(centre(rng)) * 6.0f;
        for (float& v : p) {
            // Integer grid coordinates make many distances equal, so ties decide the order.
            v = grid ? static_cast<float>(cell(rng)) : offset + noise(rng);
        }
        points.push_back(std::move(p));
    }
    // Exact duplicates.
    for (std::size_t i = 0; i + 7 < n; i += 7) {
        points[i + 3] = points[i];
    }
    return points;
}

// One generator with a fixed seed feeds all sets in turn, so a shape added or moved changes the
// data of every set after it.
std::vector<Set> sets() {
    std::mt19937 rng(7);
    std::vector<Set> out;
    // Sizes 1 and 2 do not fill a single block of lanes, and 1 has no edge at all. Sizes 17 and
    // 257 leave one point over in the last block at eight lanes as well as at sixteen.
    const struct {
        std::size_t n, dim;
    } shapes[] = {{1, 1}, {2, 3}, {17, 2}, {100, 1}, {300, 5}, {600, 33}, {257, 130}};
    for (auto metric :
         {MetricKind::Euclidean, MetricKind::Manhattan, MetricKind::Chebyshev, MetricKind::Cosine}) {
        for (const auto& s : shapes) {
            for (bool grid : {false, true}) {
                out.push_back({std::to_string(s.n) + "x" + std::to_string(s.dim) + (grid ? " grid" : ""),
                               metric, random_set(rng, s.n, s.dim, grid)});
            }
        }
    }
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Point> geo, cyl;
    for (std::size_t i = 0; i < 400; ++i) {
        // Latitude from -90 to 90 and longitude from -180 to 180, in degrees.
        geo.push_back({unit(rng) * 180.0f - 90.0f, unit(rng) * 360.0f - 180.0f});
        cyl.push_back({unit(rng), unit(rng) * 6.28f, unit(rng)});
    }
    // One pair of identical points in each set, as random_set is not used here.
    geo[9] = geo[2];
    cyl[9] = cyl[2];
    out.push_back({"400 geographical", MetricKind::Haversine, geo});
    out.push_back({"400 cylindrical", MetricKind::Cylindrical, cyl});
    return out;
}

// Checks the steps one by one before the whole clustering, so a failure shows where the paths
// part. The tree search is given the same reference core distances on both sides, which keeps a
// difference in the first step from spreading into the second.
TEST(Lanes, EveryStepMatchesTheScalarPathBitForBit) {
    const auto executions = lane_executions();
    if (executions.empty()) {
        GTEST_SKIP() << "no vector unit";
    }
    for (const auto& set : sets()) {
        SCOPED_TRACE(set.name);
        const std::size_t n = set.points.size();
        // A point counts as its own neighbour, so 1 asks for its distance to itself and 2 for the
        // nearest other point. For sets with fewer than 5 points, brute force clamps 5 to the
        // number of distances it has.
        for (std::size_t min_samples : {1u, 2u, 5u}) {
            for (auto search : {NeighbourSearch::BruteForce, NeighbourSearch::KdIndex}) {
                // Grid points under Cosine can be all-zero vectors: then both paths fail alike.
                const auto reference = compute_core_distances(set.points, min_samples, set.metric, search);
                for (const auto& [name, how] : executions) {
                    const auto core =
                        compute_core_distances(set.points, min_samples, set.metric, search, how);
                    // An assertion that ends the test, because the comparison below dereferences
                    // both results after testing only one.
                    ASSERT_EQ(core.has_value(), reference.has_value()) << name;
                    if (core) {
                        EXPECT_EQ(bits(*core), bits(*reference)) << name << ", min_samples " << min_samples;
                    } else {
                        EXPECT_EQ(core.error(), reference.error()) << name;
                    }
                }
            }
        }
        const auto found = compute_core_distances(set.points, 2, set.metric, NeighbourSearch::KdIndex);
        // If the core distances failed, a constant stands in for them, so that the tree search is
        // still compared on such a set.
        const auto core = found.value_or(std::vector<float>(n, 0.5f));
        const auto edges = minimum_spanning_tree(set.points, core, set.metric);
        for (const auto& [name, how] : executions) {
            EXPECT_EQ(bits(minimum_spanning_tree(set.points, core, set.metric, how)), bits(edges)) << name;
        }

        auto params = ClusterParamsBuilder{}
                          .min_cluster_size(4)
                          .metric(set.metric)
                          .kernel(DistanceKernel::Scalar)
                          .build();
        const auto labels = DensityClusterer(set.points, params).assign_labels();
        // Clustering must fail on exactly those sets where the core distances could not be found.
        ASSERT_EQ(labels.has_value(), found.has_value());
        for (std::size_t threads : {1u, 4u}) {
            // Only the kernel and the thread count change from here on; cluster size and metric
            // stay those of the scalar run.
            params.kernel = DistanceKernel::Auto;
            params.threads = threads;
            const auto lane_labels = DensityClusterer(set.points, params).assign_labels();
            ASSERT_EQ(lane_labels.has_value(), labels.has_value());
            // Both runs failed, so there are no labels to compare.
            if (!labels) {
                continue;
            }
            EXPECT_EQ(*lane_labels, *labels) << threads << " threads";
            for (auto kind : {CenterKind::Centroid, CenterKind::Medoid}) {
                EXPECT_EQ(bits(*DensityClusterer(set.points, params).compute_centers(kind, *lane_labels)),
                          bits(*DensityClusterer(set.points, params).compute_centers(kind, *labels)));
            }
        }
    }
}

// The zero vector has norm 0, so each of its cosine distances is NaN. The search drops NaN
// distances, which leaves this one point without neighbours, and that fails the whole call
// although the other 299 points have theirs.
TEST(Lanes, ZeroVectorUnderCosine) {
    std::mt19937 rng(3);
    auto points = random_set(rng, 300, 16, false);
    points[41].assign(16, 0.0f);
    for (auto search : {NeighbourSearch::BruteForce, NeighbourSearch::KdIndex}) {
        for (const auto& [name, how] : lane_executions()) {
            const auto core = compute_core_distances(points, 2, MetricKind::Cosine, search, how);
            ASSERT_FALSE(core.has_value()) << name;
            EXPECT_EQ(core.error().to_string(), "Failed to find neighbours");
        }
    }
    // Its NaN distances never win a step, in either path.
    const std::vector<float> core(points.size(), 0.25f);
    // The core distances are made up because the real ones cannot be computed. In the scalar
    // search max_ignoring_nan drops the NaN, so an edge to the zero vector weighs 0.25, its core
    // distance alone, and the tree still reaches every point.
    const auto edges = minimum_spanning_tree(points, core, MetricKind::Cosine);
    for (const auto& [name, how] : lane_executions()) {
        EXPECT_EQ(bits(minimum_spanning_tree(points, core, MetricKind::Cosine, how)), bits(edges)) << name;
    }
}

// The kd-tree search prunes by the distance to the query clamped into a box: on sets where the pruning is
// exact any looser bound gives the same answer, so the box values themselves are held to the scalar ones.
TEST(Lanes, BoxDistancesOfABatchAreTheScalarOnes) {
    std::mt19937 rng(11);
    std::normal_distribution<float> coordinate(0.0f, 1.0f);
    constexpr std::size_t kDim = 37;
    for (auto kernel : {DistanceKernel::Avx2, DistanceKernel::Avx512}) {
        const auto* k = lanes::select_kernels(kernel);
        // The width is not checked as in lane_executions: all sizes below follow from k->width, so
        // the test holds for whichever kernels come back.
        if (k == nullptr) {
            continue;
        }
        std::vector<Point> queries(k->width - 3, Point(kDim));  // a batch that does not fill every lane
        for (auto& q : queries) {
            std::generate(q.begin(), q.end(), [&] { return coordinate(rng); });
        }
        // Equal queries in two lanes must get equal results.
        queries[1] = queries[0];
        queries[2].assign(kDim, 0.0f);  // NaN under Cosine
        std::vector<const float*> rows;
        for (const auto& q : queries) {
            // These are bare pointers into queries, which must not be resized before pack has read
            // them.
            rows.push_back(q.data());
        }
        lanes::PackedPoints batch;
        lanes::pack(batch, k->width, kDim, rows);
        for (int trial = 0; trial < 20; ++trial) {
            Point lo(kDim), hi(kDim);
            for (std::size_t d = 0; d < kDim; ++d) {
                const float a = coordinate(rng), b = coordinate(rng);
                lo[d] = std::min(a, b);
                hi[d] = std::max(a, b);
            }
            // Bounds on the query itself, and a box that holds it.
            lo[3] = queries[0][3];
            // Moving one bound onto the query can push it past the other. The other follows, since
            // std::clamp is undefined when lo is greater than hi.
            hi[3] = std::max(hi[3], lo[3]);
            hi[4] = queries[0][4];
            lo[4] = std::min(lo[4], hi[4]);
            if (trial == 0) {
                // The first box is widened until it holds query 3. Clamping then returns the query
                // itself, so its distance is 0 under Euclidean, Manhattan and Chebyshev.
                for (std::size_t d = 0; d < kDim; ++d) {
                    lo[d] = std::min(lo[d], queries[3][d]);
                    hi[d] = std::max(hi[d], queries[3][d]);
                }
            }
            for (auto metric :
                 {MetricKind::Euclidean, MetricKind::Manhattan, MetricKind::Chebyshev, MetricKind::Cosine}) {
                // Room for every lane, though only the filled ones are compared: at width 8 that
                // is lanes 0 to 4.
                std::vector<float> out(k->width);
                k->boxes(metric, batch, lo.data(), hi.data(), out.data());
                for (std::size_t l = 0; l < queries.size(); ++l) {
                    Point clamped(kDim);
                    for (std::size_t d = 0; d < kDim; ++d) {
                        // Clamping each coordinate gives the point of the box that the scalar
                        // reference measures to.
                        clamped[d] = std::clamp(queries[l][d], lo[d], hi[d]);
                    }
                    const float expected = metric_distance(metric, queries[l], clamped);
                    // Compared as bits because query 2 gives NaN under Cosine, and NaN never
                    // equals itself as a float.
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[l]), std::bit_cast<std::uint32_t>(expected))
                        << k->width << " lanes, metric " << static_cast<int>(metric) << ", lane " << l << ": "
                        << out[l] << " against " << expected;
                }
            }
        }
    }
}

}  // namespace
}  // namespace hdbscan
