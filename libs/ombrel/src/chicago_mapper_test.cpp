/*
 * Feeds citation texts with superscript digits to chicago_find_reference and checks which line of
 * the reference section comes back. Each table case runs under a log capture, so the result and
 * the number of warnings and errors are asserted together. A second test pins the exact wording of
 * the messages, because they carry the input text and the chosen run.
 */
#include "ombrel/mappers/chicago_mapper.hpp"

#include <gtest/gtest.h>

#include "test_logs.hpp"

namespace ombrel::mappers {
namespace {

// Pads each line with spaces on both sides, so an expected "Note 12." also proves that the
// selected line is trimmed.
std::string numbered_lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
        s += "  Note " + std::to_string(i) + ".  \n";
    }
    return s;
}

TEST(ChicagoMapper, SuperscriptRunSelectsTheLine) {
    struct Case {
        std::string text, section;
        std::optional<CitationReference> found;
        std::size_t warnings, errors;
    };
    const Case cases[] = {
        {"A claim\u00b9 here.", "First note.\nSecond note.\n", CitationReference{"\u00b9", "First note."}, 0,
         0},
        {"A claim\u00b9\u00b2.", numbered_lines(12), CitationReference{"\u00b9\u00b2", "Note 12."}, 0, 0},
        {"One\u00b2 and two\u00b3.", numbered_lines(3), CitationReference{"\u00b2", "Note 2."}, 1, 0},
        // Signs in the ranges that are no superscript digits yield no candidate and no warning.
        {"At 25 \u00b0C, x\u207b, H\u2082O, x\u207f, then\u2074.", numbered_lines(4),
         CitationReference{"\u2074", "Note 4."}, 0, 0},
        {"Mixed \u00b9\u207b\u00b2 run.", numbered_lines(12), std::nullopt, 0, 0},
        {"Zero\u2070.", numbered_lines(3), std::nullopt, 0, 1},
        {"Far\u2079.", numbered_lines(3), std::nullopt, 0, 1},
        {"Blank\u00b2.", "a\n\nc\n", CitationReference{"\u00b2", ""}, 0, 0},
        {"Crlf\u00b9.", "First\r\nSecond\r\n", CitationReference{"\u00b9", "First"}, 0, 0},
        {"No note.", "First\n", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        // A new capture per iteration keeps the counts of one case out of the next.
        common::log::Capture capture;
        EXPECT_EQ(chicago_find_reference(c.text, c.section), c.found) << c.text;
        EXPECT_EQ(testing::count(capture, common::log::Level::warn), c.warnings) << c.text;
        EXPECT_EQ(testing::count(capture, common::log::Level::error), c.errors) << c.text;
    }
}

TEST(ChicagoMapper, MessagesNameTheTextAndTheRun) {
    common::log::Capture capture;
    // Two runs and an empty section make one call produce both records, the warning first and then
    // the failed lookup.
    chicago_find_reference("a\u00b9 b\u00b2", "");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              "find multiple citations in the citation text: a\u00b9 b\u00b2, choose the first.");
    EXPECT_EQ(records[1].message, "Can't find reference for citation: \u00b9");
    EXPECT_EQ(records[1].target, "ombrel::mappers::chicago_mapper::matcher");
}

}  // namespace
}  // namespace ombrel::mappers
