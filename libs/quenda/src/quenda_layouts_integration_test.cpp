// The document trees of office documents and typeset pages of tables and columns (testdata/layouts, made by
// scripts/make-quenda-layouts): every row of a table whole, every block in reading order.
#include <filesystem>
#include <sstream>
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

const std::filesystem::path kLayouts = std::filesystem::path(QUENDA_SOURCE_DIR) / "testdata" / "layouts";

// Every run of white space a single space, with one after the last word.
std::string spaced(const std::string& text) {
    std::string out;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        out += w + " ";
    }
    return out;
}

// The tree's text, its nodes one after another.
std::string tree_text(const std::string& file) {
    std::string text;
    for (const auto& node : test_tree::pdf_tree_nodes(kLayouts / file)) {
        text += spaced(node.text);
    }
    return text;
}

// A node's text and the type it must have.
struct Typed {
    std::string text;  // the beginning of the node's text, or all of it when `whole`
    std::string type;
    bool whole = false;
};

struct Layout {
    std::string file;
    std::vector<std::string> rows;   // each row's cells, left to right, as they must stand together
    std::vector<std::string> order;  // the beginnings of blocks, in reading order
    std::vector<Typed> types;        // every node that begins so has the type
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> cases = {
        {"form.pdf",
         {"Name: Anna Berg", "Date of birth: 12 March 1984", "Street: Mill Lane 7", "Town: North Hill",
          "Postcode: 4410", "Telephone: 0441 23 87 11", "Membership: Full member since 2015",
          "Depot: North Hill seed depot", "Signed: A. Berg"},
         {"Membership form", "Please check", "Name:", "Signed:", "The office keeps"},
         {{"Membership form", "SECTION-TITLE"}, {"Name:", "SECTION-TEXT"}}},
        {"invoice.pdf",
         {"Item Description Qty Unit price Amount", "S-101 Barley seed, 25 kg sack 4 31.50 126.00",
          "S-102 Wheat seed, 25 kg sack 2 29.80 59.60", "S-205 Clover seed, 5 kg bag 6 18.25 109.50",
          "T-010 Delivery to the farm 1 15.00 15.00", "Total 310.10"},
         {"Invoice 2024-117", "North Hill Seed Depot", "To: Ford Farm", "Date: 4 April", "Item", "Total",
          "Please pay", "Account:", "Page 1 of 1"},
         {{"Invoice 2024-117", "SECTION-TITLE"},
          {"Item", "SECTION-TEXT"},
          {"Description", "SECTION-TEXT"},
          {"Total", "SECTION-TEXT"},
          {"Page 1 of 1", "FOOTER"}}},
        {"pricelist.pdf",
         {"Description Size Unit Price Code", "Copper pipe 10 mm chrome 10 mm 1 5.00 P1001",
          "Steel pipe 20 mm plain 20 mm 10 5.47 P1038", "Brass elbow 14 mm painted 14 mm 10 5.94 P1075"},
         {"Price list, spring 2024", "All prices", "Description", "P1001", "P1038", "P1075",
          "Prices may change"},
         {{"Price list", "SECTION-TITLE"},
          {"Description", "SECTION-TEXT"},
          {"Page 1 of 3", "FOOTER"},
          {"Page 2 of 3", "FOOTER"},
          {"Page 3 of 3", "FOOTER"}}},
        {"report.pdf",
         {"Depot Sacks", "North Hill 412", "South Ford 77", "East Marsh 5", "Depot Orders Delivered Open",
          "North Hill 40 38 2", "South Ford 12 12 0", "East Marsh 3 2 1"},
         {"Depot report", "1 Stock", "The three depots", "Depot Sacks", "2 Orders", "Orders came in",
          "Depot Orders", "3 Outlook", "Next season"},
         {{"Depot report", "SECTION-TITLE"},
          {"1 Stock", "SECTION-TITLE"},
          {"2 Orders", "SECTION-TITLE"},
          {"3 Outlook", "SECTION-TITLE"},
          {"Depot", "SECTION-TEXT", true},
          {"Sacks", "SECTION-TEXT", true},
          {"Orders Delivered", "SECTION-TEXT"},
          {"North Hill", "SECTION-TEXT"}}},
        {"newsletter.pdf",
         {},
         {"Depot News", "Alpha opens", "Bravo follows", "Charlie goes on", "Delta tells", "Echo follows",
          "Foxtrot goes on", "Golf tells", "Hotel follows", "India closes", "The next news"},
         {{"Depot News, Spring", "SECTION-TITLE"}}},
        {"pairs.pdf",
         {"count counts the sacks of every kind of seed held in the depot today",
          "order lists the orders that the depot has sent but not yet received",
          "move moves stock from one depot to another and records the move in both lists",
          "Depot name: North Hill", "Season: Spring", "Keeper: Anna Berg", "Sacks per pallet: 24"},
         {"Commands of the depot tool", "The depot tool keeps", "count counts", "order lists", "move moves",
          "check compares", "report writes", "The settings", "Depot name:", "Keeper:", "A setting that"},
         {{"Commands of the depot tool", "SECTION-TITLE"}, {"count", "SECTION-TEXT"}}},
        {"three.pdf",
         {},
         {"Notes from the Seed Depots", "Alpha begins", "The second paragraph", "Bravo begins",
          "The roof was", "Charlie begins", "Next season"},
         {{"Notes from the Seed Depots", "SECTION-TITLE"}}},
        {"centred.pdf",
         {"Depot Barley Wheat Oats", "North Hill 412 398 120", "South Ford 77 81 64", "Old Mill 18 22 30",
          "Total 742 720 322"},
         {"1 Counting the stock", "Left one", "Left two", "Upper right three", "Depot Barley", "Table 1:",
          "Lower left one", "Lower left two", "Lower right three", "2 Closing the count", "Lower right four"},
         {{"1 Counting the stock", "SECTION-TITLE"},
          {"2 Closing the count", "SECTION-TITLE"},
          {"Depot Barley", "SECTION-TEXT"}}},
        {"lastpage.pdf",
         {},
         {"1 Method", "Method one", "2 Results", "Results one", "Results thirteen", "3 Conclusion",
          "Conclusion one", "Conclusion two", "References", "[1] A. Ahlgren", "[2] R. Bekele"},
         {{"2 Results", "SECTION-TITLE"},
          {"3 Conclusion", "SECTION-TITLE"},
          {"References", "SECTION-TITLE"}}},
        {"longtable.pdf",
         {"Kind Sacks Kept in", "Barley lot 1 10 Shed A row 1", "Lupin lot 30 283 Shed B row 8",
          "Lupin lot 60 193 Cellar row 15"},
         {"The stock of the north depot", "Barley lot 1 ", "Lupin lot 30 ", "Lupin lot 60 ",
          "The list ends here."},
         {{"Kind Sacks", "SECTION-TEXT"}, {"Barley lot", "SECTION-TEXT"}}},
    };
    return cases;
}

