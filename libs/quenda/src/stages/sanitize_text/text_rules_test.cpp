#include <gtest/gtest.h>

#include "stages/sanitize_text/text_rules.hpp"

namespace quenda::stages {
namespace {

ParagraphRef para(std::string text, std::string font = "Times-Roman", float y0 = 100, float y1 = 110) {
    hollin_sys::PdfParagraph r;
    r.text = std::move(text);
    r.font_name = std::move(font);
    r.x0 = 50;
    r.x1 = 300;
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

struct PageDescCase {
    std::string text;
    bool dropped;
};

TEST(DeletePageDesc, DropsPageNumbersAtThePageEnd) {
    const std::vector<PageDescCase> cases = {
        {"12", true},    {"1234", true}, {"12345", false}, {"１", true},   {"１２", false},
        {"- 3 -", true}, {"3：", false}, {"第3页", true},  {"3、", false}, {"text", false},
    };
    for (const auto& c : cases) {
        auto kept = delete_page_desc({para("Body text", "Arial", 100, 110), para(c.text, "Arial", 700, 710)});
        EXPECT_EQ(kept.size() == 1, c.dropped) << c.text;
    }
}

TEST(DeletePageDesc, OnlyPageEndsAreCandidates) {
    // The page number stands between two paragraphs of one column: the next one starts below it.
    auto middle = delete_page_desc({para("12", "Arial", 100, 110), para("Body", "Arial", 200, 210)});
    EXPECT_EQ(middle.size(), 2u);
    // The next paragraph starts higher up (a new page): the number is dropped.
    auto end = delete_page_desc({para("12", "Arial", 700, 710), para("Body", "Arial", 50, 60)});
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(paragraph_text(end[0]), "Body");
    // An image paragraph after it has no lines, so the pair test does not hold.
    auto before_image = delete_page_desc({para("12", "Arial", 700, 710), image()});
    EXPECT_EQ(before_image.size(), 2u);
    EXPECT_TRUE(delete_page_desc({}).empty());
}

}  // namespace
}  // namespace quenda::stages
