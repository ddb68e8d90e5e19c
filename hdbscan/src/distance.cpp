/*
 * Provides the scalar distance functions and the mapping from a metric kind to one of them. The
 * functions share one signature, so callers can fetch a pointer once and use it in their loops.
 * Each checks its two vectors before reading coordinates, and a failed check is meant to end the
 * program, not to return an error.
 */
#include "hdbscan/distance.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace hdbscan {

// Does not return, which distance_function relies on: it has no return statement after its call.
void assertion_failed(const char* message) {
    std::fprintf(stderr, "assertion failed: %s\n", message);
    std::abort();
}

namespace {

// The loops below take their length from the first vector alone, so unequal lengths would read
// past the end of the second.
void check_pair(Coords a, Coords b) {
    check(a.size() == b.size(), "Two vectors need to have the same dimensions");
    check(!a.empty(), "The vectors cannot be empty");
}

}  // namespace

float chebyshev_distance(Coords a, Coords b) {
    check_pair(a, b);
    // Starting from 0 means that a pair with nothing but NaN differences has distance 0.
    float best = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // fmaxf skips a NaN operand, so a NaN difference leaves the maximum unchanged.
        best = std::fmax(best, std::fabs(a[i] - b[i]));
    }
    return best;
}

float euclidean_distance(Coords a, Coords b) {
    check_pair(a, b);
    float sum = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float d = a[i] - b[i];
        // Large differences overflow to infinity here, and the square root keeps it infinite.
        sum += d * d;
    }
    return std::sqrt(sum);
}

float manhattan_distance(Coords a, Coords b) {
    check_pair(a, b);
    float sum = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += std::fabs(a[i] - b[i]);
    }
    return sum;
}

float cosine_distance(Coords a, Coords b) {
    check_pair(a, b);
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // Runs from 0 for equal directions to 2 for opposite ones, apart from rounding. If either
    // vector is zero this is 0 / 0, and the NaN is passed on for the caller to handle.
    return 1.0f - dot / (std::sqrt(aa) * std::sqrt(bb));
}

float haversine_distance(Coords a, Coords b) {
    check_pair(a, b);
    check(a.size() == 2, "Need both lat and lon");
    constexpr float k = 0.017453292f;
    const float phi1 = a[0] * k;
    const float phi2 = b[0] * k;
    // Latitude is at index 0 and longitude at index 1; swapping them gives a different distance.
    const float half_dlat = (b[0] - a[0]) * k * 0.5f;
    const float half_dlon = (b[1] - a[1]) * k * 0.5f;
    const float s_lon = std::sin(half_dlon);
    const float s_lat = std::sin(half_dlat);
    const float h = s_lon * s_lon * (std::cos(phi1) * std::cos(phi2)) + s_lat * s_lat;
    return 2.0f * std::asin(std::sqrt(h)) * 6371000.0f;
}

float cylindrical_distance(Coords a, Coords b) {
    check_pair(a, b);
    check(a.size() == 3, "Cylindrical coordinates must have three dimensions (ρ, φ, z)");
    const float rho1 = a[0], phi1 = a[1], z1 = a[2];
    const float rho2 = b[0], phi2 = b[1], z2 = b[2];
    const float dz = z2 - z1;
    // The law of cosines gives the squared distance in the plane, to which the squared height
    // difference is added. For radii 1 and 1 at the same angle, the bracket is 1 + 1 - 2 = 0.
    return std::sqrt(dz * dz + (rho2 * rho2 + rho1 * rho1 - std::cos(phi2 - phi1) * (2.0f * rho1 * rho2)));
}

DistanceFn distance_function(MetricKind kind) {
    switch (kind) {
        case MetricKind::Chebyshev:
            return chebyshev_distance;
        case MetricKind::Cylindrical:
            return cylindrical_distance;
        case MetricKind::Euclidean:
            return euclidean_distance;
        case MetricKind::Haversine:
            return haversine_distance;
        case MetricKind::Manhattan:
            return manhattan_distance;
        case MetricKind::Cosine:
            return cosine_distance;
        case MetricKind::Precalculated:
            break;
    }
    // Reached for precalculated distances, which have no function of two coordinate vectors.
    assertion_failed("Precalculated distance metric should not be used here");
}

// Looks up the function on every call; loops over many pairs do better to fetch it once with
// distance_function.
float metric_distance(MetricKind kind, Coords a, Coords b) {
    return distance_function(kind)(a, b);
}

}  // namespace hdbscan
