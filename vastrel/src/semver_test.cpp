/*
 * Table-driven tests for version parsing, requirement matching, ordering and the text of archive
 * errors. Each requirement row goes through VersionReq::parse and is then matched against, or
 * compared with, plain values, so a new rule usually needs just one more row. Failure messages
 * print the row's text, since the assertions sit in shared loops.
 */
#include <gtest/gtest.h>

#include "vastrel/error.hpp"
#include "vastrel/semver.hpp"

namespace vastrel {
namespace {

// Takes well-formed text only: value() throws on a parse error, which fails the test that called
// it.
Version v(const char* text) {
    return Version::parse(text).value();
}

TEST(Semver, RequirementMatching) {
    struct Case {
        const char* req;
        const char* version;
        bool matches;
    };
    // An omitted part widens the requirement: ">17" excludes 17.9.0 because it belongs to 17, and
    // a bare "17.5" acts like "^17.5". Caret holds the leftmost non-zero part, so "^0.2.3" stops
    // before 0.3.0. A pre-release matches only when the requirement itself names a pre-release of
    // the same three numbers.
    const Case cases[] = {
        {"=17.5.0", "17.5.0", true},
        {"=17.5.0", "17.5.1", false},
        {"=17.5.0", "17.5.0-rc.1", false},
        {">=17", "17.0.0", true},
        {">=17", "16.9.9", false},
        {">=17", "18.0.0-rc.1", false},
        {">17", "17.9.0", false},
        {">17", "18.0.0", true},
        {">17.5", "17.6.0", true},
        {"<18", "17.9.9", true},
        {"<18", "18.0.0", false},
        {"<=17.5.0", "17.5.0", true},
        {"~17.5", "17.5.9", true},
        {"~17.5", "17.6.0", false},
        {"~17.5.2", "17.5.1", false},
        {"^17.5.0", "17.9.0", true},
        {"^17.5.0", "18.0.0", false},
        {"17.5", "17.7.1", true},
        {"^0.2.3", "0.2.9", true},
        {"^0.2.3", "0.3.0", false},
        {"^0.0.3", "0.0.4", false},
        {"17.*", "17.4.2", true},
        {"17.*", "16.4.2", false},
        {"17.5.x", "17.5.3", true},
        {"*", "1.2.3", true},
        {"*", "1.2.3-alpha", false},
        {">=17, <18", "17.5.0", true},
        {">=17, <18", "18.0.0", false},
        {">=17.5.0-rc.1", "17.5.0-rc.2", true},
        {">=17.5.0-rc.1", "17.6.0-rc.1", false},
        {"=17.5.0-rc1", "17.5.0-rc1", true},
    };
    for (const auto& c : cases) {
        const auto req = VersionReq::parse(c.req);
        // ASSERT rather than EXPECT, because the next line dereferences req; a bad row therefore
        // ends the whole test.
        ASSERT_TRUE(req) << c.req << ": " << req.error();
        EXPECT_EQ(req->matches(v(c.version)), c.matches) << c.req << " vs " << c.version;
    }
}

TEST(Semver, DisplayAndExactness) {
    struct Case {
        const char* text;
        const char* shown;
        bool exact;
    };
    // Exact means one "=" comparator with all three numbers given; "=17.5" still spans many
    // patches, and a second comparator also rules it out.
    const Case cases[] = {
        {"=17.5.0", "=17.5.0", true},
        {"17.5", "^17.5", false},
        {">=17", ">=17", false},
        {"=17.5", "=17.5", false},
        {"=17.5.0, <18", "=17.5.0, <18", false},
        {"*", "*", false},
        {"17.*", "17.*", false},
        {"=17.5.0-rc1", "=17.5.0-rc1", true},
    };
    for (const auto& c : cases) {
        const auto req = VersionReq::parse(c.text).value();
        EXPECT_EQ(req.to_string(), c.shown);
        EXPECT_EQ(req.is_exact(), c.exact) << c.text;
    }
    EXPECT_EQ(VersionReq::parse("= 17.5.0").value(), VersionReq::parse("=17.5.0").value());
    EXPECT_NE(VersionReq::parse("=17.5.0-rc1").value(), VersionReq::parse("=17.5.0").value());
}

TEST(Semver, StrictVersionsAndOrder) {
    for (const char* bad : {"17.5", "v17.5.0", "17.05.0", "17.5.0-", "17.5.0-01", "1.2.3.4", "", "a.b.c"})
        EXPECT_FALSE(Version::parse(bad)) << bad;
    EXPECT_EQ(v("17.5.0-rc.1+build.5").to_string(), "17.5.0-rc.1+build.5");
    // Each neighbouring pair must be strictly ascending. Numeric identifiers compare as numbers
    // (beta.2 before beta.11) and rank below words (alpha.1 before alpha.beta), while build text
    // counts too: 1.0.0 sorts before 1.0.0+b1.
    const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                               "1.0.0",        "1.0.0+b1",      "1.0.1",
                               "1.10.0",       "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    for (const char* bad : {"", ">=", "1.x.3", "=1.2.3.4", "x.1"})
        EXPECT_FALSE(VersionReq::parse(bad)) << bad;
}

TEST(ArchiveErrorText, EveryKind) {
    EXPECT_EQ(ArchiveError::asset_not_found().to_string(), "asset not found");
    EXPECT_EQ(ArchiveError::asset_hash_not_found("a.tar.gz").to_string(),
              "asset hash not found for asset 'a.tar.gz'");
    EXPECT_EQ(ArchiveError::hash_mismatch("ab", "cd").to_string(),
              "Archive hash [ab] does not match expected hash [cd]");
    // An io error shows its message unchanged, whereas the other kinds that carry text wrap it in
    // a fixed phrase.
    EXPECT_EQ(ArchiveError::io("boom").to_string(), "boom");
    EXPECT_EQ(ArchiveError::poisoned_lock().to_string(),
              "poisoned lock 'poisoned lock: another task failed inside'");
    EXPECT_EQ(ArchiveError::unsupported_repository(" u ").to_string(), "unsupported repository for ' u '");
    EXPECT_EQ(ArchiveError::unsupported_extractor("u").to_string(), "unsupported extractor for 'u'");
    EXPECT_EQ(ArchiveError::unsupported_hasher("u").to_string(), "unsupported hasher for 'u'");
    EXPECT_EQ(ArchiveError::unsupported_matcher("u").to_string(), "unsupported matcher for 'u'");
    EXPECT_EQ(ArchiveError::version_not_found("=17.5.0").to_string(), "version not found for '=17.5.0'");
}

}  // namespace
}  // namespace vastrel