class Layouts : public ::testing::TestWithParam<std::size_t> {
  protected:
    const Layout& layout() const { return layouts()[GetParam()]; }
};

std::string name_of(const ::testing::TestParamInfo<std::size_t>& info) {
    const std::string file = layouts()[info.param].file;
    return file.substr(0, file.find('.'));
}

// The cells of each row come together and in order, as one run of the tree's text.
TEST_P(Layouts, EveryRowIsWhole) {
    const std::string text = tree_text(layout().file);
    ASSERT_FALSE(text.empty());
    for (const auto& row : layout().rows) {
        EXPECT_NE(text.find(row), std::string::npos) << "row broken: " << row << "\n" << text;
    }
}

// Each block begins after the one before it: columns whole and left to right, a table where it stands.
TEST_P(Layouts, EveryBlockComesInReadingOrder) {
    const std::string text = tree_text(layout().file);
    ASSERT_FALSE(text.empty());
    std::size_t cursor = 0;
    for (const auto& start : layout().order) {
        const auto at = text.find(start, cursor);
        EXPECT_NE(at, std::string::npos) << "not after the block before: " << start << "\n" << text;
        if (at != std::string::npos) {
            cursor = at + start.size();
        }
    }
}

// Header cells and rows of a table are no section titles; the headings above and below it are, and a
// page's number written out is its footer.
TEST_P(Layouts, EachNodeHasItsType) {
    const auto nodes = test_tree::pdf_tree_nodes(kLayouts / layout().file);
    ASSERT_FALSE(nodes.empty());
    for (const auto& [text, type, whole] : layout().types) {
        std::size_t found = 0;
        for (const auto& node : nodes) {
            const std::string got = spaced(node.text);
            if (whole ? got == text + " " : got.starts_with(text)) {
                ++found;
                EXPECT_EQ(node.type, type) << "page " << node.page << ": " << node.text;
            }
        }
        EXPECT_GT(found, 0u) << "no node: " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, Layouts, ::testing::Range<std::size_t>(0, 10), name_of);

}  // namespace
}  // namespace quenda
