/*
 * Checks the AMA lookup from citation text to reference entry through its free functions. The
 * cases fix which number is chosen, what text is reported as the citation and which entry line
 * comes back, and a log capture checks the warnings given when more than one number could have
 * been meant.
 */
#include "ombrel/mappers/ama_mapper.hpp"

#include <gtest/gtest.h>

#include "test_logs.hpp"

namespace ombrel::mappers {
namespace {

// Each number of a run once took a copy of the whole run: 180 KB of text ran out of memory.
TEST(AmaMapper, ALongRunOfNumbersIsReadInLinearMemory) {
    std::string run;
    for (int i = 0; i < 20000; ++i) {
        run += "1,2,3,4,5,6,7,8,9,";
    }
    // The run holds 180,000 numbers, yet only the first, 1, decides the entry.
    const auto found = ama_find_reference("cited " + run, "[1] Adams B. One.\n");
    ASSERT_TRUE(found.has_value());
    // The comma that ends the run belongs to no number, so the expected citation is one character
    // shorter.
    EXPECT_EQ(found->citation, run.substr(0, run.size() - 1));
    EXPECT_EQ(found->reference, "[1] Adams B. One.");
}

TEST(AmaMapper, FirstNumberLooksUpItsBracketedEntry) {
    const std::string section =
        "[1] Adams B. One.\n"
        "[2] Brown C. Two.\n"
        "[3] Cole D. Three, see [5].\n"
        "  [5] Evans F. Five.\r\n"
        "[7] Grey H. Seven.\n"
        "[ 8 ] Hill I. Eight.\n"
        "9. Ives J. Nine.\n";
    struct Case {
        std::string text;
        std::optional<CitationReference> found;
        std::size_t warnings;
    };
    // The first number that fits 64 bits decides: "1,234" looks up 1, while the twenty nines
    // overflow and are passed over for 3. A blank ends the run, so "[2, 5]" reports just "2". When
    // the chosen number has no entry, as with [4], the later [2] is not tried.
    const Case cases[] = {
        {"as shown [2].", CitationReference{"2", "[2] Brown C. Two."}, 0},
        {"as shown [2,5].", CitationReference{"2,5", "[2] Brown C. Two."}, 1},
        {"as shown [2, 5].", CitationReference{"2", "[2] Brown C. Two."}, 1},
        {"range 2-4", CitationReference{"2", "[2] Brown C. Two."}, 1},
        {"value 1,234", CitationReference{"1,234", "[1] Adams B. One."}, 1},
        {"cited 007", CitationReference{"007", "[7] Grey H. Seven."}, 0},
        // The first [5] of the section is inside another entry; the match runs to the end of that line.
        {"see 5", CitationReference{"5", "[5]."}, 0},
        {"a 99999999999999999999 b 3", CitationReference{"3", "[3] Cole D. Three, see [5]."}, 0},
        {"digits \u0663 then 1", CitationReference{"1", "[1] Adams B. One."}, 0},
        {"only first: [4] [2]", std::nullopt, 1},
        {"[8] and", std::nullopt, 0},
        {"[9] and", std::nullopt, 0},
        {"no digits here", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the warnings of one text out of the next count.
        common::log::Capture capture;
        EXPECT_EQ(ama_find_reference(c.text, section), c.found) << c.text;
        EXPECT_EQ(testing::count(capture, common::log::Level::warn), c.warnings) << c.text;
        EXPECT_EQ(testing::count(capture, common::log::Level::error), 0u) << c.text;
    }
}

TEST(AmaMapper, ReferencePatternAndMessages) {
    const auto [text, re] = ama_reference_regex(AmaCitationEntry{"007", 7});
    EXPECT_EQ(text, "007");
    // The number, not the text, goes into the pattern, so the leading zeros are gone; the lazy
    // tail ends the entry at its first line break.
    EXPECT_EQ(re.pattern(), R"(\s*\[7\].*?(?:$|\n))");

    common::log::Capture capture;
    ama_find_reference("See [2,5].", "[2] B.\n");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              "find multiple citations in the citation text: See [2,5]., choose the first.");
    EXPECT_EQ(records[0].target, "ombrel::mappers::ama_mapper::matcher");
    EXPECT_EQ(records[1].level, common::log::Level::debug);
    // The logged match still has its line break, written as a backslash and n, whereas the
    // returned reference is trimmed.
    EXPECT_EQ(records[1].message, "found reference for citation '2,5': [2] B.\\n");
}

}  // namespace
}  // namespace ombrel::mappers
