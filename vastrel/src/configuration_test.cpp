/*
 * Tests of the registries' default choices, of registration order and failures, and of the entry
 * points, matcher, hasher and exact requirement built on them. The registries are shared by the
 * whole process, so a test that registers something does it through in_child, where the change
 * dies with the child. Tests that only look up run in the parent and rely on the defaults being
 * untouched.
 */
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vastrel/vastrel.hpp"

namespace vastrel {
namespace {

// A std::string, because the lookups take one and the cases append to it.
const std::string kUrl(kDefaultReleasesUrl);

// The rows show how strictly each registry reads the URL: a suffix such as "/" or "-fork" loses
// only the matcher, while another scheme, host or letter case in the owner's name loses all four.
TEST(Registries, DefaultConfigurationByUrl) {
    struct Case {
        std::string url;
        bool repository, matcher, extractor, hasher;
    };
    const Case cases[] = {
        {kUrl, true, true, true, true},
        {kUrl + "/", true, false, true, true},
        {kUrl + "-fork", true, false, true, true},
        {"https://github.com/halvcrest/postgresql-binaries", false, false, false, false},
        {"http://github.com/Halvcrest/postgresql-binaries", false, false, false, false},
        {"https://example.com/Halvcrest/postgresql-binaries", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bool(repository_registry_get(c.url)), c.repository) << c.url;
        EXPECT_EQ(bool(matcher_registry_get(c.url)), c.matcher) << c.url;
        EXPECT_EQ(bool(extractor_registry_get(c.url)), c.extractor) << c.url;
        EXPECT_EQ(bool(hasher_registry_get(c.url, "sha256")), c.hasher) << c.url;
    }
    EXPECT_EQ(matcher_registry_get(kUrl + "/").error().to_string(),
              "unsupported matcher for '" + kUrl + "/'");
    EXPECT_EQ(repository_registry_get("https://x/y/z").error().to_string(),
              "unsupported repository for 'https://x/y/z'");
    // Near misses of "sha256" in case, length and trailing space are refused too. The error names
    // the URL, not the extension.
    for (const char* ext : {"SHA256", "sha256 ", "sha25", "md5", ""})
        EXPECT_EQ(hasher_registry_get(kUrl, ext).error().to_string(), "unsupported hasher for '" + kUrl + "'")
            << ext;
    EXPECT_EQ((*repository_registry_get(kUrl))->name(), "GitHub");
}

// Tests that change the process-wide registries run in a child process of their own.
void in_child(void (*body)()) {
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Registries, LaterRegistrationsWinAndPredicateFailuresEndTheLookup) {
    in_child([] {
        ASSERT_TRUE(extractor_registry_register(
            [](const std::string& url) -> tl::expected<bool, ArchiveError> { return url.starts_with(kUrl); },
            [](Bytes, ExtractDirectories) -> tl::expected<Paths, ArchiveError> {
                return Paths{"/registered"};
            }));
        // The default extractor supports kUrl as well, so getting "/registered" back proves that
        // the newer entry was asked first.
        const auto extractor = extractor_registry_get(kUrl);
        ASSERT_TRUE(extractor);
        EXPECT_EQ((*extractor)({}, ExtractDirectories{}).value(), Paths{"/registered"});

        // This predicate fails instead of answering no. The default matcher behind it would accept
        // kUrl, yet the lookup returns the error and does not go on to it.
        ASSERT_TRUE(matcher_registry_register(
            [](const std::string&) -> tl::expected<bool, ArchiveError> {
                return tl::unexpected(ArchiveError::unexpected("predicate failed"));
            },
            &asset_matcher));
        EXPECT_EQ(matcher_registry_get(kUrl).error().to_string(), "predicate failed");
    });
}

TEST(Registries, AnExceptionInsideALookupPoisonsOnlyThatRegistry) {
    in_child([] {
        ASSERT_TRUE(hasher_registry_register(
            [](const std::string&, const std::string&) -> tl::expected<bool, ArchiveError> {
                throw std::runtime_error("boom");
            },
            &sha256_hasher));
        // The first lookup lets the predicate's exception through to the caller. The second no
        // longer reaches the predicate: it reports the poisoned lock as an ordinary error value.
        EXPECT_THROW((void)hasher_registry_get(kUrl, "sha256"), std::runtime_error);
        EXPECT_EQ(hasher_registry_get(kUrl, "sha256").error().to_string(),
                  "poisoned lock 'poisoned lock: another task failed inside'");
        // The matcher registry still answers, so the poisoning is not shared between registries.
        EXPECT_TRUE(matcher_registry_get(kUrl));
    });
}

TEST(AssetMatcher, ExactNameForTheVersion) {
    const auto v = Version::parse("17.5.0").value();
    EXPECT_TRUE(asset_matcher("", "postgresql-17.5.0-x86_64-unknown-linux-gnu.tar.gz", v).value());
    // In turn: another platform, different letter case, the digest file beside the archive, and
    // another patch version.
    for (const char* name : {"postgresql-17.5.0-x86_64-pc-windows-msvc.tar.gz",
                             "PostgreSQL-17.5.0-x86_64-unknown-linux-gnu.tar.gz",
                             "postgresql-17.5.0-x86_64-unknown-linux-gnu.tar.gz.sha256",
                             "postgresql-17.5.1-x86_64-unknown-linux-gnu.tar.gz"})
        EXPECT_FALSE(asset_matcher("", name, v).value()) << name;
    // The pre-release is part of the expected name, between the patch number and the platform.
    EXPECT_TRUE(asset_matcher("", "postgresql-17.5.0-rc.1-x86_64-unknown-linux-gnu.tar.gz",
                              Version::parse("17.5.0-rc.1").value())
                    .value());
}

TEST(Sha256Hasher, KnownDigests) {
    // Empty input is valid and has a digest of its own; the default span passes a null pointer
    // with length 0.
    EXPECT_EQ(sha256_hasher({}).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    // The span covers the three characters without the terminating null, which would change the
    // digest.
    EXPECT_EQ(sha256_hasher(Bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())).value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ExactVersionReq, AcceptsOnlyThatVersion) {
    const auto req = exact_version_req(Version::parse("17.5.0").value()).value();
    EXPECT_EQ(req.to_string(), "=17.5.0");
    EXPECT_TRUE(req.matches(Version::parse("17.5.0").value()));
    EXPECT_FALSE(req.matches(Version::parse("17.5.1").value()));
    // The pre-release is refused because "=17.5.0" names no pre-release of its own.
    EXPECT_FALSE(req.matches(Version::parse("17.5.0-rc.1").value()));
}

TEST(EntryPoints, UnsupportedUrlsAndOneMapping) {
    EXPECT_EQ(get_version("https://example.com/a/b", VersionReq{}).error().kind,
              ArchiveError::Kind::UnsupportedRepository);
    // The lookup fails before the extractor is called, so nothing is written to the output path.
    EXPECT_EQ(extract("https://example.com/a/b", {}, "/tmp/x").error().kind,
              ArchiveError::Kind::UnsupportedExtractor);
    in_child([] {
        ASSERT_TRUE(extractor_registry_register(
            [](const std::string& url) -> tl::expected<bool, ArchiveError> {
                return url == "test://one-mapping";
            },
            [](Bytes, ExtractDirectories dirs) -> tl::expected<Paths, ArchiveError> {
                auto dir = dirs.lookup("anything");
                if (!dir)
                    return tl::unexpected(dir.error());
                return Paths{*dir, dirs.debug()};
            }));
        const auto result = extract("test://one-mapping", {}, "/out");
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)[0], "/out");
        EXPECT_EQ((*result)[1], R"(ExtractDirectories { mappings: [(".*", "/out")] })");
    });
}

}  // namespace
}  // namespace vastrel
