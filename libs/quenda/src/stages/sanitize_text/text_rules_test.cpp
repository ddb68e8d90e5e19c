#include <gtest/gtest.h>

#include "stages/sanitize_text/text_rules.hpp"

namespace quenda::stages {
namespace {

ParagraphRef para(std::string text, std::string font = "Times-Roman", float y0 = 100, float y1 = 110,
                  std::int32_t page = 0, float x0 = 50, float x1 = 300) {
    hollin_sys::PdfParagraph r;
    r.text = std::move(text);
    r.font_name = std::move(font);
    r.page_no = page;
    r.x0 = x0;
    r.x1 = x1;
    r.y0 = y0;
    r.y1 = y1;
    r.page_width = 600;
    r.page_height = 800;
    return ParagraphRef(paragraph_from_pdf(r));
}

ParagraphRef image() {
    Paragraph p;
    p.type = ParagraphType::Image;
    p.positions.bboxes = {{0, 0, 10, 10}};
    return ParagraphRef(std::move(p));
}

struct GibberishCase {
    std::string text;
    std::string font;
    bool kept;
};

TEST(RemoveGibberish, KeepsTextThatIsNotSymbolNoise) {
    const std::vector<GibberishCase> cases = {
        {"a", "Times-Roman", false},  {"7", "Times-Roman", false},
        {"a", "ABCDEF+CMMI10", true}, {"a", "", true},
        {"// :: //", "Arial", false}, {"ab", "Arial", true},
        {"é", "Arial", true},         {"中", "Arial", true},
        {"+", "Arial", true},         {"x+", "Arial", true},
        {"a+", "Arial+", true},   // "+" ends the clause
        {"b", "CMMI10+", false},  // the base name after the last "+" is empty
    };
    for (const auto& c : cases) {
        auto kept = remove_gibberish({para(c.text, c.font)});
        EXPECT_EQ(kept.size() == 1, c.kept) << "'" << c.text << "' in '" << c.font << "'";
    }
    EXPECT_EQ(remove_gibberish({image()}).size(), 1u);
}

TEST(RemoveGibberish, KeepsSingleCellsOfATableRow) {
    // "East 5 9": the one-character cells share their line with the row's other cells.
    const auto row = remove_gibberish(
        {para("East", "Arial", 100, 110, 0, 50, 80), para("5", "Arial", 100, 110, 0, 120, 125),
         para("9", "Arial", 100, 110, 0, 160, 165), para("A", "Arial", 300, 310, 0, 50, 55)});
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(paragraph_text(row[1]), "5");
    EXPECT_EQ(paragraph_text(row[2]), "9");
    // The same letter on another page's line, or one below the row, is still noise.
    EXPECT_EQ(remove_gibberish(
                  {para("East", "Arial", 100, 110, 0, 50, 80), para("5", "Arial", 100, 110, 1, 120, 125)})
                  .size(),
              1u);
}

struct PageDescCase {
    std::string first;   // at the foot of page 0
    std::string second;  // at the foot of page 1
    bool dropped;
};

// Two pages, each a body paragraph and a page descriptor at its foot.
std::vector<ParagraphRef> two_pages(const std::string& first, const std::string& second) {
    return {para("Body text", "Arial", 100, 110, 0), para(first, "Arial", 700, 710, 0),
            para("Body text", "Arial", 100, 110, 1), para(second, "Arial", 700, 710, 1)};
}

TEST(DeletePageDesc, DropsPageNumbersThatRunWithThePages) {
    const std::vector<PageDescCase> cases = {
        {"12", "13", true},      {"1234", "1235", true},   {"12345", "12346", false},
        {"１", "２", true},      {"１２", "１３", false},  {"- 3 -", "- 4 -", true},
        {"3：", "4：", false},   {"第3页", "第4页", true}, {"3、", "4、", false},
        {"text", "text", false}, {"12", "40", false},      {"12", "12", false},
    };
    for (const auto& c : cases) {
        auto kept = delete_page_desc(two_pages(c.first, c.second));
        EXPECT_EQ(kept.size() == 2, c.dropped) << c.first << " " << c.second;
    }
    // The numbers of pages 0 and 2 support each other across a page without one.
    auto gap = delete_page_desc({para("Body", "Arial", 100, 110, 0), para("7", "Arial", 700, 710, 0),
                                 para("Body", "Arial", 100, 110, 2), para("9", "Arial", 700, 710, 2)});
    EXPECT_EQ(gap.size(), 2u);
}

TEST(DeletePageDesc, KeepsNumbersOutsideTheMarginBands) {
    // A table's cells: "412" ends its row band (the next cell starts higher than its bottom) on two pages
    // whose numbers would run, but rows stand above and below it.
    std::vector<ParagraphRef> pages;
    for (std::int32_t page = 0; page < 2; ++page) {
        pages.push_back(para("Region", "Arial", 280, 290, page, 50, 80));
        pages.push_back(para("North", "Arial", 300, 310, page, 50, 80));
        pages.push_back(para(std::to_string(412 + page), "Arial", 300, 310, page, 120, 140));
        pages.push_back(para("398", "Arial", 299, 309, page, 160, 180));
        pages.push_back(para("South", "Arial", 320, 330, page, 50, 80));
    }
    EXPECT_EQ(delete_page_desc(pages).size(), pages.size());
    // A lone number at the end of a one-page document has no sequence to run with.
    EXPECT_EQ(delete_page_desc({para("Body", "Arial", 100, 110), para("1", "Arial", 700, 710)}).size(), 2u);
}

TEST(DeletePageDesc, OnlyPageEndsAreCandidates) {
    // The number stands between two paragraphs of one column (the next one starts below it).
    auto middle = delete_page_desc({para("Body", "Arial", 50, 60, 0), para("12", "Arial", 700, 710, 0),
                                    para("Body", "Arial", 720, 730, 0), para("Body", "Arial", 100, 110, 1),
                                    para("13", "Arial", 700, 710, 1)});
    EXPECT_EQ(middle.size(), 5u);  // and "13" has no number to run with
    // An image paragraph after it has no lines, so the pair test does not hold.
    auto before_image =
        delete_page_desc({para("Body", "Arial", 100, 110, 0), para("12", "Arial", 700, 710, 0), image(),
                          para("Body", "Arial", 100, 110, 1), para("13", "Arial", 700, 710, 1)});
    EXPECT_EQ(before_image.size(), 5u);  // and "13" has no number to run with
    EXPECT_TRUE(delete_page_desc({}).empty());
}

}  // namespace
}  // namespace quenda::stages
