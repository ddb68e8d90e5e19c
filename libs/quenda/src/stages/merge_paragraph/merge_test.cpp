#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "pipeline/paragraph_helpers.hpp"
#include "quenda/covered_pieces.hpp"
#include "quenda/merge_tools.hpp"
#include "quenda/paragraph_fixture.hpp"
#include "stages/merge_paragraph/feats/block_splice.hpp"
#include "stages/merge_paragraph/feats/feature_extractor.hpp"
#include "stages/merge_paragraph/feats/visual_block.hpp"
#include "stages/merge_paragraph/feats/xy_cut.hpp"
#include "stages/merge_paragraph/merge.hpp"
#include "stages/stages.hpp"

namespace quenda::stages::merge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ParagraphRef para(std::string text, Box box, std::int32_t page = 0, std::string font = "Times-Roman",
                  float size = 10.0F, ParagraphType type = ParagraphType::SectionText) {
    Paragraph p;
    p.positions.bboxes = {box};
    p.positions.page_nos = {page};
    p.positions.page_width = 612.0F;
    p.positions.page_height = 792.0F;
    p.positions.height_hint = (box[3] - box[1]) / 2.0F;
    TextLine line;
    line.text = std::move(text);
    line.font_name = std::move(font);
    line.font_size = size;
    line.rotation = 0.0F;
    p.lines = {line};
    p.type = type;
    return ParagraphRef(std::move(p));
}

std::string fixture(std::string_view name) {
    std::ifstream in(std::string(QUENDA_MERGE_TESTDATA) + "/" + std::string(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The paragraphs of a fixture's pages after the merge stage.
std::vector<ParagraphRef> merged_fixture(std::string_view name) {
    auto paragraphs = read_paragraph_fixture(fixture(name));
    EXPECT_TRUE(paragraphs) << name;
    PipelineContext context;
    if (paragraphs) {
        context.paragraphs = std::move(*paragraphs);
    }
    EXPECT_TRUE(make_merge_paragraph_stage()->run(context));
    return context.paragraphs;
}

std::vector<std::string> texts_of(const std::vector<ParagraphRef>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) {
        out.push_back(paragraph_text(p));
    }
    return out;
}

TEST(ProfileBands, CutsWhereMoreThanTheGapIsEmpty) {
    const std::vector<std::int32_t> profile{0, 2, 2, 0, 0, 0, 1, 1};
    auto two = profile_bands(profile, 2);
    ASSERT_TRUE(two);
    EXPECT_THAT(two->first, ElementsAre(1, 6));
    EXPECT_THAT(two->second, ElementsAre(3, 8));
    auto one = profile_bands(profile, 4);
    ASSERT_TRUE(one);
    EXPECT_THAT(one->first, ElementsAre(1));
    EXPECT_THAT(one->second, ElementsAre(8));
    EXPECT_FALSE(profile_bands({0, 0}, 2));
}

// The cut as written: dense profiles up to the largest edge, for the comparison with the band rule.
void dense_cut(const std::vector<CutBox>& boxes, const std::vector<std::size_t>& indices,
               std::vector<std::vector<std::size_t>>& groups, float y_thr) {
    if (boxes.empty()) {
        return;
    }
    std::vector<std::size_t> order(boxes.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
    }
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return boxes[a][1] < boxes[b][1]; });
    const auto profile = [&](const std::vector<std::size_t>& members, int lo, int hi) {
        std::int32_t limit = INT32_MIN;
        for (auto k : members) {
            limit = std::max(limit, boxes[k][hi]);
        }
        std::vector<std::int32_t> counts(limit > 0 ? static_cast<std::size_t>(limit) : 0, 0);
        for (auto k : members) {
            for (std::int32_t p = std::max(0, boxes[k][lo]); p < boxes[k][hi]; ++p) {
                ++counts[static_cast<std::size_t>(p)];
            }
        }
        return counts;
    };
    const auto rows = profile_bands(profile(order, 1, 3), static_cast<std::int32_t>(y_thr));
    if (!rows) {
        return;
    }
    for (std::size_t r = 0; r < rows->first.size(); ++r) {
        std::vector<std::size_t> chunk;
        for (auto k : order) {
            const auto y0 = static_cast<std::uint64_t>(static_cast<std::int64_t>(boxes[k][1]));
            if (y0 >= rows->first[r] && y0 < rows->second[r]) {
                chunk.push_back(k);
            }
        }
        if (chunk.empty()) {
            continue;
        }
        auto by_x = chunk;
        std::stable_sort(by_x.begin(), by_x.end(), [&](auto a, auto b) { return boxes[a][0] < boxes[b][0]; });
        const auto cols = profile_bands(profile(by_x, 0, 2), 5);
        if (!cols) {
            continue;
        }
        if (cols->first.size() == 1) {
            std::vector<std::size_t> g;
            for (auto k : chunk) {
                g.push_back(indices[k]);
            }
            groups.push_back(g);
            continue;
        }
        for (std::size_t c = 0; c < cols->first.size(); ++c) {
            std::vector<CutBox> sub;
            std::vector<std::size_t> sub_idx;
            for (auto k : by_x) {
                const auto x0 = static_cast<std::uint64_t>(static_cast<std::int64_t>(boxes[k][0]));
                if (x0 >= cols->first[c] && x0 < cols->second[c]) {
                    sub.push_back(boxes[k]);
                    sub_idx.push_back(indices[k]);
                }
            }
            if (!sub.empty()) {
                dense_cut(sub, sub_idx, groups, y_thr);
            }
        }
    }
}

TEST(XyCut, BandRuleEqualsTheDenseProfileOnRandomPages) {
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        const int n = 1 + static_cast<int>(random() % 9);
        std::vector<CutBox> boxes;
        std::vector<std::size_t> indices;
        for (int k = 0; k < n; ++k) {
            const int x0 = static_cast<int>(random() % 120) - 10;
            const int y0 = static_cast<int>(random() % 120) - 10;
            const int w = static_cast<int>(random() % 40);
            const int h = static_cast<int>(random() % 20);
            boxes.push_back({x0, y0, x0 + w, y0 + h});
            indices.push_back(static_cast<std::size_t>(k));
        }
        const float y_thr = static_cast<float>(random() % 16) - 1.0F;
        std::vector<std::vector<std::size_t>> fast;
        std::vector<std::vector<std::size_t>> dense;
        recursive_xy_cut(boxes, indices, fast, y_thr);
        dense_cut(boxes, indices, dense, y_thr);
        ASSERT_EQ(fast, dense) << "round " << round;
    }
}

TEST(XyCut, RowAndColumnGapBoundaries) {
    const auto cut = [](std::vector<CutBox> boxes) {
        std::vector<std::size_t> idx(boxes.size());
        for (std::size_t k = 0; k < idx.size(); ++k) {
            idx[k] = k;
        }
        std::vector<std::vector<std::size_t>> groups;
        recursive_xy_cut(boxes, idx, groups, 12.0F);
        return groups;
    };
    using G = std::vector<std::vector<std::size_t>>;
    EXPECT_EQ(cut({{0, 0, 100, 10}, {0, 22, 100, 30}}), (G{{0}, {1}}));
    EXPECT_EQ(cut({{0, 0, 100, 10}, {0, 21, 100, 30}}), (G{{0, 1}}));
    EXPECT_EQ(cut({{0, 0, 100, 10}, {105, 0, 200, 10}}), (G{{0}, {1}}));
    EXPECT_EQ(cut({{0, 0, 100, 10}, {104, 0, 200, 10}}), (G{{0, 1}}));
    // A far-away box costs no memory in proportion to its coordinate.
    EXPECT_EQ(cut({{0, 0, 100, 10}, {0, 2000000000, 100, 2000000010}}), (G{{0}, {1}}));
    EXPECT_EQ(cut({{0, -5, 100, 10}}), G{});
}

TEST(VisualBlocks, RowGapThreshold) {
    const auto thr = [](std::vector<float> gaps) {
        Page page;
        float y = 0;
        page.push_back(para("a", {0, y, 100, y + 10}));
        y += 10;
        for (float g : gaps) {
            y += g;
            page.push_back(para("a", {0, y, 100, y + 10}));
            y += 10;
        }
        return estimate_y_thr(page);
    };
    EXPECT_EQ(thr({6, 6, 6, 25, -3}), 10.0F);
    EXPECT_EQ(thr({2, 8, 15}), 12.0F);
    EXPECT_EQ(thr({40}), 30.0F);
    EXPECT_EQ(thr({5, 5, 9, 12, 20}), 9.0F);
    EXPECT_EQ(thr({}), 12.0F);
}

TEST(Features, AlignmentFontsAndColumns) {
    const Box page{0, 0, 612, 792};
    const auto alignment = [&](float left, float right) {
        return compute_paragraph_features(para("x", {left, 10, 612 - right, 20}), page).alignment;
    };
    EXPECT_EQ(alignment(50, 52), "center");
    EXPECT_EQ(alignment(2, 2), "left");
    EXPECT_EQ(alignment(10, 14), "left");

    const auto math = compute_paragraph_features(para("x", {0, 0, 10, 10}, 0, "ABCDEF+CMMI10"));
    EXPECT_EQ(math.font_name, "CMMI10");
    EXPECT_TRUE(math.is_math_font);
    EXPECT_FALSE(compute_paragraph_features(para("x", {0, 0, 10, 10}, 0, "cmmi10")).is_math_font);
    EXPECT_TRUE(compute_paragraph_features(para("x", {0, 0, 10, 10}, 0, "Foo-Regultal")).is_italic);
    EXPECT_FALSE(compute_paragraph_features(para("x", {0, 0, 10, 10}, 0, "Foo-Italic")).is_italic);

    EXPECT_EQ(detect_column_count({}, 612), 3);
    EXPECT_EQ(detect_column_count({{50, 50, 560, 700}}, 612), 1);
    EXPECT_EQ(detect_column_count({{50, 50, 290, 700}, {320, 50, 560, 700}}, 612), 2);

    const auto a = compute_paragraph_features(para("left", {0, 0, 100, 10}));
    const auto b = compute_paragraph_features(para("right", {120, 2, 200, 12}));
    const auto pair = compute_pair_features(a, b);
    EXPECT_EQ(feature_bool(pair, "is_same_line"), true);
    EXPECT_EQ(feature_number(pair, "min_dist"), 20.0);
    EXPECT_EQ(feature_bool(pair, "new_column"), true);
    EXPECT_EQ(feature_bool(compute_pair_features(b, a), "is_same_line"), false);
}

TEST(CoveredPieces, SixtyPercentOfThePieceItself) {
    const Box rect{0, 0, 100, 100};
    EXPECT_TRUE(is_covered({10, 10, 20, 20}, rect));
    EXPECT_FALSE(is_covered({50, 0, 150, 100}, rect));   // half inside
    EXPECT_TRUE(is_covered({40, 0, 140, 100}, rect));    // 0.6 exactly
    EXPECT_FALSE(is_covered({41, 0, 141, 100}, rect));   // 0.59
    EXPECT_FALSE(is_covered({100, 0, 150, 100}, rect));  // touching
    EXPECT_FALSE(is_covered({10, 10, 10, 20}, rect));    // zero width: 0 / 0
    EXPECT_FALSE(is_covered({10, NAN, 20, 20}, rect));
    struct Piece {
        int id;
        Box box;
    };
    const std::vector<Piece> pieces{{1, {10, 10, 20, 20}}, {2, {200, 0, 300, 10}}, {3, {0, 0, 5, 5}}};
    const auto chosen =
        select_covered_pieces(std::span<const Piece>(pieces), rect, [](const Piece& p) { return p.box; });
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0]->id, 1);
    EXPECT_EQ(chosen[1]->id, 3);
}

TEST(MergeStage, FixturesComeOutInReadingOrder) {
    const auto run = merged_fixture;
    // The caption across both columns divides the page into two bands, each read column by column: the
    // right column's first block runs on from the left one's above the caption, its second from the left
    // one's below it.
    const auto two = texts_of(run("two_columns.json"));
    ASSERT_EQ(two.size(), 4u);
    EXPECT_THAT(two[0], HasSubstr("Spanning Titles"));
    EXPECT_THAT(two[1], HasSubstr("Left one"));
    EXPECT_THAT(two[1], HasSubstr("the right column picks up"));  // the continuation joined
    EXPECT_THAT(two[2], HasSubstr("Figure 1"));
    EXPECT_THAT(two[3], HasSubstr("Left two"));
    EXPECT_THAT(two[3], HasSubstr("Right two"));

    const auto foot = texts_of(run("footnote.json"));
    ASSERT_FALSE(foot.empty());
    EXPECT_THAT(foot.back(), HasSubstr("Corresponding author"));

    const auto joined = run("page_break.json");
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_THAT(joined[0].read()->positions.page_nos, ElementsAre(0, 1));
    EXPECT_EQ(joined[0].read()->positions.bboxes.size(), 2u);

    // A heading at the head of the next page ends the paragraph: the text below it is not joined on.
    const auto heading = texts_of(run("page_break_heading.json"));
    EXPECT_EQ(heading.size(), 3u) << ::testing::PrintToString(heading);

    const auto negative = texts_of(run("negative_top.json"));
    EXPECT_THAT(negative, ::testing::Contains(HasSubstr("top edge lies above")));
    EXPECT_EQ(negative.size(), 3u);

    PipelineContext empty;
    EXPECT_TRUE(make_merge_paragraph_stage()->run(empty));
    EXPECT_TRUE(empty.paragraphs.empty());
}

