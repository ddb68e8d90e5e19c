// The text pieces of a page that lie mostly inside a rectangle (a link's clickable area): at least 60 % of
// a piece's own area, measured in single precision.
#pragma once

#include <span>
#include <vector>

#include "quenda/paragraph.hpp"

namespace quenda {

// Whether PIECE's box lies at least 60 % inside RECT; touching boxes, empty and NaN boxes do not.
bool is_covered(const Box& piece, const Box& rect);

// The pieces whose box BOX_OF gives is covered by RECT, in input order, borrowed from PIECES.
template <class Piece, class BoxOf>
std::vector<const Piece*> select_covered_pieces(std::span<const Piece> pieces, const Box& rect,
                                                BoxOf box_of) {
    std::vector<const Piece*> out;
    for (const Piece& piece : pieces) {
        if (is_covered(box_of(piece), rect)) {
            out.push_back(&piece);
        }
    }
    return out;
}

}  // namespace quenda
