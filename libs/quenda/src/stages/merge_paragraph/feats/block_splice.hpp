// Block splicing: walks the paragraphs of a visual block (or a pair across a page break) in reading order
// and joins every paragraph that continues the last one of the output into it.
#pragma once

#include <array>
#include <vector>

#include "quenda/paragraph.hpp"

namespace quenda::stages::merge {

// Why a paragraph was joined or not: the ten break signals (B1 to B10) and the five join signals (J1 to
// J5) of its join decision. It is joined when a join signal holds or no break signal does.
struct SpliceDecision {
    std::array<bool, 10> breaks{};
    std::array<bool, 5> joins{};
    bool decided =
        false;  // false for the first paragraph and for tables and pictures, which are never joined
    bool joined = false;
    // A caption, a heading standing on its own line, or the first or last cell of a table row: starts a
    // paragraph whatever the signals say.
    bool kept_apart = false;
};

// The paragraphs that start a new paragraph, in input order; every other one has been joined, in place,
// into the paragraph before it in the result. With CROSS_PAGE a join keeps both boxes and both pages.
// With DECISIONS, one entry per input paragraph tells how it was decided.
std::vector<ParagraphRef> splice_blocks(const std::vector<ParagraphRef>& paragraphs, bool cross_page,
                                        std::vector<SpliceDecision>* decisions = nullptr);

}  // namespace quenda::stages::merge
