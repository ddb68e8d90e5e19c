/*
 * Checks the route from a paper's text to its style, reference section and resolved entry. Most
 * cases go through select_citation_mapper, whose result is either empty, a mapper alone, or a
 * mapper with a section. The remaining tests fix what a lookup does with an incomplete map, which
 * styles offer a citation pattern, and the exact expression built from author names.
 */
#include "ombrel/ombrel_mapper.hpp"

#include <gtest/gtest.h>

#include "test_logs.hpp"

namespace ombrel {
namespace {

TEST(OmbrelMapper, DetectsTheEarliestHeadingAndCutsTheSection) {
    // An absent style means that no mapper is expected. An absent section differs from an empty
    // one: "Works Cited: none" has no line feed right after the heading, whereas "Works Cited\n"
    // has one with nothing behind it.
    struct Case {
        std::string text;
        std::optional<CitationStyle> style;
        std::optional<std::string> section;
    };
    // The first heading in the text decides, so "Works Cited" before "References" gives MLA, and
    // the later heading stays inside the section. What follows "References" separates APA from
    // AMA: a name in one case, a number or bracket in the other. Headings are case-sensitive.
    const Case cases[] = {
        {"Body.\nReferences\nSmith, J. (2020).\n", CitationStyle::APA, "Smith, J. (2020).\n"},
        {"Body.\nReferences\n1. Smith J.\n", CitationStyle::AMA, "1. Smith J.\n"},
        {"Body.\nReferences\n[1] Smith J.\n", CitationStyle::AMA, "[1] Smith J.\n"},
        {"Works Cited\nQuill, A.\nReferences\nSmith\n", CitationStyle::MLA, "Quill, A.\nReferences\nSmith\n"},
        {"Notes.\nBibliographies\n1. A note\n", CitationStyle::Chicago, "1. A note\n"},
        // A quotation mark after the heading is neither APA nor AMA; a later signature decides.
        {"References\n\"Odd\"\nWorks Cited\nQuill\n", CitationStyle::MLA, "Quill\n"},
        // The section starts after the heading's first line-feed-ending occurrence, not the detected one.
        {"see References in Smith\nReferences\nSmith", CitationStyle::APA, "Smith"},
        {"CrossReferences Smith", CitationStyle::APA, std::nullopt},  // no word boundaries
        {"The References and notes", CitationStyle::APA, std::nullopt},
        {"References\n\n\n   Smith, J.", CitationStyle::APA, "   Smith, J."},
        {"References\r\nSmith, J.", CitationStyle::APA, "Smith, J."},
        {"Works Cited\n", CitationStyle::MLA, ""},
        {"Works Cited: none\n", CitationStyle::MLA, std::nullopt},
        {"REFERENCES\nSmith", std::nullopt, std::nullopt},
        {"Works cited\nSmith", std::nullopt, std::nullopt},
        {"Bibliography\nSmith", std::nullopt, std::nullopt},
        {"References:\nSmith", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const CitationMap map = select_citation_mapper(c.text);
        // Fatal on mismatch, because the style check below dereferences the mapper.
        ASSERT_EQ(map.mapper != nullptr, c.style.has_value()) << c.text;
        if (c.style) {
            EXPECT_EQ(map.mapper->style(), *c.style) << c.text;
        }
        EXPECT_EQ(map.ref_section, c.section) << c.text;
    }
}

TEST(OmbrelMapper, FindCitationReferenceNeedsMapperAndSection) {
    // "References" is followed by more words on its line, so the style is recognised but no
    // section can be cut. The text does hold a citation, which shows that the missing section
    // alone stops the lookup.
    const std::string text = "(Smith, 2020)\nReferences and more";
    const CitationMap map = select_citation_mapper(text);
    ASSERT_TRUE(map.mapper);
    EXPECT_FALSE(map.ref_section);
    common::log::Capture capture;
    EXPECT_FALSE(find_citation_reference(map, text));
    EXPECT_TRUE(capture.records().empty());  // no matcher ran
    EXPECT_FALSE(find_citation_reference(CitationMap{}, text));

    const std::string full =
        "See (Smith & Jones, 2020).\nReferences\nSmith, J., & Jones, K. (2020). A title. J, 1, 1-2.";
    // The whole paper serves as citation text too, so the citation is picked out of the body. The
    // entry ends without a line feed and must still be returned in full.
    EXPECT_EQ(
        find_citation_reference(select_citation_mapper(full), full),
        (CitationReference{"(Smith & Jones, 2020)", "Smith, J., & Jones, K. (2020). A title. J, 1, 1-2."}));
}

TEST(OmbrelMapper, OnlyApaHasACitationPattern) {
    const auto apa = make_mapper(CitationStyle::APA);
    ASSERT_NE(apa->citation_pattern(), nullptr);
    // Two separate mapper objects return the same address, so the pattern is shared between them
    // and outlives both.
    EXPECT_EQ(apa->citation_pattern(), make_mapper(CitationStyle::APA)->citation_pattern());  // built once
    // The accepted text has years and no opening parenthesis, and the rejected one has names
    // without a year.
    EXPECT_TRUE(apa->citation_pattern()->is_match("Smith & Jones, 2020; lee, 2019)"));
    EXPECT_FALSE(apa->citation_pattern()->is_match("Smith; Jones"));
    for (const auto style : {CitationStyle::MLA, CitationStyle::Chicago, CitationStyle::AMA}) {
        EXPECT_EQ(make_mapper(style)->citation_pattern(), nullptr) << style;
    }
}

TEST(OmbrelMapper, AuthorMatchExpr) {
    // No authors must give an empty string, with no stray separator.
    EXPECT_EQ(author_match_expr({}), "");
    EXPECT_EQ(author_match_expr({"Smith"}), "(?:.*?[^A-Za-z])?Smith(?:[^A-Za-z].*?)");
    // The separator stands only between names, never before the first. The text is compared
    // exactly because matchers append their own page or year part to it, so a changed ending would
    // alter what they accept.
    EXPECT_EQ(author_match_expr({"Smith", "Jones"}),
              "(?:.*?[^A-Za-z])?Smith(?:[^A-Za-z].*?)(?:and|&)(?:.*?[^A-Za-z])?Jones(?:[^A-Za-z].*?)");
}

}  // namespace
}  // namespace ombrel
