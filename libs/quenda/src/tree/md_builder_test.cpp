/*
 * Renders small hand-built node lists and compares the result with the exact Markdown expected.
 * Each table row carries its own two limits, so one test body covers the form of every kind, the
 * table layout and the early stop.
 */
#include <gtest/gtest.h>

#include "quenda/doc_tree.hpp"

namespace quenda {
namespace {

// With the default page 0 and a min_pages of 1 the stop rule cannot apply, so cases about form
// alone leave the page out.
TreeNode node(std::string type, std::string text, std::int32_t page = 0) {
    TreeNode n;
    n.type = std::move(type);
    n.text = std::move(text);
    n.page_no = page;
    return n;
}

struct MarkdownCase {
    // Becomes the test's name suffix, so it must be unique and made of letters and digits.
    const char* name;
    std::vector<TreeNode> nodes;
    std::uint64_t min_chars;
    std::int32_t min_pages;
    std::string expected;

    friend void PrintTo(const MarkdownCase& c, std::ostream* os) { *os << c.name; }
};

class Markdown : public ::testing::TestWithParam<MarkdownCase> {};

TEST_P(Markdown, RendersExactly) {
    const auto& c = GetParam();
    EXPECT_EQ(DocTree_to_markdown(DocTree{c.nodes, std::nullopt}, c.min_chars, c.min_pages), c.expected);
}

// Longer than the usual limit of 500: once rendered it takes 602 bytes with its two line feeds.
const std::string k600(600, 'a');

// In the later-page case the output holds 602 bytes after the first node, yet "same page" is
// written because its page 0 is below 1; "later" then stops the walk. With zero characters, "b" on
// page 2 stops it and "c" is lost although its page is 0. In the hidden-node case "abc" takes 5
// bytes, so the image on page 1 already ends the walk. The short-row table is four cells wide
// because of the tab that ends its last line. The NUL case passes the length 3, as a plain C
// string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Markdown,
    ::testing::Values(
        MarkdownCase{
            "Kinds",
            {node("title", "T"), node("header", "H"), node("section-title", "S"), node("section_title", "S2"),
             node("caption", "C"), node("paragraph", "P"), node("whatever", "W")},
            500,
            1,
            "# T\n\n## H\n\n## S\n\n## S2\n\n###### C\n\nP\n\nW\n\n"},
        MarkdownCase{"HiddenKindsAddNothing",
                     {node("image", "i"), node("footer", "f"), node("footnote", "n"), node("toc", "t"),
                      node("others", "o"), node("code", "c"), node("section-text", "x")},
                     500,
                     1,
                     "x\n\n"},
        MarkdownCase{"UpperCaseNamesAreText",
                     {node("SECTION-TITLE", "S"), node("IMAGE", ""), node("TABLE", "a\tb")},
                     500,
                     1,
                     "S\n\n\n\na\tb\n\n"},
        MarkdownCase{"StopsAtFirstLaterPageOnceLongEnough",
                     {node("text", k600, 0), node("text", "same page", 0), node("text", "later", 1)},
                     500,
                     1,
                     k600 + "\n\nsame page\n\n"},
        MarkdownCase{"EarlyPagesAlwaysRendered",
                     {node("text", k600, 0), node("text", "b", 0)},
                     10,
                     1,
                     k600 + "\n\nb\n\n"},
        MarkdownCase{"ZeroCharsStopsAtMinPages",
                     {node("text", "a", 0), node("text", "b", 2), node("text", "c", 0)},
                     0,
                     2,
                     "a\n\n"},
        MarkdownCase{"StopRuleAppliesBeforeHiddenNodes",
                     {node("text", "abc", 0), node("image", "", 1), node("text", "after", 1)},
                     3,
                     1,
                     "abc\n\n"},
        MarkdownCase{"Table", {node("table", "a\tb\nc\td")}, 500, 1, "|a|b|\n|---|---|\n|c|d|\n\n"},
        MarkdownCase{"TableFillsShortRowsAndTrimsCells",
                     {node("table", " a \tb\n\n \t \nc\td\te|f\t")},
                     500,
                     1,
                     "|a|b|||\n|---|---|---|---|\n|c|d|e|f||\n\n"},
        MarkdownCase{"BlankTableIsOneBlankLine", {node("table", " \t\n  ")}, 500, 1, "\n"},
        MarkdownCase{"NulRemoved", {node("text", std::string("a\0b", 3))}, 500, 1, "ab\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenda
