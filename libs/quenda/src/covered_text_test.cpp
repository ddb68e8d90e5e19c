#include <gtest/gtest.h>

#include <limits>

#include "quenda/covered_pieces.hpp"

namespace quenda {
namespace {

struct CoverCase {
    Box piece;
    bool selected;
};

TEST(CoveredPieces, ShareOfThePieceInsideTheRectangle) {
    const Box rect{10, 10, 20, 20};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<CoverCase> cases = {
        {{12, 12, 14, 14}, true},    // wholly inside
        {{5, 12, 15, 14}, false},    // half inside
        {{6, 12, 16, 14}, true},     // 0.6 inside: 6/10 in floats reaches the float 0.6
        {{0, 0, 100, 100}, false},   // fills the rectangle, but only 1 % of the piece is covered
        {{0, 12, 10, 14}, false},    // touches the left edge
        {{12, 20, 14, 25}, false},   // touches the bottom edge
        {{12, 12, 12, 14}, false},   // zero width: 0/0
        {{nan, 12, 14, 14}, false},  // NaN coordinate
    };
    std::vector<Box> boxes;
    for (const auto& c : cases) {
        boxes.push_back(c.piece);
    }
    const auto selected =
        select_covered_pieces(std::span<const Box>(boxes), rect, [](const Box& b) { return b; });
    std::vector<bool> got(cases.size(), false);
    for (const Box* b : selected) {
        got[static_cast<std::size_t>(b - boxes.data())] = true;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], cases[i].selected) << i;
    }
    for (std::size_t i = 1; i < selected.size(); ++i) {
        EXPECT_LT(selected[i - 1], selected[i]);  // input order
    }
    EXPECT_TRUE(select_covered_pieces(std::span<const Box>(), rect, [](const Box& b) { return b; }).empty());
}

}  // namespace
}  // namespace quenda
