/*
 * Pins down how JSON text becomes a PDF paragraph. Each test feeds literal JSON through the read
 * helper, which parses it and hands the value to read_pdf_paragraph. The cases cover absent,
 * unknown and repeated keys, number ranges, both forms of a table, and inputs that must fail as a
 * whole.
 */
#include <limits>

#include <gtest/gtest.h>

#include "hollin_sys/models.hpp"

namespace hollin_sys {
namespace {

// Cases have to be well-formed JSON, so that a failed read comes from mapping the fields and not
// from the parser.
tl::expected<PdfParagraph, common::json::Error> read(std::string_view text) {
    auto value = common::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return read_pdf_paragraph(*value);
}

TEST(PdfParagraphRead, OnlyTheTypeKeyLeavesEveryFieldAbsent) {
    const auto p = read(R"({"type":"paragraph"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, PdfParagraph{});
}

TEST(PdfParagraphRead, FieldsAndTheirKinds) {
    // Keys match exactly: "text2" and the lowercase "fontsize" are unknown and skipped, whatever
    // kind of value they hold.
    const auto p =
        read(R"({"type":"paragraph","text":"a","text2":[1],"fontsize":"x","fontSize":12,"fontName":"F",
        "bold":false,"pageNo":3,"x0":1e39,"y0":-1e39,"x1":0.5,"y1":2,"pageWidth":612,"pageHeight":792,
        "rotation":90,"pageRotation":0,"alignment":"center","index":-4,"hasPageBreak":true,"autoNumbering":false,
        "tableInfo":null})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, "a");
    EXPECT_EQ(p->font_size, 12.0f);
    EXPECT_EQ(p->bold, false);
    EXPECT_EQ(p->page_no, 3);
    // 1e39 lies beyond the float range of about 3.4e38 and becomes infinity rather than an error.
    EXPECT_EQ(p->x0, std::numeric_limits<float>::infinity());
    EXPECT_EQ(p->y0, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(p->index, -4);
    EXPECT_FALSE(p->table_info);
}

TEST(PdfParagraphRead, TablesInBothForms) {
    const auto object = read(R"({"tableInfo":{}})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->table_info, TableInfo{});
    const auto array = read(R"({"tableInfo":[[],"t",1,"n"]})");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->table_info, (TableInfo{std::vector<std::vector<CellMeta>>{}, "t", 1, "n"}));
    const auto cells =
        read(R"({"tableInfo":{"cells":[[],[[null,null,null,null,null,null,null,null,null,null,null,
        null,null,null,null,null,null,null],{"x0":1e39,"rowInx":2,"extra":{}}]]}})");
    ASSERT_TRUE(cells);
    const auto& grid = *cells->table_info->cells;
    ASSERT_EQ(grid.size(), 2u);
    EXPECT_TRUE(grid[0].empty());
    // Eighteen nulls, one for each field of a cell, equal a cell with nothing set.
    EXPECT_EQ(grid[1][0], CellMeta{});
    // Cell coordinates keep 1e39 as a finite number, unlike the paragraph's own.
    EXPECT_EQ(grid[1][1].x0, 1e39);
    EXPECT_EQ(grid[1][1].row_inx, 2);
}

class UnreadableParagraph : public ::testing::TestWithParam<const char*> {};

TEST_P(UnreadableParagraph, FailsTheWholeRecord) {
    EXPECT_FALSE(read(GetParam())) << GetParam();
}

// An integer field refuses 3.0 and also 2147483648, one past the 32-bit maximum. Null is no row
// and no cell, although a field itself may be null. The last case shows that one bad value deep in
// a table discards the good text beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableParagraph,
    ::testing::Values(R"({"text":"t","pageNo":3.0})", R"({"pageNo":"3"})", R"({"pageNo":2147483648})",
                      R"({"fontSize":"12"})", R"({"bold":1})", R"({"tableInfo":[[],"t",1]})",
                      R"({"tableInfo":[[],"t",1,"n",2]})", R"({"tableInfo":"t"})",
                      R"({"tableInfo":{"cells":[null]}})", R"({"tableInfo":{"cells":[[null]]}})",
                      R"({"tableInfo":{"cells":{}}})", R"({"tableInfo":{"cells":[[[1,2]]]}})",
                      R"({"text":"lost","tableInfo":{"cells":[[{"rowSpan":1.5}]]}})"));

TEST(PdfParagraphRead, ARepeatedKeyKeepsTheLastValue) {
    const auto p = read(R"({"text":"first","text":"second"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, "second");
}

}  // namespace
}  // namespace hollin_sys
