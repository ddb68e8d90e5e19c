/*
 * Checks the JSON form of DocTree in both directions. The write tests pin exact text and key
 * order, the read tests compare whole trees, and a table of inputs pins the exact error message.
 * Every text passes through common::json::parse before the tree reader sees it, so the messages
 * compared here come from the reader's own rules on types, lengths and missing fields. The inputs
 * are assembled from a few shared fragments, which mix the object form and the positional array
 * form in one document.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quenda/doc_tree.hpp"

namespace quenda {
namespace {

using common::json::Json;

std::string pretty(DocTree tree) {
    return common::json::to_string_pretty(DocTree_to_value(std::move(tree)));
}

// Gives "ok" for a readable tree so that accepted and refused inputs can share one table. The text
// must be well-formed JSON: the expectation only records a failure and does not end the function.
std::string read_error(const std::string& text) {
    const auto value = common::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    const auto tree = DocTree_from_value(*value);
    return tree ? std::string("ok") : tree.error().message;
}

// Object-form fragments with zero numbers and empty lists, valid as they stand, so an error case
// that uses them fails for the part it changes and not for these.
constexpr const char* kDisplay = R"({"left":0,"top":0,"right":0,"bottom":0,"page_width":0,"page_height":0})";
constexpr const char* kPositions = R"({"page_no":[],"bbox":[],"page_width":0,"page_height":0})";

// Builds a node in positional form: display, positions, page number, text, base64, type, stage.
// The page number is raw JSON text, so "3.5" or "3000000000" reaches the reader unconverted. The
// tail brings its own leading comma and can be shortened or lengthened to give a wrong element
// count.
std::string node_array(const std::string& page_no, const std::string& tail = R"(,"t",null,"x","s")") {
    return std::string("[") + kDisplay + "," + kPositions + "," + page_no + tail + "]";
}

TEST(DocTreeWrite, EmptyTreeIsFourLinesWithoutFinalLineFeed) {
    // An unset citation list is written as null and a set but empty one as [], so the two states
    // stay distinct in the output.
    EXPECT_EQ(pretty({}), "{\n  \"citation_blocks\": null,\n  \"tree\": []\n}");
    EXPECT_EQ(pretty(DocTree{{}, std::vector<CitationBlock>{}}),
              "{\n  \"citation_blocks\": [],\n  \"tree\": []\n}");
}

TEST(DocTreeWrite, FloatsAreWidenedAndNonFiniteIsNull) {
    TreeNode node;
    // Each float is printed with the digits of its double value, so 0.1f shows as
    // 0.10000000149011612. JSON has no NaN or infinity, hence the two nulls at the end.
    node.positions.bbox = {{0.1f, 612.0f, 1e16f, 0.00001f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()}};
    const Json value = DocTree_to_value(DocTree{{node}, std::nullopt});
    EXPECT_EQ(common::json::to_string(value["tree"][0]["positions"]["bbox"][0]),
              "[0.10000000149011612,612.0,1.0000000272564224e16,9.999999747378752e-6,null,null]");
    // An unset base64 is still written, as null, rather than left out.
    EXPECT_TRUE(value["tree"][0]["base64"].is_null());
}

TEST(DocTreeWrite, KeysComeOutSortedWithEveryMember) {
    CitationBlock block;
    block.bbox = {1, 2, 3, 4};
    const Json value = DocTree_to_value(DocTree{{TreeNode{}}, std::vector<CitationBlock>{block}});
    // Collects the keys in the order the object yields them. ElementsAre then fails on a missing,
    // an additional or a misplaced key alike.
    const auto keys = [](const Json& object) {
        std::vector<std::string> out;
        for (const auto& [k, v] : object.items())
            out.push_back(k);
        return out;
    };
    using ::testing::ElementsAre;
    EXPECT_THAT(keys(value["tree"][0]),
                ElementsAre("base64", "display", "page_no", "positions", "stage", "text", "type"));
    EXPECT_THAT(keys(value["tree"][0]["display"]),
                ElementsAre("bottom", "left", "page_height", "page_width", "right", "top"));
    EXPECT_THAT(keys(value["tree"][0]["positions"]),
                ElementsAre("bbox", "page_height", "page_no", "page_width"));
    EXPECT_THAT(keys(value["citation_blocks"][0]),
                ElementsAre("bbox", "citation_text", "dest_page_no", "page_no", "page_size", "reference_text",
                            "text"));
}

TEST(DocTreeRead, ObjectAndArrayFormsReadAlike) {
    // This form carries two unknown keys, "score" and "Text", which must be ignored, and leaves
    // out base64 and citation_blocks. The array form gives both of those as explicit null, so
    // equality shows that absent and null read the same.
    const std::string object = std::string(R"({"tree":[{"display":)") + kDisplay + R"(,"positions":)" +
                               kPositions +
                               R"(,"page_no":3,"text":"t","type":"x","stage":"s","score":0.5,"Text":1}]})";
    const std::string array = "[[" + node_array("3") + "],null]";
    const auto a = DocTree_from_value(*common::json::parse(object));
    const auto b = DocTree_from_value(*common::json::parse(array));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->tree.at(0).page_no, 3);
    EXPECT_FALSE(a->tree.at(0).base64);
    EXPECT_FALSE(a->citation_blocks);
}

TEST(DocTreeRead, BoxNumbersRoundTripAtSinglePrecision) {
    TreeNode node;
    // The inner lists have two and three numbers, so box length must not be checked on reading.
    // 0.1f is written as 0.10000000149011612 and narrows back to the same float, which is why
    // exact equality holds.
    node.positions.bbox = {{0.1f, 3.0f}, {1.0f, 2.0f, 3.0f}};
    node.base64 = "AAAA";
    const DocTree tree{{node},
                       std::vector<CitationBlock>{CitationBlock{{1.5f}, 1, 2, "a", "b", "c", {595, 842}}}};
    const auto back = DocTree_from_value(*common::json::parse(pretty(tree)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tree);
}

TEST(DocTreeRead, BeyondFloatRangeReadsAsInfinity) {
    // The largest float is about 3.4e38, so 1e39 does not fit. The reader accepts it and keeps the
    // sign instead of reporting an error.
    const auto tree =
        DocTree_from_value(*common::json::parse(std::string(R"({"tree":[[)") + R"([1e39,-1e39,0,0,0,0],)" +
                                                kPositions + R"(,0,"t",null,"x","s"]]})"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->tree[0].display.left, std::numeric_limits<float>::infinity());
    EXPECT_EQ(tree->tree[0].display.top, -std::numeric_limits<float>::infinity());
}

struct ErrorCase {
    std::string json;
    std::string message;

    // The test framework finds this by argument-dependent lookup and shows the JSON input when a
    // case fails.
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.json; }
};

class DocTreeReadError : public ::testing::TestWithParam<ErrorCase> {};

// Compares the whole message, so a position or a path added to it would fail every error case.
TEST_P(DocTreeReadError, GivesTheReadersTextAlone) {
    EXPECT_EQ(read_error(GetParam().json), GetParam().message);
}

// Too few elements names the struct and its full count, while a surplus is reported as "fewer
// elements in array". Integers are strict: 3.0 is refused despite its whole value, and 2147483648
// is one past the i32 maximum. Elements are read in order, so where a bad display is followed by
// {} for positions, the message concerns the display. The key "Text" does not stand in for "text".
// The last case is the smallest array form that is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocTreeReadError,
    ::testing::Values(
        ErrorCase{"[[" + node_array("0", R"(,"t",null,"x")") + "]]",
                  "invalid length 6, expected struct TreeNode with 7 elements"},
        ErrorCase{R"({"tree":[)" + node_array("0", R"(,"t",null,"x","s",1)") + "]}",
                  "invalid length 8, expected fewer elements in array"},
        ErrorCase{R"({"tree":[)" + node_array("3.5") + "]}",
                  "invalid type: floating point `3.5`, expected i32"},
        ErrorCase{R"({"tree":[)" + node_array("3.0") + "]}",
                  "invalid type: floating point `3.0`, expected i32"},
        ErrorCase{R"({"tree":[)" + node_array("3000000000") + "]}",
                  "invalid value: integer `3000000000`, expected i32"},
        ErrorCase{R"({"tree":[)" + node_array("2147483648") + "]}",
                  "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{R"({"tree":[)" + node_array("0", R"(,null,null,"x","s")") + "]}",
                  "invalid type: null, expected a string"},
        ErrorCase{std::string(R"({"tree":[{"display":)") + kDisplay + R"(,"positions":)" + kPositions +
                      R"(,"page_no":1,"Text":"t","type":"x","stage":"s"}]})",
                  "missing field `text`"},
        ErrorCase{std::string(R"({"tree":[{"display":)") + kDisplay + R"(,"positions":)" + kPositions +
                      R"(,"page_no":1,"text":"t","type":"x"}]})",
                  "missing field `stage`"},
        ErrorCase{R"({"tree":[[[0,0,0,0,0,0,0],{},0,"t",null,"x","s"]]})",
                  "invalid length 7, expected fewer elements in array"},
        ErrorCase{
            R"({"tree":[[[0,0,0,0,0,0],{"page_no":{},"bbox":[],"page_width":0,"page_height":0},0,"t",null,"x","s"]]})",
            "invalid type: map, expected a sequence"},
        ErrorCase{R"({"tree":[[[0,0,0,0,0,null],{},0,"t",null,"x","s"]]})",
                  "invalid type: null, expected f32"},
        ErrorCase{R"({"tree":["x"]})", "invalid type: string \"x\", expected struct TreeNode"},
        ErrorCase{R"({"tree":[null]})", "invalid type: null, expected struct TreeNode"},
        ErrorCase{R"({"tree":[],"citation_blocks":[[[],1,2,"a","b","c",[1,2,3]]]})",
                  "invalid length 3, expected fewer elements in array"},
        ErrorCase{R"({"tree":null})", "invalid type: null, expected a sequence"},
        ErrorCase{"[[]]", "invalid length 1, expected struct DocTree with 2 elements"},
        ErrorCase{"17", "invalid type: integer `17`, expected struct DocTree"},
        ErrorCase{"[[],null]", "ok"}));

}  // namespace
}  // namespace quenda
