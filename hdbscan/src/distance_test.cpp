/*
 * Checks the scalar distance functions against values worked out by hand, then checks that a call
 * breaking a precondition dies with the expected message. A table of cases shares one absolute
 * tolerance; results that need another comparison, such as NaN, follow the loop on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "hdbscan/distance.hpp"

namespace hdbscan {
namespace {

struct DistanceCase {
    const char* name;
    DistanceFn fn;
    Point a, b;
    float expected;
};

TEST(Distance, KnownValues) {
    const float pi = std::numbers::pi_v<float>;
    // The cylindrical cases read as radius, angle, height: {1, 0, 0} and {1, pi, 0} face each
    // other across a circle of radius 1, so they lie 2 apart.
    const DistanceCase cases[] = {
        {"euclidean 3-4-5", euclidean_distance, {0, 0}, {3, 4}, 5.0f},
        {"manhattan", manhattan_distance, {0, 0}, {3, 4}, 7.0f},
        {"chebyshev", chebyshev_distance, {0, 0}, {3, 4}, 4.0f},
        {"chebyshev skips NaN", chebyshev_distance, {NAN, 1}, {0, 0}, 1.0f},
        {"cosine orthogonal", cosine_distance, {1, 0}, {0, 1}, 1.0f},
        {"cosine opposite", cosine_distance, {1, 2}, {-1, -2}, 2.0f},
        {"haversine same point", haversine_distance, {12, 34}, {12, 34}, 0.0f},
        {"cylindrical across", cylindrical_distance, {1, 0, 0}, {1, pi, 0}, 2.0f},
        {"cylindrical height", cylindrical_distance, {0.5f, 1, 0}, {0.5f, 1, 1}, 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.fn(c.a, c.b), c.expected, 1e-5f) << c.name;
    }
    // Half the equator is about 2.0e7, where neighbouring floats are 2 apart, so the comparison is
    // relative instead of 1e-5.
    EXPECT_FLOAT_EQ(haversine_distance(Point{0, 0}, Point{0, 180}), pi * 6371000.0f);
    EXPECT_NEAR(cosine_distance(Point{0.3f, 0.7f}, Point{0.3f, 0.7f}), 0.0f, 1e-6f);
    EXPECT_TRUE(std::isnan(cosine_distance(Point{0, 0}, Point{1, 2})));
}

TEST(DistanceDeathTest, PreconditionsAbortWithTheirMessage) {
    EXPECT_DEATH(euclidean_distance(Point{1, 2}, Point{1, 2, 3}),
                 "Two vectors need to have the same dimensions");
    EXPECT_DEATH(manhattan_distance(Point{}, Point{}), "The vectors cannot be empty");
    EXPECT_DEATH(haversine_distance(Point{1, 2, 3}, Point{1, 2, 3}), "Need both lat and lon");
    EXPECT_DEATH(metric_distance(MetricKind::Precalculated, Point{1}, Point{1}),
                 "Precalculated distance metric should not be used here");
}

}  // namespace
}  // namespace hdbscan