// A listing over a page break, read row by row: a code line at the head of the next page stands beside
// its line number, so it opens no line and runs on from nothing on the page before.
TEST(MergeStage, AListingLineBesideItsNumberIsNotJoinedAcrossThePageBreak) {
    PipelineContext context;
    const auto line = [&](std::string text, float x0, float x1, float y, std::int32_t page,
                          float size = 9.0F) {
        context.paragraphs.push_back(para(std::move(text), {x0, y, x1, y + 12.0F}, page, "LMMono9", size));
    };
    line("1134", 64, 82, 733, 0, 7.0F);
    line("\\setunit{\\printdelim{nametitledelim}}\\newblock", 101, 318, 733, 0);
    line("1135", 64, 82, 744, 0, 7.0F);
    line("\\usebibmacro{title}%", 101, 195, 744, 0);
    line("1136 % \\newunit", 64, 143, 755, 0);
    line("1137 % \\printlist{language}%", 64, 205, 73, 1);
    line("1138", 64, 82, 84, 1, 7.0F);
    line("\\newunit\\newblock", 101, 181, 84, 1);
    line("1139", 64, 82, 95, 1, 7.0F);
    line("\\usebibmacro{byauthor}%", 101, 209, 95, 1);
    ASSERT_TRUE(make_merge_paragraph_stage()->run(context));
    for (const auto& p : context.paragraphs) {
        EXPECT_EQ(p.read()->positions.page_nos.size(), 1u) << paragraph_text(p);
    }
}

// A heading set larger than the text at the head of the next page (not bold) ends the paragraph cut by the
// break as a bold one does: the line under it is not joined onto the page before.
TEST(MergeStage, AParagraphIsNotJoinedPastAHeadingSetLarger) {
    PipelineContext context;
    context.paragraphs.push_back(para("Germano, William. 2017. Futurist Shock. Lingua Franca (blog).",
                                      {137.0F, 604.0F, 484.0F, 616.0F}, 0));
    context.paragraphs.push_back(
        para("6.3 Author-Date References: Special Cases 92", {126.0F, 91.0F, 484.0F, 104.0F}, 1));
    context.paragraphs.push_back(para("15.52 Citing social media content in author-date format",
                                      {126.0F, 129.0F, 373.0F, 144.0F}, 1, "Times-Roman", 10.9F));
    context.paragraphs.push_back(para("(Diaz 2016), (O'Brien 2015), (Chicago Manual of Style 2015)",
                                      {138.0F, 151.0F, 383.0F, 165.0F}, 1));
    ASSERT_TRUE(make_merge_paragraph_stage()->run(context));
    for (const auto& p : context.paragraphs) {
        EXPECT_EQ(p.read()->positions.page_nos.size(), 1u) << paragraph_text(p);
    }
}

// An index's page whose left column opens with the pages of the entry cut by the break, a list of numbers
// that cannot go on from it: the entries of the column below that list are not joined onto the page before.
TEST(MergeStage, AParagraphIsNotJoinedPastTheTextOfAColumn) {
    for (const auto& p : merged_fixture("index_page_break.json")) {
        EXPECT_EQ(p.read()->positions.page_nos.size(), 1u) << paragraph_text(p);
    }
}

TEST(FootnoteFlags, FollowTheFeatureRecord) {
    const std::vector<ParagraphRef> run{para("†Corresponding author", {0, 0, 10, 10}),
                                        para("12.5% of the cases", {0, 20, 10, 30}),
                                        para("Plain text", {0, 40, 10, 50})};
    EXPECT_EQ(pipeline::paragraph_footnote_flags(run, std::nullopt), (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(pipeline::paragraph_footnote_flags({}, std::nullopt).empty());
}

TEST(MergeStage, PageGroupsFollowACounterNotThePageNumbers) {
    PipelineContext context;
    for (std::int32_t page : {0, 0, 2, 2, 2, 3}) {
        context.paragraphs.push_back(para("x", {0, 0, 10, 10}, page));
    }
    std::vector<std::size_t> sizes;
    for (const auto& g : group_paragraphs_by_page(context)) {
        sizes.push_back(g.size());
    }
    EXPECT_THAT(sizes, ElementsAre(2, 1, 2, 1));
}

TEST(BlockSplice, SerialsBracketsAndTables) {
    // A serial number followed by a space opens a new paragraph.
    const auto serial = splice_blocks(
        {para("实验结果见下表", {72, 100, 540, 110}), para("1。 概述部分从这里开始", {72, 112, 540, 122})},
        false);
    EXPECT_EQ(serial.size(), 2u);
    const auto no_space = splice_blocks(
        {para("实验结果见下表", {72, 100, 540, 110}), para("1。概述部分从这里开始", {72, 112, 540, 122})},
        false);
    EXPECT_EQ(no_space.size(), 1u);
    // An unclosed bracket takes the next paragraph however far below it stands.
    const auto bracket = splice_blocks({para("The values (see the table", {72, 100, 540, 110}),
                                        para("Below the fold.", {72, 400, 540, 410})},
                                       false);
    EXPECT_EQ(bracket.size(), 1u);
    // A table is never joined into the paragraph before it.
    const auto table = splice_blocks({para("Text that ends with a comma,", {72, 100, 540, 110}),
                                      para("cell", {72, 112, 540, 122}, 0, "x", 10.0F, ParagraphType::Table)},
                                     false);
    EXPECT_EQ(table.size(), 2u);
}

TEST(BlockSplice, ARowsLastCellWrappedOntoItsNextLineStaysWithTheRow) {
    // A value and its description side by side, the description running on under itself: the row is one
    // paragraph. A line that starts elsewhere, under the value, is no part of the cell.
    const struct {
        float next_left;
        std::size_t paragraphs;
    } cases[] = {{207.0F, 1U}, {142.0F, 2U}};
    for (const auto& c : cases) {
        const auto out = splice_blocks(
            {para("true", {142, 200, 163, 210}),
             para("Si le champ note d’une entrée est rempli, son contenu apparaît dans la",
                  {207, 200, 539, 212}),
             para("bibliographie (mais jamais dans les citations).", {c.next_left, 213, 409, 225})},
            false);
        EXPECT_EQ(out.size(), c.paragraphs) << c.next_left;
    }
}

// Cells side by side in sizes of their own are one row each: a listing's code set larger than the numbers
// beside it, a table whose middle column is set smaller. A justified line whose words a code font sets wide
// apart, ending in a comma, goes on into the next line as text does; so does a head cell's second line
// under its first, which touches the line of the next cell.
TEST(BlockSplice, CellsInSizesOfTheirOwnAreOneRowEach) {
    const auto cell = [](std::string text, float x0, float x1, float y, float size) {
        return para(std::move(text), {x0, y, x1, y + 12}, 0, size < 9.5F ? "LMMono8" : "Times-Roman", size);
    };
    const struct {
        std::vector<ParagraphRef> cells;
        std::vector<std::string> rows;
    } cases[] = {
        {{cell("2", 138, 143, 542, 9.0F), cell("author", 165, 201, 543, 10.1F),
          cell("= {Lefebvre,Henri},", 243, 358, 543, 10.1F), cell("3", 138, 143, 553, 9.0F),
          cell("title", 165, 195, 554, 10.1F), cell("= {The Production of Space},", 243, 413, 554, 10.1F)},
         {"2 author = {Lefebvre,Henri},", "3 title = {The Production of Space},"}},
        {{cell("UK cases", 102, 138, 183, 10.0F), cell("gbcases", 261, 295, 186, 8.0F),
          cell("alphabetical", 336, 385, 183, 10.0F), cell("English cases", 102, 156, 195, 10.0F),
          cell("encases", 261, 295, 198, 8.0F), cell("alphabetical", 336, 385, 195, 10.0F)},
         {"UK cases gbcases alphabetical", "English cases encases alphabetical"}},
        {{cell("lowing names:", 165, 238, 300, 10.9F),
          cell("<datetype>year, <datetype>endyear,", 256, 483, 300, 10.9F),
          cell("<datetype>month,", 165, 269, 313, 10.9F), cell("<datetype>endmonth,", 359, 483, 313, 10.9F)},
         {"lowing names: <datetype>year, <datetype>endyear, <datetype>month, <datetype>endmonth,"}},
        {{para("Description Qty", {153.2F, 131.6F, 250.1F, 143.3F}),
          para("Unit", {291.9F, 131.6F, 318.8F, 143.3F}), para("price", {291.9F, 143.2F, 320.1F, 154.9F}),
          para("Amount", {341.3F, 131.6F, 385.3F, 143.3F})},
         {"Description Qty Unit price Amount"}}};
    for (const auto& c : cases) {
        EXPECT_EQ(texts_of(splice_blocks(c.cells, false)), c.rows);
    }
}

// A word set in a larger code font that goes on, in lower case, with the sentence of the full line above it
// is no heading: the paragraph stays whole. A short line of a list set larger after a smaller one is.
TEST(BlockSplice, ALargerWordThatGoesOnWithItsSentenceIsNoHeading) {
    const auto line = [](std::string text, Box box, float size) {
        auto p = para(std::move(text), box, 0, size > 10.5F ? "TeXGyreCursor" : "TeXGyrePagella", size);
        p.write()->lines.front().bbox = std::vector<float>{box[0], box[1], box[2], box[3]};
        return p;
    };
    EXPECT_EQ(splice_blocks(
                  {line("You can set the biblabel in bold, parens or brackets. This only applied to their",
                        {144.7F, 269.6F, 498.4F, 285.8F}, 9.96F),
                   line("appearence in the bibliography. The style in footnotes are not being touched by",
                        {144.7F, 281.5F, 498.4F, 297.8F}, 9.96F),
                   line("biblabel.", {144.7F, 293.5F, 201.0F, 309.7F}, 11.2F)},
                  false)
                  .size(),
              1u);
    EXPECT_EQ(splice_blocks({line("institution (for techreport)", {144.7F, 437.5F, 326.0F, 452.2F}, 9.01F),
                             line("year of publication", {144.7F, 453.9F, 240.6F, 468.6F}, 10.46F)},
                            false)
                  .size(),
              2u);
}

// A sentence that ends short of the right edge of the lines above it has ended: a short line in lower case
// under it (the next entry's head, set out in the margin) opens a paragraph of its own, in its block as on
// the next page, though the sentence is a paragraph of one line whose own box tells nothing of that edge.
TEST(BlockSplice, AShortLineUnderASentenceEndedShortOfTheEdgeOpensAParagraph) {
    const auto line = [](std::string text, Box box, std::int32_t page = 0) {
        auto p = para(std::move(text), box, page, "LinLibertineO", 10.91F);
        p.write()->lines.front().bbox = std::vector<float>{box[0], box[1], box[2], box[3]};
        return p;
    };
    const auto entries = texts_of(splice_blocks(
        {line("booktitle field (literal)", {66.8F, 276.8F, 168.2F, 291.9F}),
         line("If the title field indicates the title of a work which is part of a larger publication,",
              {113.3F, 299.3F, 483.1F, 312.5F}),
         line("the title of the main work is given in this field. See also title.",
              {113.3F, 312.9F, 397.0F, 328.4F}),
         line("booktitleaddon field (literal)", {41.1F, 335.4F, 168.2F, 350.4F}),
         line("An annex to the booktitle, to be printed in a different font.",
              {112.9F, 357.9F, 392.1F, 373.4F}),
         line("chapter field (literal)", {72.2F, 380.4F, 168.2F, 395.5F}),
         line("A chapter or section or any other unit of a work.", {112.9F, 402.9F, 330.0F, 418.0F})},
        false));
    EXPECT_THAT(entries, ::testing::Contains("chapter field (literal)"));
    EXPECT_THAT(entries,
                ::testing::Contains("An annex to the booktitle, to be printed in a different font."));

    PipelineContext context;
    for (int k = 0; k < 4; ++k) {
        const float y = 600.0F + 13.5F * static_cast<float>(k);
        context.paragraphs.push_back(
            line("For the common case there is a thin wrapper that might turn out a bit easier to use, as",
                 {113.3F, y, 481.9F, y + 12.0F}));
    }
    context.paragraphs.push_back(
        line("The package also defines two helpful bibliography macros.", {113.3F, 668.0F, 380.2F, 680.0F}));
    context.paragraphs.push_back(
        line("tabular:sortname Prints the labelname/sortname.", {113.3F, 100.0F, 400.0F, 112.0F}, 1));
    context.paragraphs.push_back(
        line("tabular:omitsortname Suppresses the labelname/sortname in the current group.",
             {113.3F, 118.0F, 470.0F, 130.0F}, 1));
    ASSERT_TRUE(make_merge_paragraph_stage()->run(context));
    for (const auto& p : context.paragraphs) {
        EXPECT_EQ(p.read()->positions.page_nos.size(), 1u) << paragraph_text(p);
    }
}

// Two joins seen on a two-column article, with the geometry and fonts of its lines. Both come from the
// splicing rules themselves, not from a departure of the code.
TEST(BlockSplice, AShortFootnoteBelowAnOpenSentenceJoinsItByTheShortFragmentRule) {
    auto paragraphs = read_paragraph_fixture(fixture("open_sentence_footnote.json"));
    ASSERT_TRUE(paragraphs) << paragraphs.error();
    std::vector<SpliceDecision> decisions;
    const auto out = splice_blocks(*paragraphs, false, &decisions);
    EXPECT_THAT(texts_of(out)[1], ::testing::EndsWith("it was not his 2 Northern, Western, and Eastern."));
    // The footnote line (8 pt, below the body's last line) has five words, does not start upper case, and
    // the line before it ends no sentence: J4 joins it, whatever breaks hold; the font change counts only
    // across a page break (B3).
    const auto& footnote = decisions[4];
    ASSERT_TRUE(footnote.decided);
    EXPECT_TRUE(footnote.joined);
    EXPECT_THAT(footnote.joins, ElementsAre(false, false, false, true, false));
}

TEST(BlockSplice, AParagraphIndentedLikeTheBulletTextBeforeItContinuesItForWantOfABreak) {
    auto paragraphs = read_paragraph_fixture(fixture("bullet_then_indent.json"));
    ASSERT_TRUE(paragraphs) << paragraphs.error();
    std::vector<SpliceDecision> decisions;
    const auto out = splice_blocks(*paragraphs, false, &decisions);
    EXPECT_THAT(texts_of(out).back(), HasSubstr("(via XDVIPDFMX).3 The open list of the driver"));
    // The new paragraph's first-line indent equals the bullet's hanging indent, so the indent test (B6)
    // sees no indent; the line before it nearly reaches the right edge (no B4, B9), the gaps are even (no
    // B8). No break signal holds, and no join signal is needed.
    const auto& next = decisions[7];
    ASSERT_TRUE(next.decided);
    EXPECT_TRUE(next.joined);
    EXPECT_THAT(next.breaks, ::testing::Each(false));
    EXPECT_THAT(next.joins, ::testing::Each(false));
    // The bullet lines before it break as they should: each bullet starts its own paragraph.
    EXPECT_FALSE(decisions[4].joined);
    EXPECT_FALSE(decisions[1].joined);
}

// The merge stage's paragraphs of one page, joined into one text with " | " between paragraphs.
std::string merged_page(std::vector<ParagraphRef> page) {
    PipelineContext context;
    context.paragraphs = std::move(page);
    EXPECT_TRUE(make_merge_paragraph_stage()->run(context));
    std::string out;
    for (const auto& text : texts_of(context.paragraphs)) {
        out += (out.empty() ? "" : " | ") + text;
    }
    return out;
}

// Lines of a column of text, 12 units apart, from y0 down.
void column(std::vector<ParagraphRef>& page, const std::string& name, float x0, float y0, int lines) {
    for (int k = 0; k < lines; ++k) {
        const float y = y0 + 12.0F * static_cast<float>(k);
        page.push_back(para(name + " line " + std::to_string(k) + " runs on across its whole column",
                            {x0, y, x0 + 228.0F, y + 10.0F}));
    }
}

TEST(ColumnOrder, TheShorterRightColumnOfALastPageComesAfterTheWholeLeftOne) {
    // The columns' areas differ too much for the column count of the features, yet there is a gutter.
    std::vector<ParagraphRef> page;
    column(page, "Left", 72, 100, 30);
    page.push_back(para("2.1 Heading at the right column's head", {312, 100, 460, 110}));
    column(page, "Right", 312, 112, 8);
    const std::string text = merged_page(std::move(page));
    EXPECT_LT(text.find("Left line 29"), text.find("2.1 Heading")) << text;
    EXPECT_LT(text.find("2.1 Heading"), text.find("Right line 0")) << text;
    // The heading runs on from no paragraph of the left column and takes its own.
    EXPECT_NE(text.find("| 2.1 Heading at the right column's head |"), std::string::npos) << text;
}

TEST(ColumnOrder, ATableAcrossTheGutterIsReadRowByRowBeforeTheColumnsBelowIt) {
    std::vector<ParagraphRef> page;
    const char* rows[3][3] = {{"North", "412", "398"}, {"South", "77", "81"}, {"East", "5", "9"}};
    for (int r = 0; r < 3; ++r) {
        const float y = 100.0F + 12.0F * static_cast<float>(r);
        page.push_back(para(rows[r][0], {150, y, 180, y + 10}));
        page.push_back(para(rows[r][1], {250, y, 270, y + 10}));
        page.push_back(para(rows[r][2], {350, y, 370, y + 10}));
    }
    column(page, "Left", 72, 200, 12);
    column(page, "Right", 312, 200, 12);
    const std::string text = merged_page(std::move(page));
    // Each row a paragraph of its own.
    EXPECT_NE(text.find("North 412 398 | South 77 81 | East 5 9 | "), std::string::npos) << text;
    EXPECT_LT(text.find("Left line 11"), text.find("Right line 0")) << text;
}

// Pages set in columns (or their upper halves), as the parser gives them; each case's texts come in the order
// given, column by column.
TEST(ColumnOrder, PagesOfListsAreReadColumnByColumn) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        // Abbreviations in two columns of short and long names. Where a short name is too long for its
        // place, its long name drops onto the next line, which then starts at the column's second cell.
        {"name_pairs.json",
         {"ASub-short", "AttiMemBologna", "AttiMemIstria", "AttiMusTrieste", "BAngers-short", "BAsEspA",
          "BAssBude-short", "BayVgBl"}},
        // The same above a paragraph that runs across the page: the pairs' two columns are read one after
        // the other, each name with its long name, though the right one's long names start where a long
        // short name ends ("RoscherML").
        {"name_pairs_in_columns.json",
         {"Inschriften griechischer", "Inscriptiones Latinae", "LTUR", "Lexikon topographicum",
          "tique (Paris", "RIA", "Rivista", "RoscherML", "W. H. Roscher", "Tabula Imperii",
          "10 List of locations"}},
        // Two columns of keys, each with its lines indented under it: the columns repeat each other's
        // indents.
        {"keys_in_columns.json",
         {"Appian proemium", "Apul. met.", "Archimedes", "Aristoph:Ran", "Aristophanes Thesmophoriazusae"}},
        // An index's three columns of number lists, the middle one with its entries: the columns start at
        // one pitch, and each is read whole though the lists fill little of theirs.
        {"number_lists.json", {"1264, 1272", "1520, 1522", "1992, 1995", "\\newcounter", "1120, 1125"}},
        // A glossary of symbols in two columns whose ragged lines leave the left one narrow: the right
        // column starts half way across, and each is read whole.
        {"glossary_columns.json", {"addition.", "multiplication.", "sigma (variant).", "upsilon.", "zeta."}},
        // A table of fields against reference types, marked with crosses and letters: a gap runs down the
        // middle of its marks, but a grid of marks holds no columns of text, and each row is read whole.
        {"marks_grid.json",
         {"address × × × × × × × ×", "annote a a a a a a a a a a", "author × × × × × × × × ×"}},
        // An index's page in three columns under a running head: the head is read across, the title beside
        // the page number, and the middle column down to its foot, where an entry's pages ("2370, 2373,
        // 2512") go on right under its lines and are no note.
        {"index_running_head.json",
         {"Index", "132", "\\r . . .", "2358, 2360,", "2370, 2373, 2512", "\\set . . .", "\\set@firstname"}},
        // A sorted list of sample words down a column of short lines beside one of numbers: the numbers'
        // fractions stack two small lines in the height of a word's line, off its foot and middle, so the
        // lines are no table's rows and each column is read down.
        {"words_beside_numbers.json",
         {"\\textyen", "Zum Schluss die Worttrennung amer-", "0.5", "1,45", "\\textfouroldstyle",
          "14. Aufl."}},
        // A list of places in three columns of hanging entries under a paragraph, a footnote and the page's
        // foot under the list: each column is read down, and the footnote, which runs across the columns'
        // gutters further below than the list's lines stand, joins no row of them.
        // Two sample pages of an index set in three columns each, shown side by side in a figure: the
        // entries line up across the gutter between the pages, but they are no table's rows, and each
        // column of entries is read down.
        {"index_pages_side_by_side.json",
         {"hydronium", "Ice Cold in Alex", "kelvin (K)", "Ladies", "markdown", "density (A m",
          "electric current", "ferulic acid", "Gents", "hail"}},
        {"locations_over_footnote.json",
         {"Aix-la-Chapelle", "Athens", "Augsburg", "Basle", "Brussels", "Cologne <– English", "German: Köln",
          "Copenhagen", "Dresden", "Florence", "If you think"}},
    };
    for (const auto& [name, order] : cases) {
        auto paragraphs = read_paragraph_fixture(fixture(name));
        ASSERT_TRUE(paragraphs) << name;
        const std::string text = merged_page(std::move(*paragraphs));
        std::size_t cursor = 0;
        for (const auto& piece : order) {
            const auto at = text.find(piece, cursor);
            EXPECT_NE(at, std::string::npos) << name << ": " << piece << "\n" << text;
            cursor = at == std::string::npos ? cursor : at;
        }
    }
}

