// The document trees of typeset two-column papers (testdata/papers, made by scripts/make-quenda-papers):
// reading order, section titles, tables, captions and references.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <common/json.hpp>

#include "pdf_tree_nodes.hpp"
#include "test_support/matchers.hpp"
#include "test_support/run_program.hpp"

namespace quenda {
namespace {

using test_support::IsOk;

const std::filesystem::path kPapers = std::filesystem::path(QUENDA_SOURCE_DIR) / "testdata" / "papers";

using Node = test_tree::TreeNode;

std::vector<Node> tree_of(const std::string& paper) {
    return test_tree::pdf_tree_nodes(kPapers / (paper + ".pdf"));
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

std::string joined(const std::vector<Node>& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        out += n.text + "\n";
    }
    return out;
}

class Papers : public ::testing::TestWithParam<std::string> {};

// Every line of the paper (as `mutool` gives its lines) is found after the one before it in the tree's text:
// each band of a page read column by column, the left column whole before the right one.
TEST_P(Papers, EveryLineComesInReadingOrder) {
    const auto nodes = tree_of(GetParam());
    ASSERT_FALSE(nodes.empty());
    const std::string text = joined(nodes);
    std::ifstream in(kPapers / (GetParam() + ".lines"));
    ASSERT_TRUE(in) << GetParam();
    std::size_t cursor = 0;
    std::size_t lines = 0;
    std::vector<std::string> out_of_order;
    for (std::string line; std::getline(in, line);) {
        ++lines;
        const auto at = text.find(line, cursor);
        if (at == std::string::npos) {
            out_of_order.push_back(line);
            continue;
        }
        cursor = at + line.size();
    }
    EXPECT_GT(lines, 80U);
    EXPECT_THAT(out_of_order, ::testing::IsEmpty()) << text;
}

INSTANTIATE_TEST_SUITE_P(TwoColumn, Papers, ::testing::Values("paper-a", "paper-b", "paper-c"));

struct Expected {
    std::string paper;
    std::vector<std::string> headings;
    std::vector<std::string> table;  // the table's words from its head row to its last cell, in order
    std::vector<std::string> captions;
    std::vector<std::string> references;  // how each entry begins
};

const std::vector<Expected>& expected() {
    static const std::vector<Expected> papers = {
        {"paper-a",
         {"Abstract", "1 Introduction", "2 Method", "2.1 Sampling the depots", "2.2 Counting rules",
          "3 Results", "4 Discussion", "4.1 Limits of a hand count", "5 Related Work", "6 Conclusion",
          "References"},
         {"Region", "2023", "2024", "North", "412", "398", "South", "77", "81", "East", "5", "9"},
         {"Table 1:", "Figure 1:"},
         {"[1] A. Ahlgren.", "[2] R. Bekele", "[3] L. Corvin.", "[4] M. Diallo.", "[5] P. Engstrom.",
          "[6] K. Fischer"}},
        {"paper-b",
         {"1 Introduction", "2 The Label Language", "2.1 Built-in named objects", "2.2 Statements",
          "3 The Compiler", "3.1 Code generation", "4 Evaluation", "5 Related Work", "6 Conclusion",
          "A Settings", "A.1 Printer names", "A.2 Label sizes", "A.3 Compiler options", "References"},
         {"Depot", "Programs", "Same", "label", "Changed", "North", "412", "398", "14", "South", "77", "81",
          "3", "East", "5", "9", "0"},
         {"Table 1:"},
         {"[1] J. Albers.", "[2] D. Bruck.", "[3] H. Castell.", "[4] S. Dorn", "[5] T. Ekholm."}},
        {"paper-c",
         {"Abstract", "1 Introduction", "2 Method", "2.1 Plots", "2.2 Sowing and counting", "3 Results",
          "4 Discussion", "5 Conclusion", "References"},
         {"Amount", "Plot", "1", "Plot", "2", "Plot", "3", "Low", "41", "38", "44", "Middle", "88", "91",
          "86", "High", "5", "9", "7"},
         {"Table 1:", "Figure 1:"},
         {"Ahlgren, A. (2019).", "Baptiste, R. (2015).", "Chen, L., & Moreau, P. (2020).",
          "Dufour, M. (2018).", "Eriksen, T. (2021)."}},
    };
    return papers;
}

class PaperStructure : public ::testing::TestWithParam<std::size_t> {
  protected:
    const Expected& paper() const { return expected()[GetParam()]; }
};

std::string name_of(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = expected()[info.param].paper;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

// Each section heading is a node of its own, typed as a section title: not glued to the text before or after.
TEST_P(PaperStructure, EveryHeadingIsASectionTitleOfItsOwn) {
    const auto nodes = tree_of(paper().paper);
    for (const auto& heading : paper().headings) {
        const auto it =
            std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.text == heading; });
        if (it == nodes.end()) {
            ADD_FAILURE() << "no node of its own: " << heading << "\n" << joined(nodes);
            continue;
        }
        EXPECT_EQ(it->type, "SECTION-TITLE") << heading;
    }
}

// The table's words, numbers included, come row by row in a node that starts with the table's head row.
TEST_P(PaperStructure, TableKeepsEveryCellAndStartsItsOwnNode) {
    const auto nodes = tree_of(paper().paper);
    const auto& table = paper().table;
    const auto it = std::find_if(nodes.begin(), nodes.end(),
                                 [&](const Node& n) { return n.text.starts_with(table.front() + " "); });
    ASSERT_NE(it, nodes.end()) << joined(nodes);
    std::vector<std::string> words;
    for (auto n = it; n != nodes.end() && words.size() < table.size(); ++n) {
        for (auto& w : words_of(n->text)) {
            words.push_back(std::move(w));
        }
    }
    words.resize(std::min(words.size(), table.size()));
    EXPECT_EQ(words, table);
}

// The table's head row, however the parser ran its cells together, is a row of cells, not a section title.
TEST_P(PaperStructure, TheTableHeadRowIsNoSectionTitle) {
    const auto nodes = tree_of(paper().paper);
    const auto& head = paper().table.front();
    const auto it = std::find_if(nodes.begin(), nodes.end(),
                                 [&](const Node& n) { return n.text.starts_with(head + " "); });
    ASSERT_NE(it, nodes.end()) << joined(nodes);
    EXPECT_NE(it->type, "SECTION-TITLE") << it->text;
}

// A caption starts a node of its own.
TEST_P(PaperStructure, CaptionsStartTheirOwnNode) {
    const auto nodes = tree_of(paper().paper);
    for (const auto& caption : paper().captions) {
        EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(),
                                [&](const Node& n) { return n.text.starts_with(caption); }))
            << caption << "\n"
            << joined(nodes);
    }
}

// The reference list ends the paper: its heading, then one node per entry, in order.
TEST_P(PaperStructure, ReferencesFollowTheirHeadingOneNodeEach) {
    const auto nodes = tree_of(paper().paper);
    const auto& refs = paper().references;
    ASSERT_GE(nodes.size(), refs.size() + 1);
    const auto heading =
        std::find_if(nodes.begin(), nodes.end(), [](const Node& n) { return n.text == "References"; });
    ASSERT_NE(heading, nodes.end()) << joined(nodes);
    std::vector<std::string> after;
    for (auto n = heading + 1; n != nodes.end(); ++n) {
        after.push_back(n->text);
    }
    ASSERT_EQ(after.size(), refs.size()) << joined(nodes);
    for (std::size_t k = 0; k < refs.size(); ++k) {
        EXPECT_TRUE(after[k].starts_with(refs[k])) << after[k];
    }
}

INSTANTIATE_TEST_SUITE_P(TwoColumn, PaperStructure, ::testing::Range<std::size_t>(0, 3), name_of);

}  // namespace
}  // namespace quenda
