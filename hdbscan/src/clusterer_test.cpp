/*
 * Checks the clustering pipeline at two levels: whole runs through DensityClusterer, and its
 * separate steps of validation, core distances, spanning tree, linkage and condensed tree. The
 * expected values come mostly from tiny one-dimensional inputs whose distances can be worked out
 * by hand. Tables of cases drive many tests, and the case name or expected message is attached to
 * a failure to tell the rows apart. Larger random inputs have no fixed expected labels; there, two
 * runs are compared with each other. Later tests cover the kd-tree by itself and the computation
 * of cluster centres from given labels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "hdbscan/distance.hpp"
#include "hdbscan/kd_tree.hpp"
#include "hdbscan/steps.hpp"

namespace hdbscan {
namespace {

// Makes one-dimensional points, so that the distance between two of them is just the difference of
// their numbers: line({0, 1, 3}) has distances 1, 2 and 3.
std::vector<Point> line(std::initializer_list<float> xs) {
    std::vector<Point> points;
    for (float x : xs) {
        points.push_back({x});
    }
    return points;
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return out of a function that
// yields a value. The error is read only when the expectation fails, since the streamed part is
// not evaluated otherwise. A failed run gives an empty vector, which then also fails the caller's
// comparison with its expected labels.
std::vector<std::int32_t> run(const std::vector<Point>& points, ClusterParams params) {
    auto labels = DensityClusterer(points, params).assign_labels();
    EXPECT_TRUE(labels.has_value()) << labels.error();
    return labels.value_or(std::vector<std::int32_t>{});
}

// With one sample per point, the point itself is that sample, so core distances are 0 and the
// plain distances decide the hierarchy. It returns the builder, not the finished parameters, so
// that a test can chain further options before build().
ClusterParamsBuilder six_point_builder() {
    return ClusterParamsBuilder{}.min_cluster_size(2).min_samples(1).metric(MetricKind::Euclidean);
}

TEST(Params, DefaultsAndClampWarnings) {
    const ClusterParams d = ClusterParamsBuilder{}.build();
    EXPECT_EQ(d.min_cluster_size, 5u);
    EXPECT_EQ(d.min_samples, 5u);
    EXPECT_EQ(d.max_cluster_size, std::numeric_limits<std::size_t>::max());
    // An unset min_samples takes the value of min_cluster_size, here 3, rather than a fixed
    // default of 5.
    EXPECT_EQ(ClusterParamsBuilder{}.min_cluster_size(3).build().min_samples, 3u);

    // The warnings are printed while the parameters are built, so the capture has to start before
    // the builder chain. The whole text is compared, which fixes the order of the three warnings
    // as well as their wording.
    testing::internal::CaptureStdout();
    const ClusterParams p =
        ClusterParamsBuilder{}.min_cluster_size(1).max_cluster_size(0).min_samples(0).build();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "HDBSCAN_WARNING: min_cluster_size (1) cannot be lower than 2. Set to 2.\n"
              "HDBSCAN_WARNING: max_cluster_size (0) cannot be lower than 2. Set to 2.\n"
              "HDBSCAN_WARNING: min_samples (0) cannot be lower than 1. Set to 1.\n");
    EXPECT_EQ(p.min_cluster_size, 2u);
    EXPECT_EQ(p.max_cluster_size, 2u);
    EXPECT_EQ(p.min_samples, 1u);
}

// Each row pairs an input with the single message that validation must give for it. Rows with two
// faults fix the order of the checks, so reordering the checks in validate_input can break this
// test even when every fault is still found.
TEST(Validation, FirstFailureIsReported) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        MetricKind metric;
        std::string expected;  // empty: accepted
    };
    // The next float above 1 is about 1.2e-7 away, and the next above 2 about 2.4e-7. The symmetry
    // check must accept the first gap and reject the second, so its tolerance does not grow with
    // the size of the distances.
    const float above_one = std::nextafter(1.0f, 2.0f);
    const float above_two = std::nextafter(2.0f, 3.0f);
    // The point {INFINITY} is both non-finite and too short, and the non-finite message must win.
    // Likewise {90.5, 200} breaks both geographical ranges, and the latitude is reported. The two
    // rows named "bounds pass" show that the range ends are inclusive: latitude -90, longitude
    // 180, and a height of 0 are accepted.
    const Case cases[] = {
        {"empty", {}, MetricKind::Euclidean, "Empty input"},
        {"dimensions",
         {{1, 2, 3}, {1, 2, 3}, {1, 2, 3, 4}},
         MetricKind::Euclidean,
         "Oth data point has 3 dimensions, but 2th has 4"},
        {"NaN in second point",
         {{1, 2}, {NAN, 2}},
         MetricKind::Euclidean,
         "1th vector contains non-finite element(s)"},
        {"non-finite wins over dimension",
         {{1, 2}, {INFINITY}},
         MetricKind::Euclidean,
         "1th vector contains non-finite element(s)"},
        {"zero dimensions", {{}, {}}, MetricKind::Euclidean, "Data points must have at least one dimension"},
        {"cylindrical bounds pass", {{1.0f, 6.2831855f, 0}}, MetricKind::Cylindrical, ""},
        {"cylindrical z",
         {{0.5f, 1, -0.1f}},
         MetricKind::Cylindrical,
         "Dimension 3 of cylindrical coordinates should be a percent in range 0 to 1"},
        {"cylindrical arity",
         {{0.5f, 1}},
         MetricKind::Cylindrical,
         "Cylindrical coordinates should have three dimensions (ρ, φ, z), not 2"},
        {"haversine bounds pass", {{-90, 180}}, MetricKind::Haversine, ""},
        {"haversine latitude first",
         {{90.5f, 200}},
         MetricKind::Haversine,
         "Dimension 1 of geographical coordinates used in with Haversine distance should be a latitude in "
         "range -90 to 90"},
        {"matrix within epsilon", {{0, 1.0f}, {above_one, 0}}, MetricKind::Precalculated, ""},
        {"matrix asymmetric",
         {{0, 2.0f}, {above_two, 0}},
         MetricKind::Precalculated,
         "Pre-calculated distances must be a symmetrical distance matrix"},
        {"matrix not square",
         {{0, 1, 2, 3}, {1, 0, 2, 3}, {2, 2, 0, 3}},
         MetricKind::Precalculated,
         "Pre-calculated distances must be a symmetrical distance matrix"},
    };
    for (const auto& c : cases) {
        ClusterParams params;
        params.metric = c.metric;
        const auto result = validate_input(c.points, params);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            // A fatal assertion is needed here, because reading error() from a result that holds a
            // value is not allowed.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().to_string(), c.expected) << c.name;
        }
    }
}

// Both search methods must give the same distances, since the choice between them can depend on
// nothing but the number of points.
TEST(CoreDistances, MethodsAgreeAndFollowMinSamples) {
    const auto points = line({0, 1, 3, 7});
    // The point itself counts as the first sample, at distance 0, so one sample gives 0
    // everywhere.
    EXPECT_EQ(*core_distances_brute_force(points, 1, MetricKind::Euclidean),
              (std::vector<float>{0, 0, 0, 0}));
    // With two samples the value is the distance to the nearest other point: 0 and 1 are 1 apart,
    // 3 is 2 away from 1, and 7 is 4 away from 3.
    EXPECT_EQ(*core_distances_brute_force(points, 2, MetricKind::Euclidean),
              (std::vector<float>{1, 1, 2, 4}));
    EXPECT_EQ(*core_distances_kd_tree(points, 2, MetricKind::Euclidean), (std::vector<float>{1, 1, 2, 4}));
    // More samples than points: the farthest point counts, in both methods.
    EXPECT_EQ(*core_distances_kd_tree(points, 9, MetricKind::Euclidean), (std::vector<float>{7, 6, 4, 7}));
    EXPECT_EQ(*core_distances_brute_force(points, 9, MetricKind::Euclidean),
              (std::vector<float>{7, 6, 4, 7}));
    // The diagonal of a given matrix is one of the samples.
    const std::vector<Point> matrix{{0.5f, 1, 4}, {1, 0, 2}, {4, 2, 0}};
    // No zero is assumed on the diagonal: the smallest entry of the first row is 0.5, and that is
    // its core distance for one sample.
    EXPECT_EQ(*core_distances_from_matrix(matrix, 1), (std::vector<float>{0.5f, 0, 0}));
}

// The builder raises 0 samples to 1, but the fields of ClusterParams are open to direct writes.
// The steps themselves therefore have to cope with 0.
TEST(CoreDistances, ZeroSamplesSetWithoutTheBuilderCountAsOne) {
    const auto points = line({0, 1, 3, 7});
    for (auto search : {NeighbourSearch::BruteForce, NeighbourSearch::KdIndex}) {
        EXPECT_EQ(*compute_core_distances(points, 0, MetricKind::Euclidean, search),
                  (std::vector<float>{0, 0, 0, 0}));
    }
    ClusterParams params = six_point_builder().build();
    // Written after build(), because a 0 passed through the builder would already have become 1.
    params.min_samples = 0;
    EXPECT_EQ(run(line({0, 1, 2, 10, 11, 12}), params), (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1}));
}

// Sizes 0 and 1 must give the same labels as size 2. The field is overwritten after build() to get
// past the builder's own clamping.
TEST(CondensedTree, ClusterSizesBelowTwoSetWithoutTheBuilderCountAsTwo) {
    for (std::size_t size : {0, 1}) {
        ClusterParams params = six_point_builder().build();
        params.min_cluster_size = size;
        EXPECT_EQ(run(line({0, 1, 2, 10, 11, 12}), params), (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1}))
            << size;
    }
}

// A zero vector has norm 0, so its cosine distance to any point is 0 / 0, a NaN. It is then left
// without a single usable neighbour, and that one point makes the whole computation fail,
// whichever search is used.
TEST(CoreDistances, ZeroVectorUnderCosineFailsInEveryMethod) {
    // The two zero vectors cannot serve as neighbours for each other either, since the distance
    // between them is also NaN.
    const std::vector<Point> points{{1, 0}, {0, 0}, {0.9f, 0.1f}, {0, 0}};
    for (auto search : {NeighbourSearch::BruteForce, NeighbourSearch::KdIndex}) {
        const auto core = compute_core_distances(points, 2, MetricKind::Cosine, search);
        ASSERT_FALSE(core.has_value());
        EXPECT_EQ(core.error().to_string(), "Failed to find neighbours");
    }
    // The same failure must come out of assign_labels as an error instead of labels. The
    // coordinates are finite and equally long, so it is the core distance step that has to report
    // it.
    auto params =
        ClusterParamsBuilder{}.min_cluster_size(2).min_samples(2).metric(MetricKind::Cosine).build();
    const auto labels = DensityClusterer(points, params).assign_labels();
    ASSERT_FALSE(labels.has_value());
    EXPECT_EQ(labels.error().kind, ClusteringError::Kind::InvalidInput);
}

// Edges are listed in the order in which points join the tree, starting from point 0. Changing
// that order, or the way ties are broken, changes the expected values here.
TEST(SpanningTree, PrimOrderAndLinkage) {
    struct Case {
        std::vector<Point> points;
        std::vector<MstEdge> edges;
    };
    // For {0, -3, 2}, point 2 joins first at distance 2, then point 1 at distance 3. That last
    // edge is {2, 1, 3}: its left end is the point added just before, while the weight 3 is the
    // distance from point 1 to point 0. Equal points join in index order with weight 0, and a
    // single point has no edges.
    const Case cases[] = {
        {line({0}), {}},
        {line({0, 1, 3, 7}), {{0, 1, 1}, {1, 2, 2}, {2, 3, 4}}},
        {line({0, -3, 2}), {{0, 2, 2}, {2, 1, 3}}},
        {line({5, 5, 5, 5}), {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}}},
    };
    for (const auto& c : cases) {
        // Core distances of 0 leave the edge weights equal to the plain distances.
        const std::vector<float> core(c.points.size(), 0.0f);
        EXPECT_EQ(minimum_spanning_tree(c.points, core, MetricKind::Euclidean), c.edges);
    }
    auto edges =
        minimum_spanning_tree(line({0, 1, 3, 7}), std::vector<float>(4, 0.0f), MetricKind::Euclidean);
    // The linkage step merges edges in the order given, so they have to be sorted by weight first.
    sort_edges(edges);
    // Merged nodes are numbered from the point count upwards: points 0 and 1 form node 4, node 4
    // and point 2 form node 5. The third number is the count of points in the merged node and the
    // fourth the distance of the merge.
    EXPECT_EQ(single_linkage(edges, 4), (std::vector<LinkageNode>{{0, 1, 2, 1}, {4, 2, 3, 2}, {5, 3, 4, 4}}));
    // All weights are equal here, so the merges must simply follow the order of the edges.
    const std::vector<MstEdge> chain{{0, 1, 0}, {1, 2, 0}, {2, 3, 0}};
    EXPECT_EQ(single_linkage(chain, 4), (std::vector<LinkageNode>{{0, 1, 2, 0}, {4, 2, 3, 0}, {5, 3, 4, 0}}));
}

TEST(SpanningTree, InfiniteDistancesNeverLoopBack) {
    // Squared differences of these coordinates overflow to +infinity.
    const std::vector<Point> points{{3e38f}, {-3e38f}, {0}};
    const auto edges = minimum_spanning_tree(points, std::vector<float>(3, 0.0f), MetricKind::Euclidean);
    ASSERT_EQ(edges.size(), 2u);
    for (const auto& e : edges) {
        EXPECT_NE(e.left, e.right);
    }
    // Only the number of labels is checked: the run has to finish and give one label per point,
    // whatever the labels are.
    EXPECT_EQ(run(points, six_point_builder().build()).size(), 3u);
}

// Follows one input through three steps. The gaps are 1 within each group of three and 8 between 2
// and 10, so the groups merge last, at distance 8.
TEST(CondensedTree, SixPointExample) {
    const auto points = line({0, 1, 2, 10, 11, 12});
    auto edges = minimum_spanning_tree(points, std::vector<float>(6, 0.0f), MetricKind::Euclidean);
    sort_edges(edges);
    const auto linkage = single_linkage(edges, 6);
    EXPECT_EQ(linkage, (std::vector<LinkageNode>{
                           {0, 1, 2, 1}, {6, 2, 3, 1}, {3, 4, 2, 1}, {8, 5, 3, 1}, {7, 9, 6, 8}}));
    // An entry holds child, parent, child size and the inverse of the distance at which the child
    // splits off. Cluster numbers start again at 6 for the root, so 7 and 8 here are not the
    // linkage nodes 7 and 8. Both groups leave the root at 1 / 8 = 0.125, and their points leave
    // at 1 / 1 = 1. The vector comparison also fixes the order of the entries.
    EXPECT_EQ(condense_tree(linkage, 6, 2), (std::vector<CondensedEntry>{{7, 6, 3, 0.125f},
                                                                         {8, 6, 3, 0.125f},
                                                                         {2, 7, 1, 1},
                                                                         {5, 8, 1, 1},
                                                                         {0, 7, 1, 1},
                                                                         {1, 7, 1, 1},
                                                                         {3, 8, 1, 1},
                                                                         {4, 8, 1, 1}}));
}

TEST(Labels, WorkedExamples) {
    using L = std::vector<std::int32_t>;
    struct Case {
        const char* name;
        std::vector<Point> points;
        ClusterParams params;
        L expected;
    };
    const auto six = line({0, 1, 2, 10, 11, 12});
    const auto three = line({0, 1, 3});
    // Three points are too few for a cluster size of 5, so no cluster below the root can form and
    // the labels depend only on the root and epsilon settings.
    auto small = [](bool root, double eps) {
        return ClusterParamsBuilder{}
            .min_cluster_size(5)
            .min_samples(1)
            .root_selectable(root)
            .merge_epsilon(eps)
            .build();
    };
    // In the six-point rows the two groups split at distance 8: an epsilon of 10 joins them if the
    // root may be chosen, while 5 leaves them apart. A maximum size of 2 rules out both groups of
    // 3 and the root, so every point is noise. The thresholds named in the three-point rows are 1
    // / epsilon; the widest gap there is 2, and its inverse 0.5 lies below 1 but above 1 / 2.5 =
    // 0.4.
    const Case cases[] = {
        {"two clusters", six, six_point_builder().build(), {0, 0, 0, 1, 1, 1}},
        {"root selectable, not chosen",
         six,
         six_point_builder().root_selectable(true).build(),
         {0, 0, 0, 1, 1, 1}},
        {"epsilon merges into root",
         six,
         six_point_builder().root_selectable(true).merge_epsilon(10).build(),
         {0, 0, 0, 0, 0, 0}},
        {"epsilon below births",
         six,
         six_point_builder().root_selectable(true).merge_epsilon(5).build(),
         {0, 0, 0, 1, 1, 1}},
        {"epsilon stops below root", six, six_point_builder().merge_epsilon(10).build(), {0, 0, 0, 1, 1, 1}},
        {"all too large",
         six,
         six_point_builder().root_selectable(true).max_cluster_size(2).build(),
         {-1, -1, -1, -1, -1, -1}},
        {"too few, root off", three, small(false, 0), {-1, -1, -1}},
        {"too few, root on", three, small(true, 0), {0, 0, 0}},
        {"too few, threshold 1", three, small(true, 1), {-1, -1, -1}},
        {"too few, threshold 0.4", three, small(true, 2.5), {0, 0, 0}},
        {"identical, root off", line({4, 4, 4, 4}), six_point_builder().build(), {-1, -1, -1, -1}},
        {"identical, root on",
         line({4, 4, 4, 4}),
         six_point_builder().root_selectable(true).build(),
         {0, 0, 0, 0}},
        {"single point", line({1}), six_point_builder().root_selectable(true).build(), {-1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.points, c.params), c.expected) << c.name;
    }
}

// The same seed repeats the same points within one standard library, but the distributions may
// produce other values in another library. Tests built on this should therefore compare runs with
// each other and not with written-out labels.
std::vector<Point> random_points(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> centre(0, 4);
    std::vector<Point> points;
    for (std::size_t i = 0; i < n; ++i) {
        // One offset of 0, 20, 40, 60 or 80 is added to all coordinates of a point, so the groups
        // lie along the diagonal, far apart compared with the unit noise.
        const float offset = static_cast<float>(centre(rng)) * 20.0f;
        Point p(dim);
        for (float& v : p) {
            v = offset + noise(rng);
        }
        points.push_back(std::move(p));
    }
    return points;
}

TEST(Labels, KdTreeAndBruteForceAgree) {
    // The first two sizes lie on either side of the count at which the automatic choice changes
    // method. The search is set explicitly here, so both methods run at each size.
    for (std::size_t n : {250u, 251u, 5000u}) {
        const auto points = random_points(n, 3, static_cast<unsigned>(n));
        auto with = [&](NeighbourSearch s) {
            return run(points, ClusterParamsBuilder{}.min_cluster_size(5).neighbour_search(s).build());
        };
        EXPECT_EQ(with(NeighbourSearch::KdIndex), with(NeighbourSearch::BruteForce)) << n << " points";
    }
}

TEST(Labels, InvariantUnderPermutationOfSeparatedInput) {
    const auto points = random_points(300, 2, 7);
    // order[i] is the original index of the point at shuffled position i, so b[i] and a[order[i]]
    // are labels of the same point.
    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    std::vector<Point> shuffled;
    for (std::size_t i : order) {
        shuffled.push_back(points[i]);
    }
    const auto params = ClusterParamsBuilder{}.min_cluster_size(10).build();
    const auto a = run(points, params);
    const auto b = run(shuffled, params);
    // Same partition: cluster numbers may differ, membership may not.
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The step of 7 checks only part of the pairs, which keeps the quadratic loop short; each
        // i starts at its direct successor.
        for (std::size_t j = i + 1; j < order.size(); j += 7) {
            EXPECT_EQ(a[order[i]] == a[order[j]], b[i] == b[j]);
        }
    }
}

TEST(KdTree, NearestIsAscendingAndSkipsNaN) {
    // Two dimensions and a leaf capacity of 2, so the five points do not fit into one leaf and the
    // search has to cross several.
    KdTree tree(2, 2);
    const std::vector<Point> points{{0, 0}, {1, 0}, {5, 5}, {2, 2}, {0, 0.5f}};
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_TRUE(tree.add(points[i], i));
    }
    // A point with a NaN or with the wrong number of coordinates is refused, and must not show up
    // in the later searches.
    EXPECT_FALSE(tree.add(Point{1, NAN}, 9));
    EXPECT_FALSE(tree.add(Point{1}, 9));
    // The query equals point 0, which is returned at distance 0. Point 4 was added last but comes
    // second, so the order follows distance and not insertion.
    const auto found = tree.nearest(Point{0, 0}, 3, euclidean_distance);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (std::pair<float, std::size_t>{0.0f, 0}));
    EXPECT_EQ(found[1], (std::pair<float, std::size_t>{0.5f, 4}));
    EXPECT_EQ(found[2], (std::pair<float, std::size_t>{1.0f, 1}));
    // Asking for more neighbours than there are points returns all five, without padding.
    EXPECT_EQ(tree.nearest(Point{0, 0}, 10, euclidean_distance).size(), 5u);
    // The query is the zero vector, so its cosine distance to every stored point is NaN and
    // nothing can be returned.
    EXPECT_TRUE(tree.nearest(Point{0, 0}, 3, cosine_distance).size() == 0u);
}

// Coordinates near the float limit: their float sum overflowed and the centre became infinity.
TEST(Centers, CentroidOfLargeCoordinatesStaysFinite) {
    // Two of the large values already add up to 6e38, beyond the float maximum of about 3.4e38.
    // The mean must still come back as exactly 3e38.
    const std::vector<Point> pts{{3e38f}, {3e38f}, {3e38f}, {3e38f}, {3e38f}, {1}, {1}, {1}, {1}, {1}};
    const auto centres =
        DensityClusterer(pts, ClusterParams{})
            .compute_centers(CenterKind::Centroid, std::vector<std::int32_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1});
    ASSERT_TRUE(centres.has_value());
    EXPECT_EQ(*centres, (std::vector<Point>{{3e38f}, {1}}));
}

TEST(Centers, KindsAndChecks) {
    ClusterParams euclid;
    const std::vector<Point> pts{{0, 0}, {2, 2}, {5, 5}};
    const std::vector<std::int32_t> labels{0, 0, 1};
    EXPECT_EQ(*DensityClusterer(pts, euclid).compute_centers(CenterKind::Centroid, labels),
              (std::vector<Point>{{1, 1}, {5, 5}}));
    // The distance sums of 0, 1 and 5 are 6, 5 and 9, so the medoid is 1, an input point and not
    // the mean 2.
    EXPECT_EQ(*DensityClusterer(line({0, 1, 5}), euclid)
                   .compute_centers(CenterKind::Medoid, std::vector<std::int32_t>{0, 0, 0}),
              (std::vector<Point>{{1}}));
    // Both points have the same distance sum of 2; the earlier one wins the tie.
    EXPECT_EQ(*DensityClusterer(line({0, 2}), euclid)
                   .compute_centers(CenterKind::Medoid, std::vector<std::int32_t>{0, 0}),
              (std::vector<Point>{{0}}));
    // Noise belongs to no cluster, so labels of -1 alone give an empty list and not an error.
    EXPECT_TRUE(DensityClusterer(pts, euclid)
                    .compute_centers(CenterKind::Centroid, std::vector<std::int32_t>{-1, -1, -1})
                    ->empty());

    ClusterParams geo;
    geo.metric = MetricKind::Haversine;
    const auto g = DensityClusterer(std::vector<Point>{{10, 170}, {20, -170}}, geo)
                       .compute_centers(CenterKind::GeoCentroid, std::vector<std::int32_t>{0, 0});
    ASSERT_TRUE(g.has_value());
    EXPECT_NEAR((*g)[0][0], 15.0f, 1e-3f);
    EXPECT_NEAR((*g)[0][1], 0.0f, 1e-3f);

    ClusterParams pre;
    pre.metric = MetricKind::Precalculated;
    struct Check {
        ClusterParams params;
        CenterKind kind;
        std::vector<std::int32_t> labels;
        const char* message;
    };
    // For precalculated distances, the geographical message takes precedence when geographical
    // centres are requested. The last row uses labels 0 and 2 without 1, which would leave a
    // cluster with no points to take a centre from.
    const Check checks[] = {
        {euclid,
         CenterKind::Centroid,
         {0, 1, 2, 0},
         "The length of the labels must equal the length of the original clustering data."},
        {euclid, CenterKind::GeoCentroid, labels,
         "Geographical centroids can only be used with geographical coordinates."},
        {pre, CenterKind::GeoCentroid, labels,
         "Geographical centroids can only be used with geographical coordinates."},
        {pre, CenterKind::Medoid, labels,
         "Centroids cannot be calculated when using precalculated distances."},
        {euclid,
         CenterKind::Centroid,
         {0, 2, 2},
         "Cluster labels must number the clusters from 0 without gaps."},
    };
    for (const auto& c : checks) {
        const auto r = DensityClusterer(pts, c.params).compute_centers(c.kind, c.labels);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().to_string(), c.message);
    }

    // Points that never went through assign_labels are checked before any coordinate is read.
    struct Unchecked {
        std::vector<Point> points;
        ClusterParams params;
        CenterKind kind;
        const char* message;
    };
    // In the last row the points agree in length and the metric fits the requested centre, so only
    // the check for two coordinates can reject them.
    const Unchecked unchecked[] = {
        {{{0, 0}, {1}, {2, 2}},
         euclid,
         CenterKind::Centroid,
         "Oth data point has 2 dimensions, but 1th has 1"},
        {{{0, 0}, {1}, {2, 2}}, euclid, CenterKind::Medoid, "Oth data point has 2 dimensions, but 1th has 1"},
        {line({10, 20, 30}), geo, CenterKind::GeoCentroid,
         "Geographical coordinates should have two dimensions (lat, lon), not 1"},
    };
    for (const auto& c : unchecked) {
        const auto r =
            DensityClusterer(c.points, c.params).compute_centers(c.kind, std::vector<std::int32_t>{0, 0, 0});
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace hdbscan