// Pieces of one line each: (text, x0, width) for every row, rows 12 units apart from y0 down.
struct Cell {
    std::string text;
    float x0;
    float width;
};
void rows_of_cells(std::vector<ParagraphRef>& page, float y0, const std::vector<std::vector<Cell>>& rows) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const float y = y0 + 12.0F * static_cast<float>(r);
        for (const auto& c : rows[r]) {
            page.push_back(para(c.text, {c.x0, y, c.x0 + c.width, y + 10.0F}));
        }
    }
}

// Expects the pieces in the merged text in the order given. The order, not the paragraph breaks, is under
// test.
void expect_in_order(const std::string& name, std::string text, const std::vector<std::string>& order) {
    for (std::size_t at; (at = text.find(" | ")) != std::string::npos;) {
        text.replace(at, 3, " ");
    }
    std::size_t cursor = 0;
    for (const auto& piece : order) {
        const auto at = text.find(piece, cursor);
        EXPECT_NE(at, std::string::npos) << name << ": " << piece << "\n" << text;
        if (at != std::string::npos) {
            cursor = at + piece.size();
        }
    }
}

TEST(ColumnOrder, AListInTwoColumnsUnderAPageOfThreeIsReadLeftColumnFirst) {
    // Three columns of text, a line across them, then a list of names and publishers in two columns of its
    // own: its left column's longer lines and its right column cross the gutters of the three, so they
    // span; the left column is read whole, its first lines and the rest, before the right one beside it.
    std::vector<ParagraphRef> page;
    for (int c = 0; c < 3; ++c) {
        const float x0 = 72.0F + 168.0F * static_cast<float>(c);
        for (int k = 0; k < 20; ++k) {
            const float y = 100.0F + 12.0F * static_cast<float>(k);
            page.push_back(para("Column " + std::to_string(c) + " line " + std::to_string(k) + " of its text",
                                {x0, y, x0 + 140.0F, y + 10.0F}));
        }
    }
    page.push_back(para("Below there is a list of the publishers that you can use for the field publisher.",
                        {72.0F, 370.0F, 500.0F, 380.0F}));
    const char* left[] = {"AWi Artemis & Winkler", "CHB C. H. Beck", "COUP Cornell University Press",
                          "CUP Cambridge University Press", "GLF Gius. Laterza & Figli Spa"};
    const char* right[] = {"HUP Harvard University Press", "JHUP Johns Hopkins University Press",
                           "MIT MIT Press", "OUP Oxford University Press", "PUP Princeton University Press"};
    for (int k = 0; k < 5; ++k) {
        const float y = 400.0F + 12.0F * static_cast<float>(k);
        page.push_back(para(left[k], {72.0F, y, k < 2 ? 160.0F : 262.0F, y + 10.0F}));
        page.push_back(para(right[k], {330.0F, y, 500.0F, y + 10.0F}));
    }
    expect_in_order("list", merged_page(std::move(page)),
                    {"Column 2 line 19", "Below there is a list", "AWi Artemis", "CHB C. H. Beck",
                     "COUP Cornell", "GLF Gius.", "HUP Harvard", "PUP Princeton"});
}

// A listing's last line at the page's foot, right under the line before it: the next page's first line
// goes on after it, not joined onto the line before it, which the join would read ahead of it.
TEST(MergeStage, AJoinAcrossThePageBreakPassesNoLineOfTheText) {
    std::string text;
    for (const auto& p : merged_fixture("listing_page_break.json")) {
        text += paragraph_text(p) + " | ";
    }
    expect_in_order("listing", text,
                    {"3176 editortrcoin", "3177", "3178 editorstrcoin", "3179", "3180 editortrcofo"});
}

