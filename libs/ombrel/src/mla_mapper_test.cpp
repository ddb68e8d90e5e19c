/*
 * Pins down how MLA citations are recognised and matched to entries, by calling mla_find_reference
 * on small hand-written sections. The tables cover which form wins, which texts are no citation at
 * all, and how name and page must stand in an entry. Captured logs tell the two kinds of failure
 * apart: no citation leaves no record, whereas a citation without an entry leaves exactly one
 * error.
 */
#include "ombrel/mappers/mla_mapper.hpp"

#include <gtest/gtest.h>

#include "test_logs.hpp"

namespace ombrel::mappers {
namespace {

TEST(MlaMapper, TakesTheDecidingFormAndFindsItsEntry) {
    // The blank lines keep entries apart: the expression can take in one line feed before a name
    // but not two. The third entry is indented to exercise trimming and has no space before its
    // page.
    const std::string section =
        "Heron, Ada. Birds. Press, 2001, p. 7.\n"
        "\n"
        "Quill, Ann, and Bo Tarn. A Book. Press, 2003, 12-30.\n"
        "\n"
        "  Maple, Cy, et al. Trees. Press, 2005, pp.9-20.\n";
    struct Case {
        std::string text;
        std::optional<CitationReference> found;
    };
    const Case cases[] = {
        {"As said (Quill and Tarn 12).",
         CitationReference{"(Quill and Tarn 12)", "Quill, Ann, and Bo Tarn. A Book. Press, 2003, 12-30."}},
        // A one-author citation anywhere wins over an earlier two-author one.
        {"(Quill and Tarn 3) then (Heron 7)",
         CitationReference{"(Heron 7)", "Heron, Ada. Birds. Press, 2001, p. 7."}},
        {"(Heron 7) and (Maple 9)", CitationReference{"(Heron 7)", "Heron, Ada. Birds. Press, 2001, p. 7."}},
        // The et-al form accepts the page digits anywhere after the name.
        {"(Maple et al. 9)",
         CitationReference{"(Maple et al. 9)", "Maple, Cy, et al. Trees. Press, 2005, pp.9-20."}},
        // The page is the start of a digit run.
        {"(Quill and Tarn 120)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mla_find_reference(c.text, section), c.found) << c.text;
    }
}

// Nearly every text departs from a valid form in one detail, such as a comma, a page range, an
// inner capital or a doubled space. Since no form matches, no lookup is attempted and the log must
// stay empty.
TEST(MlaMapper, FormsThatAreNoCitation) {
    const std::string section = "Quill, Ann. A Book. 12.\n";
    for (const std::string text :
         {"(Quill, 12)", "(Quill 12-15)", "(Quill p. 12)", "(MacLeaf 12)", "(O'Maple 12)", "(Q 12)",
          "(quill 12)", "(Quill & Tarn 12)", "(Quill et al.  12)", "(Quill et  al. 12)", "( Quill 12)",
          "(Quill 12 )", "no citation"}) {
        common::log::Capture capture;
        EXPECT_FALSE(mla_find_reference(text, section)) << text;
        EXPECT_TRUE(capture.records().empty()) << text;
    }
}

TEST(MlaMapper, EntryRules) {
    struct Case {
        std::string citation, entry;
        bool found;
    };
    // After the name the expression takes one non-letter, then needs white space before the page.
    // In "Quill 12" the only space is used up as the non-letter, whereas in "Quill, 12" the comma
    // fills that role. The et-al form drops the white space rule, so "pp.12" passes. Two authors
    // must appear in the order cited.
    const Case cases[] = {
        {"(Quill 12)", "QUILL, A. Title, 12.", false},      // case matters
        {"(Quill 12)", "Quillon, A. Title, 12.", false},    // the name ends at a non-letter
        {"(Quill 12)", "Quill, A. Title, 120-130.", true},  // page as the start of a digit run
        {"(Quill 12)", "Quill 12 and more", false},         // one space after the name is not enough
        {"(Quill 12)", "Quill, 12 and more", true},
        {"(Quill 12)", "Quill  12 and more", true},
        {"(Quill 12)", "Quill, A. pp.12-20.", false},  // white space must precede the page
        {"(Quill et al. 12)", "Quill, A. pp.12-20.", true},
        {"(Quill and Tarn 5)", "Quill, A. & Tarn, B. Title, 5.", true},
        {"(Quill and Tarn 5)", "Tarn, B. and Quill, A. Title, 5.", false},
    };
    for (const auto& c : cases) {
        common::log::Capture capture;
        // The added line feed ends the entry's line; the result is trimmed, so it must equal the
        // entry without it.
        const auto found = mla_find_reference(c.citation, c.entry + "\n");
        EXPECT_EQ(found.has_value(), c.found) << c.citation << " in " << c.entry;
        if (found) {
            EXPECT_EQ(found->reference, c.entry);
        } else {
            // A fatal check, because the next lines read the first record.
            ASSERT_EQ(capture.records().size(), 1u);
            EXPECT_EQ(capture.records()[0].message, "Can't find reference for citation: " + c.citation);
            EXPECT_EQ(capture.records()[0].target, "ombrel::mappers::mla_mapper::matcher");
        }
    }
}

// Only one line feed separates the entries here. The optional part before the name can cover the
// whole first line and use its line feed as the non-letter before "Quill", so the match starts at
// "Adams".
TEST(MlaMapper, EntryAfterANonBlankLineComesWithIt) {
    const auto found = mla_find_reference("(Quill 12)", "Adams, B. Other.\nQuill, A. Title, 12.\n");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->reference, "Adams, B. Other.\nQuill, A. Title, 12.");
}

}  // namespace
}  // namespace ombrel::mappers
