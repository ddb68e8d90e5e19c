// The text pieces that lie mostly inside a rectangle: the share of each piece's own area that the rectangle
// covers must reach 0.6 (single precision).
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "quenda/paragraph.hpp"

namespace quenda {

namespace detail {
// Whether the piece's box lies at least 0.6 inside the rectangle. The overlap test is strict; a NaN operand
// does not fail it, and min/max take the other operand, so NaN boxes end in a NaN ratio, which is no match.
inline bool covered(const Box& p, const Box& r) {
    if (p[2] <= r[0] || p[0] >= r[2] || p[3] <= r[1] || p[1] >= r[3]) {
        return false;
    }
    const float ix0 = std::fmax(p[0], r[0]);
    const float iy0 = std::fmax(p[1], r[1]);
    const float ix1 = std::fmin(p[2], r[2]);
    const float iy1 = std::fmin(p[3], r[3]);
    const float ratio = ((ix1 - ix0) * (iy1 - iy0)) / ((p[2] - p[0]) * (p[3] - p[1]));
    return ratio >= 0.6f;
}
}  // namespace detail

// References to the selected pieces, in input order; `box_of(piece)` gives a piece's box.
template <class Piece, class BoxOf>
std::vector<const Piece*> select_covered_pieces(std::span<const Piece> pieces, const Box& rect,
                                                BoxOf box_of) {
    std::vector<const Piece*> out;
    for (const auto& piece : pieces) {
        if (detail::covered(box_of(piece), rect)) {
            out.push_back(&piece);
        }
    }
    return out;
}

}  // namespace quenda
