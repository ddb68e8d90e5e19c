// The document trees of small typeset documents (testdata/reading, each PDF beside its source): the text
// a reader sees and the type of each node.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <common/json.hpp>

#include "pdf_tree_nodes.hpp"
#include "test_support/matchers.hpp"

namespace quenda {
namespace {

using test_support::IsOk;
using ::testing::HasSubstr;

const std::filesystem::path kReading = std::filesystem::path(QUENDA_SOURCE_DIR) / "testdata" / "reading";

using test_tree::TreeNode;

std::vector<TreeNode> nodes_of(const std::string& file) {
    return test_tree::pdf_tree_nodes(kReading / file);
}

std::string text_of(const std::vector<TreeNode>& nodes) {
    std::string out;
    for (const auto& node : nodes) {
        out += node.text + "\n";
    }
    return out;
}

struct TextCase {
    std::string file;
    std::vector<std::string> in_order;  // each found after the one before it
    std::vector<std::string> absent;
};

class ReadingText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadingText, ReadsWhatTheReaderSeesInOrder) {
    const auto& c = GetParam();
    const std::string text = text_of(nodes_of(c.file));
    std::size_t cursor = 0;
    for (const auto& piece : c.in_order) {
        const auto at = text.find(piece, cursor);
        ASSERT_NE(at, std::string::npos) << "'" << piece << "' not found after offset " << cursor << " in\n"
                                         << text;
        cursor = at + piece.size();
    }
    for (const auto& piece : c.absent) {
        EXPECT_THAT(text, ::testing::Not(HasSubstr(piece)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReadingText,
    ::testing::Values(
        // Accents drawn over their letters become accented letters; an accent beside a digit stays.
        TextCase{"accents.pdf",
                 {"München ist für Größe bekannt.", "Café crème, fête, señor, garçon, Čapek, Ångström, ā,",
                  "naïve, q\u030C.", "code xˆ2 stay.",
                  "In small type the accent stands apart: Österreich, Ärger, École."},
                 {"¨", "´", "¸", "ˇ", "˚", "¯"}},
        // Lines and paragraphs drawn from the foot of the page up are read from the top down.
        TextCase{"bottom_up.pdf",
                 {"Lines drawn from the foot of the page",
                  "This paragraph begins here, at the top of the page, and its sentences run on",
                  "drew its lines in the other order: the last line first",
                  "A second paragraph follows the first one after a gap, and it ends the page"},
                 {}},
        // Two listings side by side, each drawn whole before the next, the book's title set sideways in
        // the margin: each listing is read down, the left one first, though their short lines pair off.
        TextCase{"listings.pdf",
                 {"%PDF-1.4", "/Length 119", "/Parent 5 0 R", "722 667 667 722", "4 0 obj", "/Type /Font",
                  "/Subtype /Type1", "/Type /Catalog", "/Trapped /False"},
                 {}}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
        return std::filesystem::path(info.param.file).stem().string();
    });

struct TypeCase {
    std::string name;
    std::string file;
    std::string starts;  // the text the nodes start with
    std::string type;    // the type each of them has
    std::size_t count;   // how many there are
};

class ReadingTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ReadingTypes, EachNodeHasItsType) {
    const auto& c = GetParam();
    std::size_t count = 0;
    for (const auto& node : nodes_of(c.file)) {
        if (node.text.starts_with(c.starts)) {
            ++count;
            EXPECT_EQ(node.type, c.type) << "page " << node.page << ": " << node.text;
        }
    }
    EXPECT_EQ(count, c.count) << c.starts;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReadingTypes,
    ::testing::Values(
        // The running head on every page after the chapter's first, each with its page number.
        TypeCase{"running_head", "report.pdf", "CHAPTER 1. OVERVIEW", "HEADER", 4},
        // A section title set over two lines is one title.
        TypeCase{"two_line_title", "report.pdf",
                 "1.1 Stock held in the northern and southern depots over two seasons of counting",
                 "SECTION-TITLE", 1},
        // The bold header row of a typeset table is a row of cells.
        TypeCase{"table_header_row", "report.pdf", "key explanation", "SECTION-TEXT", 1},
        // Its rows are rows, and the section after the table keeps its title.
        TypeCase{"table_row", "report.pdf", "moisture the share", "SECTION-TEXT", 1},
        TypeCase{"heading_after_table", "report.pdf", "1.2 Results", "SECTION-TITLE", 1},
        // A note that runs on to the next page is one note, its rest in no other node.
        TypeCase{"continued_footnote", "report.pdf", "1FOOTNOTE-START", "FOOTNOTE", 1},
        // "1.1 Data" at the foot of the second column stays a heading.
        TypeCase{"heading_at_column_foot", "column_foot.pdf", "1.1 Data", "SECTION-TITLE", 1},
        // A name followed on its line by its key in a bold code face is no heading, and no line of the
        // names around it; a bold heading after a mark in the text's face is one.
        TypeCase{"name_with_bold_key", "bold_keys.pdf", "Aquileia Nostra ufg-AquileiaNostra", "SECTION-TEXT",
                 1},
        TypeCase{"bold_heading_after_a_mark", "bold_keys.pdf", "* Arrows", "SECTION-TITLE", 1}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

TEST(ReadingTypes, TheRestOfANoteJoinsItAcrossThePageBreak) {
    const auto nodes = nodes_of("report.pdf");
    std::size_t holders = 0;
    for (const auto& node : nodes) {
        if (node.text.find("FOOTNOTE-END") != std::string::npos) {
            ++holders;
            EXPECT_EQ(node.type, "FOOTNOTE");
            EXPECT_TRUE(node.text.starts_with("1FOOTNOTE-START")) << node.text;
        }
    }
    EXPECT_EQ(holders, 1u);
}

}  // namespace
}  // namespace quenda
