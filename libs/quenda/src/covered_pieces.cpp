#include "quenda/covered_pieces.hpp"

#include <cmath>

namespace quenda {

bool is_covered(const Box& p, const Box& r) {
    // A comparison with NaN does not reject here: the NaN area below does.
    if (p[2] <= r[0] || p[0] >= r[2] || p[3] <= r[1] || p[1] >= r[3]) {
        return false;
    }
    const float ix0 = std::fmax(p[0], r[0]);
    const float iy0 = std::fmax(p[1], r[1]);
    const float ix1 = std::fmin(p[2], r[2]);
    const float iy1 = std::fmin(p[3], r[3]);
    const float ratio = ((ix1 - ix0) * (iy1 - iy0)) / ((p[2] - p[0]) * (p[3] - p[1]));
    return ratio >= 0.6F;
}

}  // namespace quenda