// The last paragraph of a page is joined with no paragraph of the next when its sentence ends short of
// the right edge (the next entry of a list of commands), nor past a listing's numbered lines at the head of
// the next page (a comment set in the text's font between them), nor past one at the foot of its own page
// (a line of code under the comment that the next page goes on from).
TEST(MergeStage, AParagraphIsNotJoinedAcrossThePageBreakWhereItEndsOrPastAListing) {
    // Each line with its box, as the parser gives it.
    const auto line = [](std::string t, Box box, std::int32_t page, std::string font, float size) {
        auto p = para(std::move(t), box, page, std::move(font), size);
        p.write()->lines.front().bbox = std::vector<float>{box[0], box[1], box[2], box[3]};
        return p;
    };
    const auto text = [&](std::string t, float x0, float x1, float y, std::int32_t page) {
        return line(std::move(t), {x0, y, x1, y + 10}, page, "CMR10", 9.96F);
    };
    const auto code = [&](std::string t, float x0, float x1, float y, std::int32_t page) {
        return line(std::move(t), {x0, y, x1, y + 9}, page, "CMTT9", 8.97F);
    };
    const std::vector<std::vector<ParagraphRef>> cases = {
        {text("\\PrintTranslatorsC Similar to \\PrintEditorsC but precedes the translators", 134, 477, 620,
              0),
         text("by Translated by.", 159, 243, 632, 0),
         text("\\sameauthors This is a function of one argument. If you use the default set", 134, 477, 126,
              1),
         text("of \\BibSpecs from the amsrefs, \\sameauthors is applied to the author", 159, 477, 138, 1)},
        {text("Lustigerweise implizierte antikfrg ja frg, wodurch die Fallunterscheidung etwas", 145, 498,
              640, 0),
         text("esoterisch wird:", 145, 230, 652, 0),
         code("153 \\ifboolexpr{bool{cbx:antik} or bool{cbx:frg}}{%", 145, 390, 128, 1),
         code("154 \\ifboolexpr{bool{cbx:antik} or bool{cbx:frgantik}}{%", 145, 432, 140, 1),
         text("\\bibhyperref liefert den Verweis (zum clicken) auf das Literaturverzeichnis. Bei", 145, 498,
              157, 1),
         text("der Option antikebd wird auch hier ggf. das shorthand-Feld ersetzt", 145, 498, 169, 1)},
        {line("期刊的卷使用粗体：", {165.7F, 680, 260.2F, 694.7F}, 0, "STSongti-SC-Light", 10.5F),
         line("466", {146.4F, 701.1F, 154.7F, 706}, 0, "Helvetica", 4.94F),
         line("#0 'bold.journal.volume :=", {168.7F, 697.7F, 290, 706.7F}, 0, "Menlo-Regular", 7.73F),
         line("19", {331.3F, 742.8F, 341.7F, 754.4F}, 0, "Palatino-Roman", 10.46F),
         line("无出版地或出版者时，著录“出版地不详”，“出版者不详”：", {165.7F, 124.6F, 487.4F, 139.3F}, 1,
              "STSongti-SC-Light", 10.5F)}};
    for (const auto& c : cases) {
        // The next page opens with its running head and its number, set larger (the pages of the listing
        // with comments have none).
        PipelineContext context;
        for (const auto& p : c) {
            if (p.read()->positions.page_nos.front() == 1 &&
                context.paragraphs.back().read()->positions.page_nos.front() == 0 && &c != &cases.back()) {
                context.paragraphs.push_back(
                    line("5. MISCELLANEOUS COMMANDS", {134, 100, 439, 108}, 1, "CMR8", 7.97F));
                context.paragraphs.push_back(text("8", 472, 477, 98, 1));
            }
            context.paragraphs.push_back(p);
        }
        ASSERT_TRUE(make_merge_paragraph_stage()->run(context));
        for (const auto& p : context.paragraphs) {
            EXPECT_EQ(p.read()->positions.page_nos.size(), 1u) << paragraph_text(p);
        }
    }
}

TEST(ColumnOrder, AHeadingSetAtAColumnsEdgeWithNothingBesideItEndsTheColumnsAboveIt) {
    // Tables of a book's cases, each in two columns under its heading, set larger at the left edge; the
    // last heading stands at the foot of the page, its table on the next.
    std::vector<ParagraphRef> page;
    page.push_back(para("Table of Legislation", {72, 60, 200, 76}, 0, "Times-Roman", 14.0F));
    column(page, "First left", 72, 90, 10);
    column(page, "First right", 312, 90, 10);
    page.push_back(para("Table of Cases", {72, 230, 170, 246}, 0, "Times-Roman", 14.0F));
    column(page, "Second left", 72, 260, 20);
    column(page, "Second right", 312, 260, 18);
    page.push_back(para("Table of Treaties", {72, 520, 190, 536}, 0, "Times-Roman", 14.0F));
    expect_in_order("tables of cases", merged_page(std::move(page)),
                    {"Table of Legislation", "First left line 9", "First right line 0", "First right line 9",
                     "Table of Cases", "Second left line 0", "Second left line 19", "Second right line 0",
                     "Second right line 17", "Table of Treaties"});
}

// Columns and tables proved against each other: each case's texts come in the order given.
TEST(ColumnOrder, ColumnsAndTablesComeInTheirReadingOrder) {
    struct Case {
        std::string name;
        std::vector<std::vector<Cell>> rows;
        std::vector<std::string> order;
    };
    std::vector<Case> cases;
    {
        // Two columns, each a list of short names and their long names: each column whole, row by row.
        Case c{"name pairs in two columns", {}, {}};
        for (int k = 0; k < 24; ++k) {
            const std::string n = std::to_string(k);
            c.rows.push_back({{"L" + n + "-short", 72, 40 + static_cast<float>(k % 5) * 6},
                              {"Left long name " + n, 150, 80 + static_cast<float>(k % 4) * 8},
                              {"R" + n + "-short", 312, 40 + static_cast<float>(k % 3) * 6},
                              {"Right long name " + n, 390, 80 + static_cast<float>(k % 4) * 8}});
        }
        c.order = {"L0-short Left long name 0", "L1-short Left long name 1", "L23-short Left long name 23",
                   "R0-short Right long name 0", "R23-short Right long name 23"};
        cases.push_back(std::move(c));
    }
    {
        // One column of labels and their values: row by row.
        Case c{"labels and values", {}, {}};
        for (int k = 0; k < 12; ++k) {
            const std::string n = std::to_string(k);
            c.rows.push_back({{"Label " + n + ":", 72, 50}, {"Value " + n, 300, 60}});
        }
        c.order = {"Label 0: Value 0", "Label 1: Value 1", "Label 11: Value 11"};
        cases.push_back(std::move(c));
    }
    {
        // An index in two columns of short entries: the left column whole before the right.
        Case c{"index", {}, {}};
        for (int k = 0; k < 30; ++k) {
            const std::string n = std::to_string(k);
            c.rows.push_back({{"alpha" + n + " 1" + n, 72, 60 + static_cast<float>(k % 6) * 18},
                              {"omega" + n + " 2" + n, 312, 60 + static_cast<float>(k % 5) * 20}});
        }
        c.order = {"alpha0 10", "alpha29 129", "omega0 20", "omega29 229"};
        cases.push_back(std::move(c));
    }
    {
        // An index whose columns differ in their entries' widths (long names on the left, short ones with
        // indented sub-entries on the right): each line ends in its pages, and each column is read whole.
        Case c{"index of unlike widths", {}, {}};
        for (int k = 0; k < 30; ++k) {
            const std::string n = std::to_string(k);
            c.rows.push_back(
                {{"setattribute" + n + " 16" + n, 72, 70 + static_cast<float>(k % 5) * 25},
                 {"os" + n + " 6" + n, k % 3 == 0 ? 312.0F : 322.0F, 30 + static_cast<float>(k % 4) * 30}});
        }
        c.order = {"setattribute0 160", "setattribute29 1629", "os0 60", "os29 629"};
        cases.push_back(std::move(c));
    }
    {
        // An index in three columns, its lines set full width with leaders, one entry of the middle one
        // set a little into the gutter: each column whole, that entry in its place.
        Case c{"index with an overlong entry", {}, {}};
        for (int k = 0; k < 30; ++k) {
            const std::string n = std::to_string(k);
            c.rows.push_back({{"alpha" + n + " . . 1" + n, 72, 110},
                              {"beta" + n + " . . 2" + n, 232, k == 12 ? 140.0F : 110.0F},
                              {"gamma" + n + " . . 3" + n, 392, 110}});
        }
        c.order = {"alpha0 . . 10", "alpha29 . . 129", "beta0 . . 20", "beta11 . . 211", "beta12 . . 212",
                   "beta13 . . 213", "beta29 . . 229", "gamma0 . . 30", "gamma29 . . 329"};
        cases.push_back(std::move(c));
    }
    {
        // One family of names set in two columns, each column running on down the page: each whole.
        Case c{"one family of names down two columns", {}, {}};
        const std::vector<std::string> atoms = {"ord", "op", "bin", "rel", "open", "close", "punct", "inner"};
        const auto name = [&](std::size_t a, std::size_t b) {
            return "\\Umath" + atoms[a] + atoms[b] + "spacing";
        };
        for (std::size_t k = 0; k < 32; ++k) {
            const std::string left = name(k / 8, k % 8);
            const std::string right = name(4 + k / 8, k % 8);
            c.rows.push_back({{left, 57, 6.0F * static_cast<float>(left.size())},
                              {right, 305, 6.0F * static_cast<float>(right.size())}});
        }
        c.order = {name(0, 0), name(0, 1), name(3, 7), name(4, 0), name(7, 7)};
        cases.push_back(std::move(c));
    }
    {
        // Names sorted row by row in three columns: read row by row.
        Case c{"names sorted across the rows", {}, {}};
        const std::vector<std::string> words = {
            "acro",        "acrolong", "acroshort",    "desc", "descplural", "first",
            "firstplural", "long",     "longpl",       "name", "plural",     "short",
            "shortpl",     "symbol",   "symbolplural", "text", "title",      "useri"};
        for (std::size_t k = 0; k < words.size(); k += 3) {
            std::vector<Cell> row;
            for (std::size_t j = 0; j < 3; ++j) {
                const std::string n = "\\glsentry" + words[k + j];
                row.push_back(
                    {n, 74.0F + 143.0F * static_cast<float>(j), 6.0F * static_cast<float>(n.size())});
            }
            c.rows.push_back(row);
        }
        c.order = {"\\glsentryacro", "\\glsentryacrolong", "\\glsentryacroshort", "\\glsentrydesc",
                   "\\glsentrytext", "\\glsentrytitle",    "\\glsentryuseri"};
        cases.push_back(std::move(c));
    }
    {
        // A sorting table's entries in alphabetical order, each beside the input it sorts, set down two
        // columns: each column whole, though its lines are short and ragged.
        Case c{"one sorted list down two columns", {}, {}};
        const std::vector<std::string> words = {
            "aa",  "ab",  "abt", "ac",  "ad",  "ae",  "af",  "ag",  "ah",  "ai",  "ak",  "al",  "am", "an",
            "ao",  "ap",  "ar",  "as",  "at",  "au",  "ba",  "bb",  "bc",  "be",  "bi",  "bl",  "bo", "br",
            "bu",  "by",  "ca",  "ce",  "ch",  "ci",  "cl",  "co",  "cr",  "cu",  "cy",  "da"};
        const auto entry = [&](std::size_t k) {
            return words[k] + " \\" + std::string(k % 4 + 1, 'x') + "{" + words[k] + "}";
        };
        for (std::size_t k = 0; k < 20; ++k) {
            const std::string left = entry(k);
            const std::string right = entry(20 + k);
            c.rows.push_back({{left, 108, 6.0F * static_cast<float>(left.size())},
                              {right, 230, 6.0F * static_cast<float>(right.size())}});
        }
        c.order = {entry(0), entry(1), entry(19), entry(20), entry(21), entry(39)};
        cases.push_back(std::move(c));
    }
    {
        // One long table of short cells: one band of rows, never two columns.
        Case c{"long table", {}, {}};
        for (int k = 0; k < 40; ++k) {
            const std::string n = std::to_string(k);
            c.rows.push_back({{"Kind lot " + n, 72, 55}, {n + "0 Shed row " + n, 300, 90}});
        }
        c.order = {"Kind lot 0 00 Shed row 0", "Kind lot 1 10 Shed row 1", "Kind lot 39 390 Shed row 39"};
        cases.push_back(std::move(c));
    }
    {
        // A figure of four sample pages, two in a row, each with its page number centred under it: the
        // pages of the upper row, then those of the lower one, not each column down the figure.
        Case c{"sample pages two in a row", {}, {}};
        const std::vector<std::string> names = {"one", "two", "three", "four"};
        for (int half = 0; half < 2; ++half) {
            for (int k = 0; k < 10; ++k) {
                const std::string n = std::to_string(k);
                c.rows.push_back(
                    {{"Page " + names[2 * half] + " line " + n + " of its sample text", 72, 220},
                     {"Page " + names[2 * half + 1] + " line " + n + " of its sample text", 312, 220}});
            }
            c.rows.push_back(
                {{std::to_string(2 * half + 1), 179, 6}, {std::to_string(2 * half + 2), 419, 6}});
            c.rows.push_back({});
        }
        c.order = {"Page one line 0",   "Page one line 9",   "Page two line 0",  "Page two line 9",
                   "Page three line 0", "Page three line 9", "Page four line 0", "Page four line 9"};
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        std::vector<ParagraphRef> page;
        rows_of_cells(page, 80, c.rows);
        expect_in_order(c.name, merged_page(std::move(page)), c.order);
    }
}

