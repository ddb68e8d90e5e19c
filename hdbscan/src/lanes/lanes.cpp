/*
 * Chooses the vector kernels the processor can run and lays points out in the form they read. A
 * null result from select_kernels() means the scalar path. pack() and move_slot() index the same
 * block layout, so a change to it must reach both.
 */
#include "lanes/lanes.hpp"

#include <cmath>

namespace hdbscan::lanes {

#if defined(__x86_64__)
namespace avx2 {
const Kernels* kernels();
}
namespace avx512 {
const Kernels* kernels();
}
#endif

const Kernels* select_kernels(DistanceKernel requested) {
    if (requested == DistanceKernel::Scalar) {
        return nullptr;
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Avx2 rules out the wider set; other vector requests fall through to avx2 when avx512f is
    // absent.
    if (requested != DistanceKernel::Avx2 && __builtin_cpu_supports("avx512f")) {
        return avx512::kernels();
    }
    if (__builtin_cpu_supports("avx2")) {
        return avx2::kernels();
    }
#endif
    return nullptr;
}

bool metric_in_lanes(MetricKind metric) {
    switch (metric) {
        case MetricKind::Chebyshev:
        case MetricKind::Euclidean:
        case MetricKind::Manhattan:
        case MetricKind::Cosine:
            return true;
        case MetricKind::Cylindrical:
        case MetricKind::Haversine:
        case MetricKind::Precalculated:
            break;
    }
    return false;
}

float root_sum_of_squares(const float* v, std::size_t dim) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) {
        sum += v[i] * v[i];
    }
    return std::sqrt(sum);
}

void pack(PackedPoints& set, std::size_t width, std::size_t dim, std::span<const float* const> rows) {
    set.width = width;
    set.dim = dim;
    set.count = rows.size();
    // blocks() reads width and count, so both are set first.
    set.coords.assign(set.blocks() * width * dim, 0.0f);
    set.norms.assign(set.blocks() * width, 0.0f);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t b = i / width, l = i % width;
        for (std::size_t d = 0; d < dim; ++d) {
            // With width 8 and dim 3, coordinate 2 of point 9 (block 1, lane 1) goes to (1 * 3 +
            // 2) * 8 + 1 = 41.
            set.coords[(b * dim + d) * width + l] = rows[i][d];
        }
        set.norms[i] = root_sum_of_squares(rows[i], dim);
    }
}

// Only copies: count and the old slot stay as they were, so the caller has to retire that slot and
// move any parallel arrays.
void move_slot(PackedPoints& set, std::size_t from, std::size_t to) {
    const std::size_t w = set.width, dim = set.dim;
    const std::size_t fb = from / w, fl = from % w, tb = to / w, tl = to % w;
    for (std::size_t d = 0; d < dim; ++d) {
        set.coords[(tb * dim + d) * w + tl] = set.coords[(fb * dim + d) * w + fl];
    }
    set.norms[to] = set.norms[from];
}

}  // namespace hdbscan::lanes
