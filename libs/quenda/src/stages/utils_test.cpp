/*
 * Checks the cross-page rule, the page number flags, the page sizes and the line trimming on small
 * inputs. Paragraphs are made by converting a parser record, so their lines, fonts and rotation
 * arrive the way extraction delivers them.
 */
#include <gtest/gtest.h>

#include "stages/utils.hpp"

namespace quenda::stages {
namespace {

// The box is the same for all; text, weight and rotation are what the cases vary. Bold is set both
// in the font name and as a flag.
ParagraphRef para(std::string text, bool bold = false, float rotation = 0) {
    hollin_sys::PdfParagraph r;
    r.text = std::move(text);
    r.font_name = bold ? "Arial-BoldMT" : "Arial";
    r.bold = bold;
    r.rotation = rotation;
    r.x0 = 10;
    r.x1 = 100;
    r.y0 = 10;
    r.y1 = 20;
    return ParagraphRef(paragraph_from_pdf(r));
}

// `mode1` is also the expected answer for mode 7, because any value but 2 acts as 1.
struct CrossPageCase {
    std::string text;
    bool bold;
    float rotation;
    bool mode1;
    bool mode2;
};

TEST(CrossPageCandidate, Cases) {
    const std::vector<CrossPageCase> cases = {
        {"Plain body text", false, 0, true, true},
        {"Bold text", true, 0, true, false},  // 9 bytes
        {"Bold texts", true, 0, true, true},  // 10 bytes
        {"Figure 2 Results", false, 0, false, false},
        {"Rotated text", false, 90, false, false},
        {"†Corresponding author", false, 0, false, false},
    };
    for (const auto& c : cases) {
        // Each call gets a new paragraph, since the check may retype the one it is given.
        EXPECT_EQ(check_cross_page_candidate(para(c.text, c.bold, c.rotation), 1), c.mode1) << c.text;
        EXPECT_EQ(check_cross_page_candidate(para(c.text, c.bold, c.rotation), 2), c.mode2) << c.text;
        EXPECT_EQ(check_cross_page_candidate(para(c.text, c.bold, c.rotation), 7), c.mode1) << c.text;
    }
    auto caption = para("Table 3 Values");
    // The answer is false and yet the type changes from Table to Caption, the side effect callers
    // have to expect.
    caption.write()->type = ParagraphType::Table;
    EXPECT_FALSE(check_cross_page_candidate(caption, 1));
    EXPECT_EQ(caption.read()->type, ParagraphType::Caption);
}

TEST(PageNumberFlags, StrictThenLoose) {
    std::vector<ParagraphRef> ps = {para("12"), para("p. 3"), para("Body text 4"), para("text")};
    // The 9 shows that flags are appended behind what is there.
    std::vector<std::uint8_t> flags = {9};
    page_number_flags(ps, std::nullopt, flags);
    EXPECT_EQ(flags, (std::vector<std::uint8_t>{9, 1, 1, 0, 0}));
}

TEST(PageSizesFromTree, LastNodeOfAPageDecides) {
    EXPECT_TRUE(page_sizes_from_tree({}).empty());
    TreeNode a;
    a.page_no = 0;
    a.display.page_width = 600;
    a.display.page_height = 800;
    TreeNode b = a;
    // The page has widths 600 and 612; the later node overwrites the earlier one.
    b.display.page_width = 612;
    auto sizes = page_sizes_from_tree({a, b});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], (std::pair<float, float>{612, 800}));
}

TEST(TrimmedLineTexts, TrimsEachLine) {
    std::vector<TextLine> lines(2);
    // The ideographic space is trimmed as white space too, while the inner space stays.
    lines[0].text = "  a b \u3000";
    lines[1].text = "c";
    EXPECT_EQ(trimmed_line_texts(lines), (std::vector<std::string>{"a b", "c"}));
}

}  // namespace
}  // namespace quenda::stages
