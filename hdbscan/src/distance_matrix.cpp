#include "distance_matrix.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "parallel_steps.hpp"
#include "team.hpp"

namespace hdbscan {

namespace {

// Row blocks that one unit of work keeps in the core's cache while the column blocks stream past it.
constexpr std::size_t kRowGroupBytes = std::size_t{256} << 10;

}  // namespace

DistanceMatrix::DistanceMatrix(Points points, MetricKind metric, const lanes::Kernels& kernels,
                               std::size_t threads)
    : points_(points), metric_(metric), kernels_(kernels) {
    const std::size_t n = points.size();
    const std::size_t w = kernels.width;
    std::vector<const float*> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = points[i].data();
    }
    lanes::PackedPoints set;
    lanes::pack(set, w, points[0].size(), rows);
    const std::size_t blocks = set.blocks();
    stride_ = blocks * w;
    // Rows start on cache lines; aligned_alloc wants a whole number of them.
    const std::size_t bytes = (n * stride_ * sizeof(float) + 63) / 64 * 64;
    values_.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!values_) {
        return;
    }
    float* values = values_.get();
    const std::size_t group = std::clamp<std::size_t>(kRowGroupBytes / (w * set.dim * sizeof(float)), 1, 16);
    const std::size_t units = (blocks + group - 1) / group;
    ThreadTeam team(std::min(threads, units));
    // Unit u: the row blocks of group u against every column block from the group's first on, the lower
    // half by mirroring. The first units have the most work and are taken first.
    team.run_chunks(units, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> tile(w * w);
        for (std::size_t u = begin; u < end; ++u) {
            const std::size_t first = u * group;
            const std::size_t last = std::min(blocks, first + group);
            for (std::size_t cb = first; cb < blocks; ++cb) {
                for (std::size_t rb = first; rb < last && rb <= cb; ++rb) {
                    kernels.tile(metric, set, rb, cb, tile.data());
                    for (std::size_t r = 0; r < w && rb * w + r < n; ++r) {
                        std::memcpy(values + (rb * w + r) * stride_ + cb * w, tile.data() + r * w,
                                    w * sizeof(float));
                    }
                    if (rb == cb) {
                        continue;
                    }
                    for (std::size_t l = 0; l < w && cb * w + l < n; ++l) {
                        float* out = values + (cb * w + l) * stride_ + rb * w;
                        for (std::size_t r = 0; r < w; ++r) {
                            out[r] = tile[r * w + l];
                        }
                    }
                }
            }
        }
    });
}

std::shared_ptr<const DistanceMatrix> stored_distances(Points points, MetricKind metric,
                                                       const Execution& how) {
    if (how.stored && how.stored->serves(points, metric)) {
        return how.stored;
    }
    if (how.pairs == PairDistances::OnTheFly || !lanes::metric_in_lanes(metric)) {
        return nullptr;
    }
    const auto* kernels = kernels_for(points, metric, how);
    if (kernels == nullptr) {
        return nullptr;
    }
    const std::size_t n = points.size();
    const std::size_t stride = (n + kernels->width - 1) / kernels->width * kernels->width;
    const std::size_t budget = how.pairs == PairDistances::Auto ? kStoredDistancesBudget
                                                                : std::numeric_limits<std::size_t>::max() / 2;
    if ((how.pairs == PairDistances::Auto && points[0].size() < kStoredDistancesMinDimension) ||
        stride > budget / sizeof(float) / n) {
        return nullptr;
    }
    auto stored =
        std::make_shared<const DistanceMatrix>(points, metric, *kernels, resolve_threads(how.threads));
    // Out of memory: the steps compute their distances where they need them.
    return stored->complete() ? stored : nullptr;
}

}  // namespace hdbscan