// A manual's page of one column whose commands stand in bold in the left margin, each beside the first
// line of the paragraph that tells of it: each comes before that line, not both at the page's head.
TEST(ColumnOrder, BoldHeadingsInTheMarginComeBeforeTheLineBesideThem) {
    auto paragraphs = read_paragraph_fixture(fixture("margin_headings.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("margin headings", merged_page(std::move(*paragraphs)),
                    {"and I shall try to point you", "\\autocap Version 0.8 of biblatex",
                     "(cf., e.g., creel:house", "provisions should at least save some typing.",
                     "\\bibstring This is a very powerful mechanism"});
}

// Tables of one column read row by row, each case from the boxes of a page that showed the fault: each
// case's texts come in the order given, each row whole.
TEST(TableRows, NamesBesideTheirMeaningsAreReadRowByRow) {
    // A manual's page, as the parser gives it: commands on the left, what each now stands for on the
    // right, one piece each, in groups parted by blank lines at the same heights on both sides. The two
    // sides are a table, not columns, however alike their widths.
    auto paragraphs = read_paragraph_fixture(fixture("names_and_meanings.json"));
    ASSERT_TRUE(paragraphs);
    const std::string text = merged_page(std::move(*paragraphs));
    for (const char* row : {"\\edef\\pdfcompresslevel {\\pdfvariable compresslevel}",
                            "\\edef\\pdfhorigin {\\pdfvariable horigin}",
                            "\\edef\\pdfuniqueresname {\\pdfvariable uniqueresname}"}) {
        EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
    }
    EXPECT_LT(text.find("pdfcompresslevel"), text.find("pdfhorigin")) << text;
}

TEST(TableRows, KeysBesideTheirValuesAreReadRowByRowThoughArrowsMarkTheirEntries) {
    // A listing of entries, each a key and its value beside it, an arrow in the margin beside each
    // entry's first line: an arrow is no cell of a row, so the keys and values still pair off line by
    // line and are the two sides of a table, not two columns.
    auto paragraphs = read_paragraph_fixture(fixture("keys_and_values.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("keys and values", merged_page(std::move(*paragraphs)),
                    {"@MVBook{camus:ss,", "author = {Альбер Камю},", "title = {Собрание сочинений},",
                     "volumes = 5,", "langid = {russian},", "@Book{camus:ss1,", "crossref = {camus:ss},",
                     "pagetotal = 398,", "@Book{camus:ss2,", "year = 1997,"});
}

TEST(TableRows, ATableOfThreeColumnsIsNoPageOfTwo) {
    // A table of source types, their index hooks and orders: the types pair off with the rest line by
    // line, and the rest's lines are each a row's two further cells, not a column of a table set in
    // columns; each row is read whole.
    auto paragraphs = read_paragraph_fixture(fixture("names_hooks_orders.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("types, hooks and orders", merged_page(std::move(*paragraphs)),
                    {"source type hook order", "UK cases gbcases alphabetical",
                     "EU cases eucases alphabetical eucasesnum by case number",
                     "Commentaries commentaries alphabetical by author", "Names namesindex alphabetical"});
}

// A page's pieces, each its text and its box, as the parser gives them.
struct Piece {
    std::string text;
    Box box;
};

std::vector<ParagraphRef> page_of(const std::vector<Piece>& pieces) {
    std::vector<ParagraphRef> page;
    for (const auto& p : pieces) {
        page.push_back(para(p.text, p.box));
    }
    return page;
}

TEST(TableRows, TheParagraphAfterTheOneBesideMarginNotesStaysWhole) {
    // Commands stacked in the margin beside a paragraph, the next paragraph's indented first line right
    // under it: the notes go with their paragraph, before it, and the next paragraph is not cut after
    // its first line.
    const std::vector<Piece> pieces = {
        {"yet one or two more runs.", {153.7F, 340.8F, 295.1F, 352.9F}},
        {"The definitions of the index discussed apply to all indexes in the doc-",
         {168.6F, 352.8F, 507.4F, 362.7F}},
        {"\\APACstdindex", {81.5F, 354.0F, 142.7F, 362.3F}},
        {"\\APACtocindex", {81.5F, 365.9F, 142.7F, 374.3F}},
        {"\\APACemindex", {86.2F, 377.9F, 142.7F, 386.2F}},
        {"\\APACltxemindex", {72.1F, 389.8F, 142.7F, 398.2F}},
        {"ument, so to, for example, the subject index as well as the author index.",
         {153.7F, 364.7F, 507.4F, 374.7F}},
        {"This may be undesirable, and therefore apacite provides the \\APACstdindex,",
         {153.7F, 376.6F, 507.4F, 386.6F}},
        {"\\APACtocindex, \\APACemindex, and \\APACltxemindex commands to switch index",
         {153.7F, 388.6F, 507.4F, 398.6F}},
        {"styles. These correspond to the package options stdindex, tocindex, emindex,",
         {153.7F, 400.6F, 507.4F, 410.5F}},
        {"with how standard indexing works.", {153.7F, 412.5F, 335.5F, 422.5F}},
        {"If you want a different index style, either for all indexes in your document or",
         {168.6F, 424.4F, 507.4F, 434.3F}},
        {"only for some indexes, you can define such a style using the \\renewenvironment",
         {153.7F, 436.3F, 507.4F, 446.3F}},
        {"command in the appropriate place.", {153.7F, 448.3F, 351.5F, 458.4F}}};
    const std::string text = merged_page(page_of(pieces));
    expect_in_order("notes", text, {"yet one or two more runs.", "\\APACstdindex", "\\APACltxemindex",
                                    "The definitions of the index", "with how standard indexing works."});
    EXPECT_NE(text.find("in your document or only for some indexes"), std::string::npos) << text;
}

TEST(TableRows, ALineUnderARowsFirstCellDrawnAfterItsNextCellOpensARow) {
    // Rows of a sorting test, each command with its comment beside it, and a line of its own under some
    // of them: the page draws that line after the row's comment, so it is a row of its own, not the first
    // cell going on under itself. A function's signature drawn so, its tag beside its first line, goes on
    // under itself all the same: its first line ends in a comma.
    const auto row = [](std::vector<Piece>& pieces, float y,
                        std::vector<std::pair<std::string, float>> cells) {
        for (const auto& [text, x0] : cells) {
            pieces.push_back({text, {x0, y, x0 + 5.2F * static_cast<float>(text.size()), y + 11.0F}});
        }
    };
    std::vector<Piece> sorting;
    row(sorting, 200.0F, {{"2 \\texttwooldstyle", 100.0F}, {"% 2.3", 222.0F}});
    row(sorting, 213.5F, {{"3 \\textthreeoldstyle", 100.0F}, {"% 2.3", 232.0F}});
    row(sorting, 227.0F, {{"3/4 [U+00BE]", 100.0F}});
    row(sorting, 240.5F, {{"3/4 \\textthreequarters", 100.0F}, {"% 2.3", 232.0F}});
    row(sorting, 254.0F, {{"4 \\textfouroldstyle", 100.0F}, {"% 2.3", 227.0F}});
    row(sorting, 267.5F, {{"5 \\textfiveoldstyle", 100.0F}, {"% 2.3", 227.0F}});
    row(sorting, 281.0F, {{"5/2 [U+2075]", 100.0F}});
    row(sorting, 294.5F, {{"6 \\textsixoldstyle", 100.0F}, {"% 2.3", 222.0F}});
    const std::string text = merged_page(page_of(sorting));
    for (const char* whole : {"3 \\textthreeoldstyle % 2.3", "5 \\textfiveoldstyle % 2.3"}) {
        EXPECT_NE(text.find(whole), std::string::npos) << whole << "\n" << text;
    }
    std::vector<Piece> signatures;
    row(signatures, 200.0F, {{"void md5_init (struct md5 ctx *ctx)", 90.0F}, {"[Function]", 474.0F}});
    row(signatures, 213.0F, {{"Initialize the MD5 state.", 119.0F}});
    row(signatures, 236.0F,
        {{"void md5_update (struct md5 ctx *ctx, size t length,", 90.0F}, {"[Function]", 474.0F}});
    row(signatures, 249.0F, {{"const uint8 t *data)", 140.0F}});
    row(signatures, 262.0F, {{"Hash some more data.", 119.0F}});
    row(signatures, 285.0F,
        {{"void md5_digest (struct md5 ctx *ctx, size t length,", 90.0F}, {"[Function]", 474.0F}});
    row(signatures, 298.0F, {{"uint8 t *digest)", 140.0F}});
    row(signatures, 311.0F, {{"Performs final processing and extracts the message digest.", 119.0F}});
    const std::string signed_text = merged_page(page_of(signatures));
    for (const char* whole : {"size t length, const uint8 t *data)", "size t length, uint8 t *digest)"}) {
        EXPECT_NE(signed_text.find(whole), std::string::npos) << whole << "\n" << signed_text;
    }
}

TEST(TableRows, CodeDrawnBesideWhatItTypesetsIsNoTable) {
    // A manual's two examples, as the parser gives them: the code, with marks of an unknown font amid it,
    // then what it typesets beside it, each drawn whole and each at its own pitch. The code is read down
    // and the typeset paragraph whole, not line by line across. Two lists compared side by side, drawn a
    // side at a time but at one pitch, are a table's rows.
    auto example = read_paragraph_fixture(fixture("code_beside_output.json"));
    ASSERT_TRUE(example);
    expect_in_order("code and what it typesets", merged_page(std::move(*example)),
                    {"\\notannouncektit", "\\ktit{Soziale Systeme}. Grundriÿ einer allgemeinen",
                     "Theorie, 1984: Frankfurt/M.}", "Unannonciert: Niklas Luhmann: So- ziale Systeme."});
    std::vector<Piece> compared;
    for (int side = 0; side < 2; ++side) {
        for (int k = 0; k < 6; ++k) {
            const std::string n = std::to_string(k + 1);
            const std::string text = side == 0
                                         ? "[" + n + "] PARSONS J D. Radio[M]. 200" + n + "."
                                         : "[" + n + "] PARSONS J D. Radio[M]. [S.l.]: Wiley, 200" + n + ".";
            const float x0 = side == 0 ? 113.0F : 322.0F;
            const float y = 95.0F + 17.5F * static_cast<float>(k);
            compared.push_back({text, {x0, y, x0 + 5.0F * static_cast<float>(text.size()), y + 12.5F}});
        }
    }
    expect_in_order("lists compared", merged_page(page_of(compared)),
                    {"[1] PARSONS J D. Radio[M]. 2001.", "[1] PARSONS J D. Radio[M]. [S.l.]: Wiley, 2001.",
                     "[2] PARSONS J D. Radio[M]. 2002."});
}

TEST(ColumnOrder, ShortListsOfNamesFilledDownTheirColumnsAreReadDown) {
    // Names of one family set in columns under a paragraph, two to four lines a column and the last column
    // shorter: one list filled down, read down each column, not a table read row by row.
    const float x[3] = {56.7F, 222.3F, 387.9F};
    const std::vector<std::vector<std::string>> tokens = {
        {"tex.errhelp", "tex.everycr", "tex.everydisplay", "tex.everyeof"},
        {"tex.everyhbox", "tex.everyjob", "tex.everymath", "tex.everypar"},
        {"tex.everyvbox", "tex.output"}};
    std::vector<Piece> pieces = {
        {"bad to make exceptions in view of a coming extension that will accept full-blown token strings.",
         {56.7F, 386.7F, 537.0F, 398.3F}}};
    for (std::size_t c = 0; c < tokens.size(); ++c) {
        for (std::size_t r = 0; r < tokens[c].size(); ++r) {
            const float y = 412.0F + 14.5F * static_cast<float>(r);
            pieces.push_back(
                {tokens[c][r], {x[c], y, x[c] + 6.0F * static_cast<float>(tokens[c][r].size()), y + 11.6F}});
        }
    }
    // A list of two columns, six names and five, under the next paragraph.
    pieces.push_back(
        {"All convert commands are read-only and return a Lua string.", {56.7F, 521.9F, 538.6F, 533.4F}});
    const std::vector<std::vector<std::string>> convert = {
        {"tex.eTeXVersion", "tex.eTeXrevision", "tex.formatname", "tex.jobname", "tex.luatexbanner",
         "tex.luatexrevision"},
        {"tex.fontname(number)", "tex.uniformdeviate(number)", "tex.number(number)",
         "tex.romannumeral(number)", "tex.fontidentifier(number)"}};
    for (std::size_t c = 0; c < convert.size(); ++c) {
        for (std::size_t r = 0; r < convert[c].size(); ++r) {
            const float y = 561.7F + 14.5F * static_cast<float>(r);
            const float x0 = c == 0 ? 56.7F : 305.1F;
            pieces.push_back(
                {convert[c][r], {x0, y, x0 + 6.0F * static_cast<float>(convert[c][r].size()), y + 11.6F}});
        }
    }
    const std::string text = merged_page(page_of(pieces));
    expect_in_order("token lists", text,
                    {"full-blown token strings.", "tex.errhelp", "tex.everyeof", "tex.everyhbox",
                     "tex.everypar", "tex.everyvbox", "tex.output"});
    expect_in_order(
        "convert commands", text,
        {"tex.eTeXVersion", "tex.luatexrevision", "tex.fontname(number)", "tex.fontidentifier(number)"});
}

TEST(ColumnOrder, ContentsInTwoColumnsAreReadColumnByColumn) {
    // A table of contents in two columns whose entries stand at pitches of their own, most with a leader
    // before the page number: entries side by side are no row of a table, and each column is read down.
    const std::vector<Piece> pieces = {
        {"Contents", {133.8F, 243.9F, 192.7F, 262.4F}},
        {"1 Introduction", {133.8F, 272.3F, 206.3F, 285.7F}},
        {"1", {295.5F, 272.3F, 300.6F, 285.7F}},
        {"1.1 Motivation . . . . . . . . . 1", {148.7F, 285.2F, 300.6F, 297.0F}},
        {"1.2 Requirements . . . . . . . 1", {148.7F, 297.1F, 300.6F, 308.9F}},
        {"1.3 License . . . . . . . . . . . 2", {148.7F, 309.1F, 300.6F, 320.9F}},
        {"1.4 Feedback . . . . . . . . . . 2", {148.7F, 321.0F, 300.6F, 332.8F}},
        {"2 Usage", {310.6F, 272.3F, 352.2F, 285.7F}},
        {"2", {472.4F, 272.3F, 477.5F, 285.7F}},
        {"3 Limitations", {310.6F, 296.3F, 378.0F, 309.6F}},
        {"2", {472.4F, 296.3F, 477.5F, 309.6F}},
        {"4 Revision History", {310.6F, 320.2F, 402.2F, 333.5F}},
        {"3", {472.4F, 320.2F, 477.5F, 333.5F}},
        {"1 Introduction", {133.8F, 348.5F, 238.1F, 367.0F}},
        {"The package biblatex-trad is a contribution to the great package biblatex.",
         {133.5F, 375.7F, 444.5F, 387.5F}}};
    expect_in_order("contents", merged_page(page_of(pieces)),
                    {"1.1 Motivation", "1.2 Requirements", "1.3 License", "1.4 Feedback", "2 Usage",
                     "3 Limitations", "4 Revision History", "The package biblatex-trad"});
}

TEST(TableRows, PairsOfSymbolsSideBySideAreReadRowByRow) {
    // A table of symbols in pairs, a relation beside its converse on every line under a heading, the
    // symbols at the lines' heads of widths of their own (some lines start a little further right): those
    // starts indent nothing, so the two sides are no page of two columns with head words and their lines.
    std::vector<Piece> pieces = {{"Negated relations", {82.0F, 125.1F, 180.3F, 142.3F}}};
    for (int r = 0; r < 24; ++r) {
        const float y = 138.6F + 12.0F * static_cast<float>(r);
        const float shift = r % 5 == 3 ? 2.8F : 0.0F;
        const std::string n = std::to_string(2300 + 2 * r);
        const float width = r == 0 ? 139.0F : 72.0F + 10.0F * static_cast<float>(r % 4);
        pieces.push_back(
            {"< " + n + " \\nless" + std::to_string(r), {75.6F + shift, y, 75.6F + width, y + 13.3F}});
        pieces.push_back(
            {"> " + n + " \\ngtr" + std::to_string(r), {254.9F + shift, y, 254.9F + width, y + 13.3F}});
    }
    expect_in_order("pairs", merged_page(page_of(pieces)),
                    {"\\nless0", "\\ngtr0", "\\nless1", "\\ngtr1", "\\nless23", "\\ngtr23"});
}

TEST(TableRows, NotesInTheMarginGoAfterTheParagraphAboveThem) {
    // A paragraph, then the next one with commands stacked in the margin beside it and one more under
    // them: the notes and their paragraph follow the paragraph above, though the margin's pieces come
    // first in the page's order.
    auto paragraphs = read_paragraph_fixture(fixture("notes_under_paragraph.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("notes", merged_page(std::move(*paragraphs)),
                    {"\\cite und \\footcite", "was einfach alles in Klammern setzt.", "\\cites",
                     "Wenn man mehrere Sachen", "Die verschiedenen Zitate"});
}

TEST(TableRows, NamesInTheMarginUnderAHeadingComeAfterIt) {
    // A listing with the names it defines set in the margin beside its lines, then a numbered heading and
    // more of the listing with its names: the cut of the page puts the lower names in one block with the
    // margin, before the heading; they come after it, each by its line.
    auto paragraphs = read_paragraph_fixture(fixture("names_under_heading.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("names", merged_page(std::move(*paragraphs)),
                    {"unpublishedmagisterthesis", "C.5.2 File english-archaeology.lbx", "inherit = {english}",
                     "genitiveandothers", "7244", "auction", "\u201cauction\u201d: https", "7247"});
}

TEST(ColumnOrder, AListingAboveATableOfNamesAndDashesIsNoColumn) {
    // A listing whose steps set their targets at one place, above a table whose right half is a long
    // column of field names, each with a dash beside it: the lines of the listing's column hold no cells,
    // and the page is no page of two columns; the listing is read line by line.
    auto paragraphs = read_paragraph_fixture(fixture("listing_over_table.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("listing", merged_page(std::move(*paragraphs)),
                    {"\\step[fieldsource=address, fieldtarget=", "location]", "\\step[fieldsource=school,",
                     "fieldtarget=", "institution]", "\\step[fieldsource=pdf, fieldtarget=file]",
                     "B Default Inheritance Setup"});
}

TEST(TableRows, NamesInTheMarginUnderAListingStandBeforeTheirParagraph) {
    // A listing's numbered lines, then names stacked in the margin beside a paragraph right under it:
    // the names are no cells of the listing's rows; they come before the paragraph, which is read whole.
    auto paragraphs = read_paragraph_fixture(fixture("names_under_listing.json"));
    ASSERT_TRUE(paragraphs);
    const std::string text = merged_page(std::move(*paragraphs));
    EXPECT_NE(text.find("\\citeleft \\citeright \\citemid \\citepunct | These variables"), std::string::npos)
        << text;
    EXPECT_NE(text.find("cite pack- age. \\citemid is used"), std::string::npos) << text;
}

TEST(TableRows, ANoteInTheMarginBesideAParagraphsFirstLineLeavesTheParagraphWhole) {
    // An option's name in the margin, level with the first line of the paragraph under its heading: the
    // cut of the page takes the name with the lines below it, but the paragraph is read whole, the name
    // right before it.
    auto paragraphs = read_paragraph_fixture(fixture("note_beside_first_line.json"));
    ASSERT_TRUE(paragraphs);
    const std::string text = merged_page(std::move(*paragraphs));
    EXPECT_NE(text.find("3.1.10 inreferencesasfullcite | inreferencesasfullcite | There is the possibility"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("a full citations. It is only required that"), std::string::npos) << text;
}

TEST(TableRows, AVersionNoteInTheRightMarginIsNoEndOfTheParagraphBesideIt) {
    // Options stacked in the left margin and a version note in the right one, both level with the first
    // line of a paragraph whose last line ends its sentence short of the right edge: the note is read
    // after the paragraph but is none of its text. A paragraph that runs on into the next column of a page
    // ends its line at the column's edge.
    const std::vector<Piece> pieces = {
        {"3.1.7 biblabel", {144.7F, 244.6F, 213.4F, 260.7F}},
        {"You can set the biblabel in bold, parens or brackets.", {144.7F, 269.6F, 376.3F, 285.8F}},
        {"biblabel=bold", {63.9F, 273.1F, 133.8F, 283.9F}},
        {"biblabel=parens", {53.1F, 285.1F, 133.8F, 295.8F}},
        {"biblabel=brackets", {42.3F, 297.0F, 133.8F, 307.8F}},
        {"v. 2.3.7", {508.4F, 267.0F, 536.4F, 281.6F}},
        {"This only applied to their", {379.7F, 269.6F, 498.4F, 285.8F}},
        {"appearence in the bibliography. The style in footnotes are not being touched by",
         {144.7F, 281.5F, 498.4F, 297.8F}},
        {"biblabel.", {144.7F, 293.5F, 201.0F, 309.7F}},
        {"3.1.8 eventdatelanguage", {144.7F, 326.6F, 260.5F, 342.6F}}};
    const std::string text = merged_page(page_of(pieces));
    EXPECT_NE(text.find("not being touched by biblabel. | v. 2.3.7 | 3.1.8"), std::string::npos) << text;
}

TEST(TableRows, NamesInTheMarginBesideAListingComeByTheirLines) {
    // Lines of a listing, a comment under them, then more lines with the names they define in the margin:
    // the names come after the lines above them, each group before the lines beside it.
    auto paragraphs = read_paragraph_fixture(fixture("names_beside_listing.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("names", merged_page(std::move(*paragraphs)),
                    {"2609 \\newrobustcmd", "The multicite versions", "\\textreviewcites", "2610",
                     "\\Textreviewcites", "2613"});
}

TEST(TableRows, AColumnOfContentsBesideAnotherIsNoMargin) {
    // Contents set in two columns of one width, their entries numbered as headings are: the left column
    // lies left of where most lines start, but it is as wide as the right one and no margin of notes, and
    // it is read whole before the right one.
    auto paragraphs = read_paragraph_fixture(fixture("contents_in_columns.json"));
    ASSERT_TRUE(paragraphs);
    expect_in_order("contents", merged_page(std::move(*paragraphs)),
                    {"3 Citation Commands", "4 Data Types", "4.3 Custom fields", "5 Entrytypes"});
}

TEST(TableRows, ACommandInTheMarginBesideEachParagraphsFirstLineLeavesTheParagraphWhole) {
    // One command in the margin beside the first line of each paragraph that tells of it, none stacked
    // under another: each command comes before its paragraph, which is read whole, not as a row of its
    // first line and the rest.
    const std::vector<Piece> pieces = {
        {"Text citations; splitting author and year; no parentheses", {153.7F, 125.6F, 436.7F, 135.6F}},
        {"The \\citeA command produces text citations: \"\\citeA{Jone01}\" results in",
         {153.7F, 144.0F, 507.4F, 154.0F}},
        {"\\citeA", {114.5F, 145.2F, 142.7F, 153.6F}},
        {"\"Jones (2001)\" and. \"\\citeA[p.~11]{Jone01}\" results in \"Jones (2001, p. 11)\".",
         {153.7F, 156.0F, 507.4F, 165.9F}},
        {"Prefixes are generally not useful for text citations (you can simply include the pre-",
         {153.7F, 167.9F, 507.4F, 177.9F}},
        {"fix in the text), but supported. Multiple citations are also supported. These are",
         {153.7F, 179.9F, 507.4F, 189.8F}},
        {"gives \"(Smith & Jones, 2003)\".", {153.7F, 191.8F, 289.0F, 201.8F}},
        {"If a proper citation has been given in a paragraph, the second reference to the",
         {168.6F, 200.1F, 507.4F, 213.7F}},
        {"\\citeauthor", {91.0F, 205.0F, 142.7F, 213.3F}},
        {"source may omit the year if no ambiguity can arise (APA manual, p. 174). The",
         {153.7F, 215.7F, 507.4F, 225.7F}},
        {"\\citeauthor command can be used for such purposes:", {153.7F, 227.7F, 393.0F, 237.6F}}};
    const std::string text = merged_page(page_of(pieces));
    expect_in_order("commands", text, {"\\citeA", "The \\citeA command", "\\citeauthor", "If a proper citation"});
    EXPECT_NE(text.find("results in \"Jones (2001)\" and."), std::string::npos) << text;
}

TEST(TableRows, ANoteSetSmallerWithinItsRowsHeightStaysWithItsRow) {
    // Commands, their output (its arrow makes the line taller) and a note set in a smaller CJK size,
    // inside the height of the row's line but level with neither its foot nor its middle: the notes are
    // the rows' last cells, not lines of their own read into the next row.
    const std::vector<Piece> pieces = {
        {"\u547d\u4ee4", {104.2F, 97.4F, 118.4F, 104.5F}},
        {"\u6807\u6ce8\u6807\u7b7e", {260.4F, 98.2F, 288.9F, 105.3F}},
        {"\u8bf4\u660e", {452.1F, 97.4F, 466.3F, 104.5F}},
        {"\\cite{Peebles2001-100-100}", {104.2F, 107.8F, 202.6F, 117.3F}},
        {"\u21d2(von Peebles, 2001)", {260.4F, 107.0F, 332.8F, 121.8F}},
        {"\u4e0d\u5e26\u9875\u7801", {453.2F, 108.9F, 481.7F, 116.0F}},
        {"\\parencite{Miroslav2004--}", {104.2F, 118.9F, 202.6F, 128.4F}},
        {"\u21d2(Miroslav et al., 2004)", {260.4F, 118.1F, 342.0F, 132.9F}},
        {"\u4e0d\u5e26\u9875\u7801", {453.2F, 120.0F, 481.7F, 127.1F}},
        {"\\cite[49]{Cai2006--}", {104.2F, 130.0F, 182.7F, 139.5F}},
        {"\u21d2(Cai, 2006c)49", {260.4F, 129.3F, 326.6F, 144.0F}},
        {"\u5e26\u9875\u7801", {453.2F, 131.1F, 474.6F, 138.3F}},
        {"\\parencite[49]{Miroslav2004--}", {104.2F, 141.1F, 217.7F, 150.6F}},
        {"\u21d2(Miroslav et al., 2004, p. 49)", {260.4F, 140.4F, 363.0F, 155.1F}},
        {"\u5e26\u9875\u7801\u4e0d\u4e0a\u6807", {453.2F, 142.2F, 496.0F, 149.4F}},
        {"\\pagescite{Peebles2001-100-100}", {104.2F, 152.3F, 221.5F, 161.8F}},
        {"\u21d2(von Peebles, 2001)100", {260.4F, 151.5F, 342.5F, 166.3F}},
        {"\u81ea\u52a8\u9875\u7801", {453.2F, 153.4F, 481.7F, 160.5F}},
        {"\\pagescite[150]{Peebles2001-100-100}", {104.2F, 163.4F, 240.4F, 172.9F}},
        {"\u21d2(von Peebles, 2001)150", {260.4F, 162.6F, 342.5F, 177.4F}},
        {"\u8bbe\u7f6e\u9875\u7801", {453.2F, 164.5F, 481.7F, 171.6F}}};
    const std::string text = merged_page(page_of(pieces));
    expect_in_order("rows", text,
                    {"\\cite{Peebles2001-100-100}", "\u4e0d\u5e26\u9875\u7801", "\\parencite{Miroslav2004--}",
                     "\u81ea\u52a8\u9875\u7801", "\\pagescite[150]", "\u8bbe\u7f6e\u9875\u7801"});
    // No note starts the next row's paragraph.
    EXPECT_EQ(text.find("\u4e0d\u5e26\u9875\u7801 \\parencite"), std::string::npos) << text;
    EXPECT_EQ(text.find("\u81ea\u52a8\u9875\u7801 \\pagescite"), std::string::npos) << text;
}

TEST(TableRows, EachRowStandsWholeInItsPlace) {
    struct Case {
        std::string name;
        std::vector<Piece> pieces;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        // A short name under the first cell of the row above, its type and explanation set as one piece:
        // the next row, not a wrapped line of that row.
        {"joined cells",
         {{"FIELD", {56.7F, 579.1F, 82.2F, 588.4F}},
          {"TYPE", {108.6F, 579.1F, 131.1F, 588.4F}},
          {"EXPLANATION", {157.9F, 579.1F, 221.3F, 588.4F}},
          {"next", {56.7F, 594.4F, 80.7F, 606.0F}},
          {"node", {108.6F, 594.4F, 133.3F, 606.0F}},
          {"the next node in a list, or nil", {157.9F, 594.4F, 300.8F, 606.0F}},
          {"id", {56.7F, 608.9F, 68.7F, 620.5F}},
          {"number the node's type (id) number", {108.6F, 608.9F, 300.9F, 620.5F}},
          {"subtype number the node subtype identifier", {56.7F, 623.4F, 296.8F, 635.0F}}},
         {"next node the next node in a list, or nil", "id number the node's type (id) number",
          "subtype number the node subtype identifier"}},
        // Rows of two pieces below a row of three: each its own row; the line under the last cell of the
        // row above is that cell's text wrapped.
        {"fewer pieces than the row above",
         {{"KEY", {56.7F, 88.1F, 74.1F, 97.3F}},
          {"TYPE", {234.6F, 88.1F, 257.1F, 97.3F}},
          {"explanation", {284.4F, 86.2F, 343.4F, 97.8F}},
          {"version", {56.7F, 204.8F, 98.7F, 216.4F}},
          {"string", {234.6F, 204.8F, 264.5F, 216.4F}},
          {"font version", {284.4F, 204.8F, 344.6F, 216.4F}},
          {"italicangle", {56.7F, 219.2F, 122.7F, 230.8F}},
          {"float", {234.6F, 219.2F, 257.2F, 230.8F}},
          {"slant angle", {284.4F, 219.2F, 340.0F, 230.8F}},
          {"units_per_em", {56.7F, 233.7F, 128.7F, 245.3F}},
          {"number 1000 for PostScript-based fonts, usually 2048 for", {234.6F, 233.7F, 538.6F, 245.3F}},
          {"TrueType", {284.4F, 248.2F, 332.6F, 259.8F}},
          {"ascent", {56.7F, 262.7F, 92.7F, 274.3F}},
          {"number height of ascender in units_per_em", {234.6F, 262.7F, 466.6F, 274.3F}},
          {"upos", {56.7F, 291.6F, 80.7F, 303.2F}},
          {"float", {234.6F, 291.6F, 257.2F, 303.2F}},
          {"weight_width_slope_only", {56.7F, 523.3F, 194.7F, 534.9F}},
          {"number", {234.6F, 523.3F, 273.9F, 534.9F}}},
         {"version string font version", "italicangle float slant angle",
          "units_per_em number 1000 for PostScript-based fonts, usually 2048 for TrueType",
          "ascent number height of ascender in units_per_em", "upos float"}},
        // A listing's lines of a name and its value, the long ones wrapped to the left edge in the middle of
        // the value's word: the wrapped end goes after the value, not after the name.
        {"a value's word wrapped to the left edge",
         {{"hb.Buffer.HB_BUFFER_CLUSTER_LEVEL_CHARACTERS", {56.7F, 390.3F, 320.6F, 401.9F}},
          {"= hb.Buffer.CLUSTER_LEVEL_CHAR-", {380.5F, 390.3F, 566.5F, 401.9F}},
          {"ACTERS", {56.7F, 404.8F, 92.7F, 416.4F}},
          {"hb.Buffer.HB_BUFFER_CLUSTER_LEVEL_DEFAULT", {56.7F, 419.2F, 302.6F, 430.8F}},
          {"= hb.Buffer.CLUSTER_LEVEL_DE-", {380.5F, 419.2F, 554.5F, 430.8F}},
          {"FAULT", {56.7F, 433.7F, 86.7F, 445.3F}}},
         {"hb.Buffer.HB_BUFFER_CLUSTER_LEVEL_CHARACTERS = hb.Buffer.CLUSTER_LEVEL_CHAR- ACTERS",
          "hb.Buffer.HB_BUFFER_CLUSTER_LEVEL_DEFAULT = hb.Buffer.CLUSTER_LEVEL_DE- FAULT"}},
        // Names and values beside a row whose first two cells the page set as one piece: the lines under
        // its short cells, as close as its own lines, are rows of their own.
        {"cells that do not fill their column",
         {{"urlendtimezone", {316.1F, 383.9F, 391.4F, 394.1F}},
          {"floating", {426.6F, 383.9F, 469.7F, 394.1F}},
          {"origdate 2002-21/2002-23", {113.3F, 394.9F, 249.3F, 405.1F}},
          {"origday", {316.0F, 394.9F, 353.7F, 405.1F}},
          {"undefined", {426.6F, 394.9F, 475.0F, 405.1F}},
          {"origmonth", {316.1F, 405.9F, 364.5F, 416.0F}},
          {"01", {426.6F, 405.9F, 437.4F, 416.0F}},
          {"origyear", {316.1F, 416.8F, 359.1F, 427.0F}},
          {"2002", {426.6F, 416.8F, 448.2F, 427.0F}},
          {"origyeardivision", {316.1F, 427.8F, 402.1F, 437.9F}},
          {"spring", {426.6F, 427.8F, 458.9F, 437.9F}}},
         {"urlendtimezone floating", "origdate 2002-21/2002-23 origday undefined", "origmonth 01",
          "origyear 2002", "origyeardivision spring"}},
        // A line whose box the page drew over three lines stands in the row of its middle.
        {"a box over three lines",
         {{"Umathradicaldegreeraise", {56.7F, 468.4F, 200.6F, 480.0F}},
          {"this is the percentage of the total height and depth of the radical",
           {216.6F, 468.4F, 538.6F, 480.0F}},
          {"sign that the degree is raised by; it is expressed in percents, so",
           {216.6F, 482.9F, 538.6F, 494.5F}},
          {"60% is expressed as the integer 60", {216.6F, 482.6F, 393.7F, 525.1F}},
          {"Umathstackvgap", {56.7F, 511.8F, 146.7F, 523.4F}},
          {"vertical clearance between the two elements in a stack", {216.6F, 511.8F, 528.4F, 523.4F}},
          {"Umathstacknumup", {56.7F, 526.3F, 152.7F, 537.9F}},
          {"numerator shift upward in a stack", {216.6F, 526.3F, 413.2F, 537.9F}}},
         {"raised by; it is expressed in percents, so 60% is expressed as the integer 60",
          "Umathstackvgap vertical clearance between the two elements in a stack",
          "Umathstacknumup numerator shift upward in a stack"}},
        // A page number beside a row of a table that runs on past it: the shorter rows below are rows.
        {"a page number amid the rows",
         {{"en-us", {119.3F, 736.5F, 143.8F, 751.6F}},
          {"american", {179.9F, 736.5F, 220.9F, 751.6F}},
          {"eo", {119.3F, 763.6F, 129.8F, 778.7F}},
          {"esperanto", {179.9F, 763.6F, 223.5F, 778.7F}},
          {"eo-001", {119.3F, 777.2F, 148.7F, 792.2F}},
          {"esperanto", {179.9F, 777.2F, 223.5F, 792.2F}},
          {"362", {290.0F, 780.7F, 305.2F, 795.8F}},
          {"es", {119.3F, 790.7F, 128.4F, 805.8F}},
          {"spanish", {179.9F, 790.7F, 213.7F, 805.8F}},
          {"et", {119.3F, 817.8F, 127.6F, 832.9F}},
          {"estonian", {179.9F, 817.8F, 217.7F, 832.9F}},
          {"eu", {119.3F, 844.9F, 130.0F, 860.0F}},
          {"basque", {179.9F, 844.9F, 210.6F, 860.0F}}},
         {"eo esperanto", "es spanish", "et estonian", "eu basque"}},
        // A numbered listing whose last line the parser set as one piece with its number: a line number
        // never runs on, so that line is the next row, after the line above it.
        {"a listing's last line",
         {{"5847", {153.7F, 173.1F, 169.3F, 182.6F}},
          {"mincitenames=1,", {189.9F, 171.5F, 260.5F, 183.4F}},
          {"5848", {153.7F, 184.1F, 169.3F, 193.6F}},
          {"sorting=lnyvc,", {189.9F, 182.4F, 255.8F, 194.4F}},
          {"5849 }", {153.7F, 193.4F, 175.8F, 205.4F}}},
         {"5847 mincitenames=1,", "5848 sorting=lnyvc,", "5849 }"}},
        // Entry types stacked in the margin, set flush right against the paragraph they name: read before
        // the paragraph, which stays whole; a row of each with the line beside it would cut the paragraph
        // into lines.
        {"names stacked in the margin",
         {{"binstein:chopin.)", {118.3F, 543.3F, 187.6F, 557.9F}},
          {"The 17th edition of the Manual has deployed, in at least two contexts, a notable syntactic",
           {118.3F, 567.2F, 476.9F, 581.8F}},
          {"mvbook", {70.7F, 567.2F, 105.5F, 581.8F}},
          {"mvcollection", {49.2F, 579.2F, 105.5F, 593.8F}},
          {"mvproceedings", {39.1F, 591.1F, 105.5F, 605.7F}},
          {"mvreference", {50.5F, 603.1F, 105.5F, 617.7F}},
          {"change in the presentation of works that form part of other, larger works. Generally, the",
           {118.3F, 579.2F, 477.0F, 593.8F}},
          {"order of presentation, in biblatex terms, has always been title - booktitle - maintitle, in",
           {118.3F, 591.1F, 477.0F, 605.7F}},
          {"increasing order of generality. In the vast majority of cases this order still holds, but in",
           {118.3F, 603.1F, 477.0F, 617.7F}},
          {"TV episodes, for one example, the recommendation now is to present the name of the",
           {118.3F, 615.1F, 477.0F, 629.6F}},
          {"series (booktitle) before the name of the episode (title).", {118.3F, 627.0F, 400.0F, 641.6F}}},
         {"binstein:chopin.)", "mvbook", "mvreference", "a notable syntactic change in the presentation",
          "Generally, the order of presentation", "maintitle, in increasing order", "name of the series"}},
        // Fields with their types and descriptions; a mark set taller draws one line's box over the next,
        // so the two read as one line: they are still the description's lines, and the table runs on to
        // the next field.
        {"a description's line drawn taller",
         {{"field (literal)", {178.6F, 365.2F, 237.5F, 378.8F}},
          {"maintitlenote", {81.5F, 366.8F, 142.7F, 378.7F}},
          {"Similar to titlenote but intended for the maintitle.", {178.6F, 377.2F, 424.9F, 391.0F}},
          {"list (literal)", {178.6F, 397.1F, 230.7F, 410.7F}},
          {"multieventdate", {76.8F, 398.6F, 142.7F, 410.6F}},
          {"A list of eventdates in order to use it in conjunction with the multivenue",
           {178.3F, 409.1F, 507.4F, 422.8F}},
          {"year or a range of years is good enough, we need no special date calcula-",
           {178.6F, 421.0F, 508.9F, 434.8F}},
          {"tions here. If option usemultieventdate is <true>, multieventdate must",
           {178.6F, 432.9F, 507.4F, 453.1F}},
          {"have the same number of items like multivenue otherwise an error is",
           {178.6F, 444.9F, 507.4F, 458.7F}},
          {"issued.", {178.6F, 456.8F, 211.0F, 470.4F}},
          {"list (literal)", {178.6F, 476.8F, 230.7F, 490.3F}},
          {"multivenue", {95.7F, 478.3F, 142.7F, 490.3F}},
          {"biblatex' venue field is not a list like location, so it is not possible to",
           {178.6F, 488.7F, 507.4F, 502.5F}},
          {"additional venues.", {178.6F, 500.6F, 266.0F, 514.1F}}},
         {"maintitlenote field (literal)", "intended for the maintitle.", "multieventdate list (literal)",
          "A list of eventdates", "tions here. If option", "issued.", "multivenue list (literal)",
          "biblatex' venue field", "additional venues."}},
        // A bibliography set as a table of one row: the name cell and the data cell each run on over
        // lines of their own, and the line under the row fills both cells. Each cell is read whole, the
        // names first; options beside their defaults, line under line, stay rows.
        {"cells that run on side by side",
         {{"Sigfridsson, Emma and", {114.8F, 112.3F, 216.9F, 125.2F}},
          {"Ulf Ryde", {114.8F, 125.9F, 153.3F, 138.8F}},
          {"Comparison of methods for deriving atomic charges from", {230.5F, 112.3F, 476.3F, 125.8F}},
          {"the electrostatic potential and moments (1998). In: Journal", {230.5F, 125.9F, 480.4F, 139.4F}},
          {"of Computational Chemistry 19.4, pp. 377-395.", {230.5F, 139.4F, 456.3F, 152.9F}},
          {"cited=true, false", {113.0F, 528.0F, 190.0F, 543.0F}},
          {"default: false", {420.0F, 528.0F, 482.0F, 543.0F}},
          {"nocited=true, false", {113.0F, 546.0F, 198.0F, 561.0F}},
          {"default: false", {420.0F, 546.0F, 482.0F, 561.0F}}},
         {"Sigfridsson, Emma and Ulf Ryde", "Comparison of methods for deriving atomic charges from",
          "the electrostatic potential", "of Computational Chemistry", "cited=true, false default: false",
          "nocited=true, false default: false"}},
        // Short names beside their long ones, a short name too long for its place set alone and its long
        // name on the next line: a single word wraps to no line of its own, so the short name opens a row
        // of its own and its long name follows it, not the name above.
        {"a key whose value drops a line",
         {{"BPeintRom-short", {342.8F, 201.8F, 405.5F, 214.6F}},
          {"BPeintRom", {427.9F, 201.8F, 467.0F, 214.8F}},
          {"BPI-short", {342.8F, 211.3F, 377.6F, 224.1F}},
          {"BPI", {427.9F, 211.3F, 440.2F, 224.3F}},
          {"BPrehistAlp-short", {342.8F, 220.7F, 409.0F, 233.6F}},
          {"BPI", {427.9F, 220.7F, 440.2F, 233.7F}},
          {"BProAvent-short", {342.8F, 230.2F, 403.4F, 243.0F}},
          {"BProAvent", {427.9F, 230.2F, 465.8F, 243.2F}},
          {"BProvidence-short", {342.8F, 239.7F, 410.2F, 252.5F}},
          {"BProvidence", {427.9F, 239.7F, 472.3F, 252.7F}},
          {"BracAug-short", {342.8F, 249.1F, 395.5F, 262.0F}},
          {"BracAug", {427.9F, 249.1F, 458.4F, 262.1F}},
          {"BracaraAugusta-short BracaraAugusta", {342.8F, 258.6F, 484.0F, 271.6F}},
          {"BremABl-short", {342.8F, 268.1F, 397.9F, 280.9F}},
          {"BremABl", {427.9F, 268.1F, 460.1F, 281.1F}},
          {"BRest-short", {342.8F, 277.5F, 385.4F, 290.4F}},
          {"BRest", {427.9F, 277.5F, 447.6F, 290.5F}},
          {"Brigantium-short", {342.8F, 287.0F, 406.1F, 299.8F}},
          {"Brigantium", {427.9F, 287.0F, 467.8F, 300.0F}},
          {"BrMusYearbook-short", {342.8F, 296.5F, 423.2F, 309.3F}},
          {"BrMusYearbook", {427.9F, 305.9F, 484.7F, 318.9F}},
          {"BSA-short", {342.8F, 315.4F, 380.4F, 328.2F}},
          {"BSA", {427.9F, 315.4F, 442.8F, 328.4F}},
          {"BSAA-short", {342.8F, 324.9F, 386.6F, 337.7F}},
          {"BSAA", {427.9F, 324.9F, 449.0F, 337.9F}},
          {"BSFE-short", {342.8F, 334.3F, 383.8F, 347.2F}},
          {"BSFE", {427.9F, 334.3F, 446.2F, 347.3F}},
          {"BSiena-short", {342.8F, 343.8F, 390.0F, 356.6F}},
          {"BSiena", {427.9F, 343.8F, 451.6F, 356.8F}},
          {"BSOAS-short", {342.8F, 353.2F, 391.8F, 366.1F}},
          {"BSOAS", {427.9F, 353.2F, 453.0F, 366.2F}},
          {"BSocAChamp-short", {342.8F, 362.7F, 414.6F, 375.5F}},
          {"BSocAChamp", {427.9F, 362.7F, 476.4F, 375.7F}},
          {"BSocBiblReinach-short", {342.8F, 372.2F, 427.5F, 385.0F}},
          {"BSocBiblReinach", {427.9F, 381.6F, 486.8F, 394.6F}},
          {"BSocNumRom-short BSocNumRom", {342.8F, 391.1F, 479.5F, 404.1F}},
          {"BSR-short", {342.8F, 400.6F, 380.1F, 413.4F}},
          {"BSR", {427.9F, 400.6F, 442.2F, 413.6F}},
          {"BStLat-short", {342.8F, 410.0F, 388.5F, 422.9F}},
          {"BStLat", {427.9F, 410.0F, 450.8F, 423.0F}},
          {"BStorArt-short", {342.8F, 419.5F, 396.7F, 432.3F}},
          {"BStorArt", {427.9F, 419.5F, 458.7F, 432.5F}}},
         {"BRest-short BRest", "Brigantium-short Brigantium", "BrMusYearbook-short BrMusYearbook",
          "BSA-short BSA"}},
        // Three lines of code beside two lines of a note set larger, each of the note's boxes reaching over
        // a line of code but level with none: no rows; the code is read whole, then the note.
        {"a note's two lines beside code",
         {{"\\special{color push rgb 0 .625 0}", {100.0F, 100.0F, 250.0F, 109.0F}},
          {"\\special{color push rgb 0 0 .625}", {100.0F, 111.0F, 250.0F, 120.0F}},
          {"\\special{color pop}", {100.0F, 122.0F, 200.0F, 131.0F}},
          {"Only DVIPDFM produces", {300.0F, 95.0F, 500.0F, 112.0F}},
          {"a different result.", {300.0F, 114.0F, 450.0F, 131.0F}}},
         {"\\special{color push rgb 0 .625 0} \\special{color push rgb 0 0 .625} \\special{color pop}",
          "Only DVIPDFM produces a different result."}},
        // Code set small beside two forms of its typeset output set larger, each output centred on a line
        // of code or on a baseline with one but at a pitch of its own: the code is read whole, then the
        // outputs.
        {"code beside its output",
         {{"Test \\parencites%", {100.5F, 421.1F, 173.5F, 429.6F}},
          {"[93, 96]{hankinson1988mmm}%", {109.0F, 432.0F, 224.0F, 440.6F}},
          {"[72]{hankinson1989gba}", {109.0F, 443.0F, 201.5F, 451.5F}},
          {"=> Test [76: 93, 96; 75: 72]", {282.0F, 417.8F, 395.9F, 432.8F}},
          {"=> Test [76: 93, 96]", {282.4F, 438.1F, 395.9F, 453.2F}}},
         {"Test \\parencites% [93, 96]{hankinson1988mmm}% [72]{hankinson1989gba}",
          "=> Test [76: 93, 96; 75: 72] => Test [76: 93, 96]"}},
        // A slide's code beside a note set larger: the two run at pitches of their own, so their lines
        // are no rows; each block is read whole.
        {"code beside a note",
         {{"\\vbox to 100bp", {45.0F, 126.1F, 193.9F, 145.3F}},
          {"{\\vss", {66.3F, 152.4F, 119.5F, 171.6F}},
          {"\\special{pdf:image", {76.9F, 178.7F, 268.4F, 197.9F}},
          {"bbox 50 50 250 250 (hacker.jpg)}}", {172.6F, 205.0F, 523.6F, 224.2F}},
          {"\\vbox to 100bp", {45.0F, 231.6F, 193.9F, 250.8F}},
          {"{\\vss", {66.3F, 257.9F, 119.5F, 277.1F}},
          {"\\special{pdf:image width 100bp", {76.9F, 284.2F, 396.1F, 303.4F}},
          {"(hacker.jpg)}}", {172.6F, 310.5F, 321.5F, 329.7F}},
          {"NOTE", {712.4F, 120.9F, 775.6F, 149.4F}},
          {"No meaning of bbox in", {709.0F, 155.4F, 955.8F, 183.9F}},
          {"bitmap images.", {709.0F, 184.4F, 866.4F, 212.9F}},
          {"pdf:image is adequate", {709.0F, 223.4F, 963.7F, 251.9F}},
          {"for bitmap images, JPEG,", {709.0F, 252.4F, 971.8F, 280.9F}},
          {"PNG, and BMP.", {709.0F, 281.4F, 871.3F, 309.9F}}},
         {"\\vbox to 100bp", "\\special{pdf:image width 100bp", "(hacker.jpg)}}", "No meaning of bbox in",
          "bitmap images.", "pdf:image is adequate for bitmap images, JPEG,", "PNG, and BMP."}},
        // Code beside what it typesets, the output set larger: two lines of each stand beside each other,
        // but none level with the other, so they are no rows; the code is read whole, then its output.
        {"code beside its output",
         {{"Stil tun: \\baref weiß ebenfalls eigenständig, ob \\balabel in einer Fußnote",
           {102.9F, 129.5F, 491.3F, 143.7F}},
          {"steht. Die Schlüsselworte dieser Querverweise werden nicht ausgedruckt:21",
           {102.9F, 143.9F, 481.4F, 158.2F}},
          {"Müller \\balabel{Müller} im", {123.8F, 172.4F, 259.6F, 182.8F}},
          {"Text.\\footnote{", {123.8F, 184.3F, 202.2F, 194.8F}},
          {"Maier in", {202.3F, 184.3F, 244.0F, 194.8F}},
          {"Fußnote.\\balabel{Maier}}", {129.1F, 196.3F, 254.4F, 206.7F}},
          {"... Müller ist nochmal erwähnt", {123.8F, 209.3F, 280.5F, 219.7F}},
          {"\\baref{Müller} und Maier", {123.8F, 221.3F, 249.2F, 231.7F}},
          {"ebenfalls \\baref[vgl.]{Maier}.", {123.8F, 233.2F, 280.5F, 243.7F}},
          {"Müller im Text.22 ... Müller ist noch-", {298.7F, 171.0F, 473.4F, 187.9F}},
          {"mal erwähnt (siehe S. 7) und Maier", {298.7F, 188.5F, 473.4F, 201.5F}},
          {"ebenfalls (vgl. S. 7, Anm. 22).", {298.7F, 202.0F, 437.2F, 215.0F}},
          {"22 Maier in Fußnote.", {308.2F, 223.8F, 395.4F, 238.5F}}},
         {"Müller \\balabel{Müller} im Text.\\footnote{ Maier in", "... Müller ist nochmal erwähnt",
          "ebenfalls \\baref[vgl.]{Maier}.", "Müller im Text.22", "mal erwähnt (siehe S. 7)",
          "(vgl. S. 7, Anm. 22)."}},
        // Two names, each beside a value whose brackets make its box taller than the name's on both
        // sides: two rows, each name before its value and its description.
        {"two rows of a name beside a taller value",
         {{"Verbose styles have a \\shortformcite command that prints shortforms",
           {178.3F, 588.1F, 507.4F, 601.9F}},
          {"in footnotes. See section 2.6.1 for details.", {178.6F, 600.1F, 370.6F, 613.6F}},
          {"=<bool>", {178.6F, 620.0F, 212.1F, 640.2F}},
          {"shortjournal", {86.2F, 621.5F, 142.7F, 633.5F}},
          {"If <true>, the shortjournal field is copied into the journaltitle field.",
           {178.6F, 632.0F, 499.9F, 652.2F}},
          {"=<bool>", {178.6F, 651.9F, 212.1F, 672.1F}},
          {"shortseries", {91.0F, 653.4F, 142.7F, 665.4F}},
          {"If <true>, the shortseries field is copied into the series field.",
           {178.6F, 663.8F, 463.3F, 684.1F}}},
         {"for details.", "shortjournal =<bool>", "copied into the journaltitle field.",
          "shortseries =<bool>", "copied into the series field."}},
        // A listing's next command named in the margin below the listing's last line, outside the
        // listing's width: read after the listing, before the command's own line.
        {"a note in the margin under a listing",
         {{"5221", {153.7F, 497.8F, 169.3F, 507.3F}},
          {"usepublisher=false,", {189.9F, 496.1F, 279.4F, 508.1F}},
          {"5222", {153.7F, 508.7F, 169.3F, 518.2F}},
          {"useunpublishedthesis=true,", {189.9F, 507.1F, 312.3F, 519.0F}},
          {"5223", {153.7F, 519.7F, 169.3F, 529.2F}},
          {"usesourceeditor=true,", {189.9F, 518.0F, 288.8F, 530.0F}},
          {"5224", {153.7F, 530.7F, 169.3F, 540.1F}},
          {"volumeafterseries=false,", {189.9F, 529.0F, 302.9F, 541.0F}},
          {"5225 }", {153.7F, 540.0F, 175.8F, 551.9F}},
          {"\\bibhang", {106.3F, 560.7F, 144.0F, 572.6F}},
          {"5226 \\setlength{\\bibhang}{0em}", {153.7F, 574.5F, 288.8F, 586.5F}},
          {"Name formatting of bookauthor.", {153.7F, 595.3F, 383.2F, 607.2F}},
          {"5227 \\DeclareNameAlias{bookauthor}{given-family}", {153.7F, 607.2F, 373.5F, 621.1F}}},
         {"5224 volumeafterseries=false,", "5225 }", "\\bibhang", "5226 \\setlength"}},
    };
    for (const auto& c : cases) {
        expect_in_order(c.name, merged_page(page_of(c.pieces)), c.order);
    }
}

TEST(BlockSplice, CaptionsHeadingsAndTableRowsStandApart) {
    const auto line = [](std::string text, float y, float x0 = 72, float x1 = 540) {
        return para(std::move(text), {x0, y, x1, y + 10});
    };
    // Without these rules each second line would run on from the first.
    EXPECT_EQ(texts_of(splice_blocks({line("The counts differ from the orders by more than", 100),
                                      line("Table 1: Sacks counted in each depot", 112)},
                                     false)),
              (std::vector<std::string>{"The counts differ from the orders by more than",
                                        "Table 1: Sacks counted in each depot"}));
    EXPECT_EQ(splice_blocks({line("and so the counts of the north depot were kept", 100),
                             line("2.1 Built-in named objects", 112, 72, 200),
                             line("three objects are known to every program and", 124)},
                            false)
                  .size(),
              3u);
    EXPECT_EQ(texts_of(splice_blocks(
                  {line("We counted the sacks of every depot and", 100), line("North", 112, 72, 110),
                   line("412", 112, 200, 220), line("398", 112, 300, 320)},
                  false)),
              (std::vector<std::string>{"We counted the sacks of every depot and", "North 412 398"}));
}

}  // namespace
}  // namespace quenda::stages::merge
