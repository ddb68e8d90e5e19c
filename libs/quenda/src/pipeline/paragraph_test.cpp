/*
 * Checks how paragraphs are made from PDF records, what is derived from their lines, how shared
 * handles borrow, and how the counting helper picks a winner. Small builders fill in only the
 * fields a case needs and leave the others at their defaults. Floats are compared exactly, which
 * works because the numbers are small whole ones that a float holds without rounding.
 */
#include <gtest/gtest.h>

#include "pipeline/paragraph_helpers.hpp"
#include "quenda/paragraph.hpp"

namespace quenda {
namespace {

// Leaves the other fields unset, so only the size and the vertical extent can decide the outcome.
hollin_sys::PdfParagraph record(std::optional<float> size, std::optional<float> y0, std::optional<float> y1) {
    hollin_sys::PdfParagraph p;
    p.font_size = size;
    p.y0 = y0;
    p.y1 = y1;
    return p;
}

// Even an empty record yields one line and one box. The size stays -1 because a box of height 0
// offers no replacement.
TEST(ParagraphFromPdf, DefaultsForAnEmptyRecord) {
    const Paragraph p = paragraph_from_pdf({});
    EXPECT_EQ(p.positions.bboxes, (std::vector<Box>{{0, 0, 0, 0}}));
    EXPECT_EQ(p.positions.page_nos, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(p.positions.height_hint, 0.0f);
    EXPECT_EQ(p.font_size, -1.0f);
    EXPECT_EQ(p.alignment, "left");
    EXPECT_EQ(p.type, ParagraphType::SectionText);
    EXPECT_EQ(p.block_no, 0u);
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0].alignment, "left");
    EXPECT_EQ(p.lines[0].font_size, -1.0f);
    EXPECT_EQ(p.lines[0].bbox, (std::vector<float>{0, 0, 0, 0}));
    // These are not set by paragraph_from_pdf and keep their initial empty state.
    EXPECT_FALSE(p.text || p.serial_number || p.base64 || p.left_margin || p.right_margin);
}

TEST(ParagraphFromPdf, FontSizeRepairFromTheBoxHeight) {
    struct Case {
        std::optional<float> size, y0, y1;
        float expected;
    };
    // Zero and missing sizes both become 112 - 100 = 12, -3 stays because the box is flat, and a
    // positive 9 is kept although the box is 12 high.
    for (const Case& c : {Case{0.0f, 100.0f, 112.0f, 12.0f}, Case{std::nullopt, 100.0f, 112.0f, 12.0f},
                          Case{-3.0f, 5.0f, 5.0f, -3.0f}, Case{9.0f, 100.0f, 112.0f, 9.0f}}) {
        const Paragraph p = paragraph_from_pdf(record(c.size, c.y0, c.y1));
        EXPECT_EQ(p.font_size, c.expected);
        EXPECT_EQ(p.lines[0].font_size, c.expected);
        // The hint depends on the box alone, whatever happened to the size: 6 for the boxes 12
        // high, 0 for the flat one.
        EXPECT_EQ(p.positions.height_hint, (c.y1.value_or(0) - c.y0.value_or(0)) * 0.5f);
    }
}

TEST(ParagraphFromPdf, TextIsTrimmedAtBothEndsOnly) {
    hollin_sys::PdfParagraph r;
    // The two inner spaces have to survive, while the tab and newlines at the ends count as white
    // space and go.
    r.text = " \n a  b\t\n";
    r.page_no = 4;
    r.page_width = 612;
    r.page_height = 792;
    const Paragraph p = paragraph_from_pdf(r);
    EXPECT_EQ(p.lines[0].text, "a  b");
    EXPECT_EQ(p.positions.page_nos, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(p.positions.page_width, 612.0f);
}

// The paragraph's own font and bold flag stay at their defaults, so results come from the lines
// and the type.
Paragraph with_lines(std::vector<TextLine> lines, ParagraphType type = ParagraphType::SectionText) {
    Paragraph p;
    p.lines = std::move(lines);
    p.type = type;
    return p;
}

// Font, size and bold stay unset unless given, which keeps a missing value distinct from an empty
// or false one.
TextLine line(std::string text, std::optional<std::string> font = std::nullopt,
              std::optional<float> size = std::nullopt, std::optional<bool> bold = std::nullopt) {
    TextLine l;
    l.text = std::move(text);
    l.font_name = std::move(font);
    l.font_size = size;
    l.bold = bold;
    return l;
}

TEST(ParagraphDerived, TextDominantFontAverageSize) {
    // F2 wins with two lines against one, and the average is (10 + 14) / 2 = 12 because the middle
    // line has no size.
    const ParagraphRef p(with_lines({line(" a ", "F1", 10.0f), line("b", "F2"), line("c\n", "F2", 14.0f)}));
    EXPECT_EQ(paragraph_text(p), "a b c");
    EXPECT_EQ(paragraph_dominant_font(p), "F2");
    EXPECT_EQ(paragraph_avg_font_size(p), 12.0f);
    EXPECT_EQ(paragraph_text(ParagraphRef(Paragraph{})), "");
    // An empty font name is treated like a missing one, so neither line is counted.
    EXPECT_EQ(paragraph_dominant_font(ParagraphRef(with_lines({line("x", ""), line("y")}))), "UNK+UNK-UNK");
    // The line does have a font and a size, so it is the type alone that suppresses both answers.
    const ParagraphRef table(with_lines({line("x", "F", 10.0f)}, ParagraphType::Table));
    EXPECT_EQ(paragraph_dominant_font(table), "UNK+UNK-UNK");
    EXPECT_EQ(paragraph_avg_font_size(table), std::nullopt);
    EXPECT_EQ(paragraph_avg_font_size(ParagraphRef(with_lines({line("x")}))), std::nullopt);
}

TEST(ParagraphDerived, Boldness) {
    struct Case {
        const char* name;
        Paragraph paragraph;
        bool bold;
    };
    // The line says nothing about boldness, so this case gets as far as the last check.
    Paragraph own_flag = with_lines({line("x", "Arial")});
    own_flag.bold = true;
    // The caption is turned down by its type before its bold line is looked at.
    const Case cases[] = {
        {"caption with bold lines", with_lines({line("x", "F", {}, true)}, ParagraphType::Caption), false},
        {"BoldMT font", with_lines({line("x", "TimesNewRomanPS-BoldMT")}), true},
        {"only the last piece counts", with_lines({line("x", "BoldMT-Regular", {}, false)}), false},
        {"a bold line", with_lines({line("x", "Arial", {}, false), line("y", "Arial", {}, true)}), true},
        {"the paragraph's own flag", own_flag, true},
        {"nothing bold", with_lines({line("x", "Arial")}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paragraph_is_bold(ParagraphRef(c.paragraph)), c.bold) << c.name;
}

TEST(ParagraphRefHandle, HandlesShareOneParagraphAndCopiesAreIndependent) {
    const ParagraphRef a(with_lines({line("x")}));
    const ParagraphRef b = a;
    // The write guard is a temporary that ends with this statement, which frees the cell for the
    // read that follows.
    b.write()->lines[0].text = "changed";
    EXPECT_EQ(paragraph_text(a), "changed");
    EXPECT_TRUE(a.same_as(b));
    // Only a and b own the cell here; the list below adds another owner.
    EXPECT_EQ(a.use_count(), 2);

    std::vector<ParagraphRef> list{a};
    // Wrapping appends after the entry already in the list, hence three entries. The read borrow
    // of a lasts until the call is over and does no harm, since the copy goes into a new cell.
    wrap_paragraph_copies({*a.read(), Paragraph{}}, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FALSE(list[1].same_as(a));
    EXPECT_EQ(*list[1].read(), *a.read());
    list[1].write()->lines[0].text = "copy";
    EXPECT_EQ(paragraph_text(a), "changed");
}

TEST(ParagraphRefHandleDeathTest, ConflictingBorrowStopsTheProgram) {
    const ParagraphRef p(Paragraph{});
    // The first guard is still in scope when the second borrow is tried. The block runs in a child
    // process, so p stays unborrowed in this one for the reads at the end.
    EXPECT_DEATH(
        {
            auto r = p.read();
            auto w = p.write();
        },
        "paragraph already borrowed: a write while it is being read");
    EXPECT_DEATH(
        {
            auto w = p.write();
            auto r = p.read();
        },
        "paragraph already borrowed: a read while it is being written");
    auto r1 = p.read();
    auto r2 = p.read();
    EXPECT_TRUE(r1->lines.empty() && r2->lines.empty());
}

TEST(MostFrequentEntry, HighestCountOrNothing) {
    EXPECT_EQ(
        pipeline::most_frequent_entry(std::unordered_map<std::string, std::int32_t>{{"a", 3}, {"b", 5}}),
        (std::pair<std::string, std::int32_t>{"b", 5}));
    EXPECT_EQ(pipeline::most_frequent_entry(std::unordered_map<std::int32_t, std::int32_t>{{7, 2}, {9, 1}}),
              (std::pair<std::int32_t, std::int32_t>{7, 2}));
    // An empty table has no winner, so the result is empty rather than an entry with count 0.
    EXPECT_EQ(pipeline::most_frequent_entry(std::unordered_map<std::int32_t, std::int32_t>{}), std::nullopt);
}

}  // namespace
}  // namespace quenda
