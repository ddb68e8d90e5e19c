/*
 * Checks the heading, caption and style rules on short literal inputs. The two text tests loop
 * over tables of cases, and the style test compares pairs directly.
 */
#include <gtest/gtest.h>

#include "stages/heading_rules.hpp"

namespace quenda::stages {
namespace {

struct TextCase {
    std::string text;
    bool expected;
};

// The rejected lines fail for different reasons: "412 sacks" goes on in lower case, "A. Ahlgren"
// has a letter with no number level after it, and "4 Discussion." ends in a full stop.
TEST(HeadingRules, NumberedHeadingsStandingOnTheirOwnLine) {
    const std::vector<TextCase> cases = {
        {"1 Introduction", true},
        {"2.1 Built-in named objects", true},
        {"A.3 Compiler options", true},
        {"12.4.1 Limits of a hand count", true},
        {"1. a binding, which gives a name to a", false},  // a list item
        {"1. Introduction", false},                        // the list form: only its font can tell
        {"412 sacks were counted in the north", false},
        {"2 weeks later the plots were sown", false},
        {"A. Ahlgren. Stock keeping in rural depots", false},
        {"3 The results of the study show that the method works well", false},  // eleven words
        {"4 Discussion.", false},
        {"Introduction", false},
    };
    for (const auto& c : cases) {
        // The text is streamed into the message so that a failure names its case; EXPECT lets the
        // remaining cases run.
        EXPECT_EQ(is_numbered_heading(c.text), c.expected) << c.text;
    }
}

// The separator decides: "Table 1 gives" has the label and number but no colon or full stop after
// them. "TABLE IV:" covers Roman numerals.
TEST(HeadingRules, CaptionLabelsWithTheirSeparator) {
    const std::vector<TextCase> cases = {
        {"Table 1: Sacks counted in each depot", true},
        {"Figure 2. Shelf rows", true},
        {"Fig. 3: Rows", true},
        {"TABLE IV: Counts", true},
        {"Table 1 gives the counts", false},
        {"Figure 1 shows the shelves", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starts_caption(c.text), c.expected) << c.text;
    }
}

// The 10.4 against 10 pair lies within the half-point tolerance, so neither size nor weight sets
// it above.
TEST(HeadingRules, LargerOrBolder) {
    EXPECT_TRUE(set_above({12.0F, false}, {10.0F, false}));
    EXPECT_TRUE(set_above({10.0F, true}, {10.0F, false}));
    EXPECT_FALSE(set_above({10.0F, false}, {10.0F, true}));
    EXPECT_FALSE(set_above({10.4F, false}, {10.0F, false}));
    EXPECT_FALSE(set_above({10.0F, true}, {12.0F, false}));
    EXPECT_FALSE(set_above({12.0F, true}, {0.0F, false}));  // no size known
}

}  // namespace
}  // namespace quenda::stages
