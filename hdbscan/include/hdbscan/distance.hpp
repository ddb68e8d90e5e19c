// Distance measures between two points, in 32-bit floats.
#pragma once

#include <span>

#include "hdbscan/hdbscan.hpp"

namespace hdbscan {

using Coords = std::span<const float>;
using DistanceFn = float (*)(Coords, Coords);

float chebyshev_distance(Coords a, Coords b);
float cylindrical_distance(Coords a, Coords b);
float euclidean_distance(Coords a, Coords b);
float haversine_distance(Coords a, Coords b);
float manhattan_distance(Coords a, Coords b);
float cosine_distance(Coords a, Coords b);

// The function of a metric; Precalculated has none and aborts.
DistanceFn distance_function(MetricKind kind);
float metric_distance(MetricKind kind, Coords a, Coords b);

// Aborts with the message: these guard programming errors that the input checks keep away.
[[noreturn]] void assertion_failed(const char* message);
inline void check(bool condition, const char* message) {
    if (!condition) {
        assertion_failed(message);
    }
}

}  // namespace hdbscan
