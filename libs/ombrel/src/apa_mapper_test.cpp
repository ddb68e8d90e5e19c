/*
 * Checks the APA path in its stages: reading a citation into authors, year and page, splitting a
 * year-and-page list, and finding the entry that agrees with all of them. The narrative shortcut
 * is held to the result of the plain pattern search. Log captures separate the quiet outcome,
 * where the text cites nothing, from the reported one, where a citation was read but no entry
 * fits.
 */
#include "ombrel/mappers/apa_mapper.hpp"

#include <gtest/gtest.h>

#include "test_logs.hpp"

namespace ombrel::mappers {
namespace {

using Authors = std::vector<std::string>;

TEST(ApaMapper, ParsesTheFirstCitation) {
    struct Case {
        std::string text;
        std::optional<CitationInfo> info;
    };
    // The citation text is the raw match, so it can end in the semicolon before a second work or
    // begin with a line break, while the authors are trimmed. Just the first work of "(Smith,
    // 2020; Taylor, 2019)" is read, and a repeated Smith is kept once.
    const Case cases[] = {
        {"See (Smith & Jones, 2020) here",
         CitationInfo{"(Smith & Jones, 2020)", {"Smith", "Jones"}, "2020", {}, false}},
        {"(Smith, Jones, & Lee, 2020, p. 12)",
         CitationInfo{"(Smith, Jones, & Lee, 2020, p. 12)", {"Smith", "Jones", "Lee"}, "2020", "12", false}},
        {"x (Smith et al., 2020) y", CitationInfo{"(Smith et al., 2020)", {"Smith"}, "2020", {}, true}},
        {"(Smith, 2020; Taylor, 2019)", CitationInfo{"(Smith, 2020;", {"Smith"}, "2020", {}, false}},
        {"(Taylor, 2019a)", CitationInfo{"(Taylor, 2019a)", {"Taylor"}, "2019a", {}, false}},
        {"(Smith, Smith, & Jones, 2020)",
         CitationInfo{"(Smith, Smith, & Jones, 2020)", {"Smith", "Jones"}, "2020", {}, false}},
        // Narrative form, only when the parenthetical one finds nothing.
        {"Smith and Jones (2020) showed",
         CitationInfo{"Smith and Jones (2020)", {"Smith", "Jones"}, "2020", {}, false}},
        {"Intro.\nAs shown by Smith (2020)",
         CitationInfo{"\nAs shown by Smith (2020)", {"As shown by Smith"}, "2020", {}, false}},
        // A year list the year pattern cannot read goes through the fallback reader.
        {"(Smith, 20201234)", CitationInfo{"(Smith, 20201234)", {"Smith"}, "20201234", {}, false}},
        {"No citation at all.", std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = apa_citation_info(apa_parenthetical_regex(), c.text);
        // The narrative pattern gets its turn after the parenthetical one has failed, so a
        // bracketed citation wins even if narrative text comes earlier.
        if (!info) {
            info = apa_citation_info(apa_narrative_regex(), c.text);
        }
        EXPECT_EQ(info, c.info) << c.text;
    }
}

TEST(ApaMapper, NarrativeShortcutAgreesWithAPlainSearch) {
    // The texts vary what stands before a bracketed year: no words, missing or doubled blanks,
    // nested brackets, accented letters, and years too short or never closed.
    const std::string texts[] = {
        "Smith and Jones (2020) showed",
        "Intro.\nAs shown by Smith (2020)",
        "(1999) first, then Lee et al. (2001a, p. 4) and Kim (2002)",
        "A, B, C, D, and E (2003)",
        "Done. Lee et al.  (2004) and more",
        "Done. Lee et al.(2004)",
        "Done.  (2004) x. (2005) Kim & Park, (2006)",
        "Odd ((2004) and x(2005) y (20) z (abcd) Lee, (2006)",
        "caf\u00e9 Ren\u00e9 (2007)",
        "no year here (19x) (  2008)",
        "Smith (2009",
        "",
    };
    for (const auto& text : texts) {
        // The plain search supplies the expected value, so a change to the narrative pattern has
        // to be matched in the shortcut.
        EXPECT_EQ(apa_narrative_citation_info(text), apa_citation_info(apa_narrative_regex(), text)) << text;
    }
}

TEST(ApaMapper, AuthorGroupHoldingAYearIsDropped) {
    // "2019, 2020" reads as a year caught by the author group; with no author left there is no citation.
    EXPECT_FALSE(apa_citation_info(apa_parenthetical_regex(), "(2019, 2020)"));
}

TEST(ApaMapper, SplitRefPaperList) {
    // The brackets are dropped and all eight digits are kept as the year.
    EXPECT_EQ(split_ref_paper_list("(20201234)"), (YearAndPage{"20201234", {}}));
    // With two years in the list the later one stays, so 2019 gives way to 2021x; the page loses
    // its "p.p." prefix and blanks.
    EXPECT_EQ(split_ref_paper_list(" 2019, 2021x, p.p. 7 "), (YearAndPage{"2021x", "7"}));
    // A page marker with no number leaves the page absent, and "abc" is no year, so the year stays
    // empty.
    EXPECT_EQ(split_ref_paper_list("p. , abc"), (YearAndPage{"", {}}));
}

TEST(ApaMapper, FindsTheEntry) {
    struct Case {
        std::string text, section;
        std::optional<std::string> reference;
    };
    // Each refusal differs from a match in one respect. "et al." needs a further author in the
    // entry, 2019a does not accept a plain 2019, and page 12 is found in 12-20 but not in 10-20.
    // Two names must come in citation order and be joined by "and" or "&", so a comma alone
    // between Smith and Jones fails.
    const Case cases[] = {
        {"(Smith et al., 2020)", "Smith, J., Brown, K. (2020). Title.\n",
         "Smith, J., Brown, K. (2020). Title."},
        {"(Smith et al., 2020)", "Smith, J. (2020). Title.\n", std::nullopt},
        {"(Taylor, 2019a)", "Taylor, A. (2019). Title.\n", std::nullopt},
        {"(Taylor, 2019a)", "Taylor, A. (2019a). Title.\n", "Taylor, A. (2019a). Title."},
        {"(Smith, Jones, & Lee, 2020, p. 12)", "Smith, A. and Jones, B. & Lee, C. (2020). T. J, 3, 10-20.\n",
         std::nullopt},
        {"(Smith, Jones, & Lee, 2020, p. 12)", "Smith, A. and Jones, B. & Lee, C. (2020). T. J, 3, 12-20.\n",
         "Smith, A. and Jones, B. & Lee, C. (2020). T. J, 3, 12-20."},
        // An entry that starts with the name takes the non-blank line before it along.
        {"(Smith, 2020)", "Adams, B. (2001). Other.\nSmith, J. (2020). Title.\n",
         "Adams, B. (2001). Other.\nSmith, J. (2020). Title."},
        {"(Smith, 2020)", "Adams, B. (2001). Other.\n\nSmith, J. (2020). Title.\n",
         "Smith, J. (2020). Title."},
        {"(Smith & Jones, 2020)", "Jones, K., & Smith, J. (2020). Title.\n", std::nullopt},
        {"(Smith & Jones, 2020)", "Smith, J., Jones, K. (2020). Title.\n", std::nullopt},
    };
    for (const auto& c : cases) {
        common::log::Capture capture;
        const auto found = apa_find_reference(c.text, c.section);
        // Stopping here on a mismatch makes it safe to dereference both optionals below.
        ASSERT_EQ(found.has_value(), c.reference.has_value()) << c.text << " in " << c.section;
        if (found) {
            EXPECT_EQ(found->reference, *c.reference);
            EXPECT_EQ(testing::count(capture, common::log::Level::error), 0u);
        } else {
            const auto records = capture.records();
            // Exactly one error also proves that the records are not empty, which the calls to
            // back() rely on.
            ASSERT_EQ(testing::count(capture, common::log::Level::error), 1u);
            EXPECT_EQ(records.back().target, "ombrel::mappers::apa_mapper::matcher");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(records.back().message.rfind("Can't find reference for citation: (", 0), 0u);
        }
    }
}

TEST(ApaMapper, NoCitationIsSilent) {
    common::log::Capture capture;
    EXPECT_FALSE(apa_find_reference("Nothing cited here.", "Smith, J. (2020).\n"));
    // Text without a citation must log nothing at any level, unlike a citation whose entry is
    // missing, which logs an error.
    EXPECT_TRUE(capture.records().empty());
}

TEST(ApaMapper, OpenCitationFollowedBySpacesStaysWithinTheSearchLimits) {
    // Written as a nested optional repetition, the year list backtracked exponentially here and ran into
    // the engine's limit, which is logged.
    common::log::Capture capture;
    // The bracket is never closed, so the search has to give up after trying the 40 blanks; an
    // empty log then shows that it failed as an ordinary non-match.
    EXPECT_FALSE(apa_find_reference("(Smith, 2020" + std::string(40, ' ') + "x", "Smith, J. (2020). T.\n"));
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace ombrel::mappers
