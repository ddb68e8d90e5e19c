/*
 * Exercises the GitHub repository code against local fake servers, and the version, page and text
 * readers directly. The Releases fixture plays the releases API with api_ and the asset downloads
 * with assets_; tests publish releases or script failures, call through repo(), then inspect the
 * result, the recorded requests and the recorded waits. Requests and waits accumulate within a
 * test, so later expectations include the earlier ones. The remaining tests need no fixture and
 * cover the async entry points, URL handling, tag parsing, JSON decoding and charset decoding.
 */
#include <gtest/gtest.h>

#include "test_support/fake_asset_host.hpp"
#include "test_support/fake_release_api.hpp"
#include "vastrel/async.hpp"
#include "vastrel/github.hpp"
#include "vastrel/vastrel.hpp"

namespace vastrel {
namespace {

using test_support::FakeAssetHost;
using test_support::FakeReleaseApi;
using test_support::HttpAction;

VersionReq req(const char* text) {
    return VersionReq::parse(text).value();
}

// Tests that expect an archive rely on the asset matcher accepting this target name.
std::string asset_name(const std::string& version) {
    return "postgresql-" + version + "-x86_64-unknown-linux-gnu.tar.gz";
}

class Releases : public ::testing::Test {
  protected:
    Releases() : api_("Halvcrest", "postgresql-binaries") {
        settings_.api_base = api_.url();
        // Records each wait instead of sleeping, so retry tests finish at once and can check the
        // durations. The random source is left at its default, which is why tests compare waits
        // with upper bounds and not exact values.
        settings_.download.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
    }
    // Builds a new repository from the current settings_ on each call, so a test can change
    // settings_ between calls. Passing them explicitly also keeps GITHUB_TOKEN out of the tests.
    GitHub repo() const { return GitHub::create(std::string(kDefaultReleasesUrl), settings_).value(); }

    // A release of VERSION whose archive and digest are served by the asset host.
    void publish(const std::string& version, const std::string& bytes,
                 std::optional<std::string> digest_text) {
        const std::string name = asset_name(version);
        // The .md5 entry is listed first, ahead of the archive itself, so a selection that simply
        // took the first asset would fail. Its file is not put on the asset host.
        std::vector<std::pair<std::string, std::string>> assets{
            {name + ".md5", assets_.url() + "/dl/" + name + ".md5"}, {name, assets_.url() + "/dl/" + name}};
        assets_.put("/dl/" + name, bytes);
        // With nullopt the release lists no .sha256 asset at all, which is the case of a missing
        // digest.
        if (digest_text) {
            assets.emplace_back(name + ".sha256", assets_.url() + "/dl/" + name + ".sha256");
            assets_.put("/dl/" + name + ".sha256", *digest_text, "text/plain; charset=utf-8");
        }
        api_.add_release(FakeReleaseApi::release("v" + version, assets));
    }
    // Uses the library's own hasher, so the published text agrees with what get_archive computes
    // for the same bytes.
    static std::string digest_of(const std::string& bytes) {
        return sha256_hasher(Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            .value();
    }

    FakeReleaseApi api_;
    FakeAssetHost assets_;
    GitHubSettings settings_;
    std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(Releases, HighestMatchingReleaseOverThreePages) {
    // The 210 releases fill pages of 100, 100 and 10. Most are 16.x and fail ">=17"; the special
    // tags place a match on the first page, an unparseable tag, a prerelease and two spellings of
    // 17.9.1 on the third page.
    for (int i = 0; i < 210; ++i) {
        std::string tag = "v16." + std::to_string(i) + ".0";
        if (i == 5)
            tag = "v17.5.0";
        if (i == 7)
            tag = "latest";
        // Higher than 17.9.1 in version order, yet the result below requires that ">=17" does not
        // pick this prerelease.
        if (i == 9)
            tag = "v18.0.0-rc.1";
        if (i == 205)
            tag = "REL-17.9.1";
        if (i == 206)
            tag = "v17.9.1";
        api_.add_release(FakeReleaseApi::release(tag, {}));
    }
    const auto version = repo().get_version(req(">=17"));
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->to_string(), "17.9.1");
    const auto requests = api_.requests();
    // Three pages with releases and the empty fourth that ends the listing.
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/repos/Halvcrest/postgresql-binaries/releases");
        EXPECT_EQ(requests[i].query, "page=" + std::to_string(i + 1) + "&per_page=100");
        EXPECT_EQ(requests[i].header("X-GitHub-Api-Version"), "2022-11-28");
        EXPECT_EQ(requests[i].header("User-Agent"), "vastrel/0.18.2");
        EXPECT_FALSE(requests[i].header("Authorization"));
    }
    // The first of equal versions is kept.
    const auto release = repo().get_release(req("=17.9.1"));
    ASSERT_TRUE(release);
    EXPECT_EQ(release->tag_name, "REL-17.9.1");
    EXPECT_EQ(repo().get_version(req("=19.0.0")).error().to_string(), "version not found for '=19.0.0'");
}

TEST_F(Releases, PagingStopsAtItsCap) {
    // Two pages cover the indices 0 to 199, so the best version seen is 17.0.199. The higher
    // 17.9.0 at index 240 would be on page 3, which must not be requested.
    for (int i = 0; i < 250; ++i)
        api_.add_release(FakeReleaseApi::release(i == 240 ? "v17.9.0" : "v17.0." + std::to_string(i), {}));
    settings_.max_pages = 2;
    EXPECT_EQ(repo().get_version(req(">=17")).value().to_string(), "17.0.199");
    EXPECT_EQ(api_.requests().size(), 2u);
}

TEST_F(Releases, ArchiveAndDigestAreFetchedAndChecked) {
    const std::string bytes = "archive bytes";
    // The digest file has the hash, two spaces, the file name and a newline, so the hash must be
    // picked out of the text.
    publish("17.5.1", bytes, digest_of(bytes) + "  " + asset_name("17.5.1") + "\n");
    const auto archive = repo().get_archive(req("=17.5.1"));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(std::string(archive->bytes.begin(), archive->bytes.end()), bytes);
    EXPECT_EQ(archive->name, asset_name("17.5.1"));
    EXPECT_EQ(assets_.count("/dl/" + asset_name("17.5.1")), 1u);
    EXPECT_EQ(assets_.count("/dl/" + asset_name("17.5.1") + ".sha256"), 1u);
    // The .md5 entry comes first in the listing, but must be passed over for the .sha256 one
    // without being downloaded.
    EXPECT_EQ(assets_.count("/dl/" + asset_name("17.5.1") + ".md5"), 0u);
}

TEST_F(Releases, DigestProblems) {
    const std::string bytes = "archive bytes";
    const std::string good = digest_of(bytes);
    std::string tampered = good;
    // Swaps the first character for a different hex digit, so the text still looks like a digest
    // and fails only in the comparison.
    tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
    std::string upper = good;
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    publish("17.1.0", bytes, tampered + "  file\n");
    publish("17.2.0", bytes, upper);
    publish("17.3.0", bytes, std::nullopt);
    EXPECT_EQ(repo().get_archive(req("=17.1.0")).error().to_string(),
              "Archive hash [" + good + "] does not match expected hash [" + tampered + "]");
    // The digest pattern accepts lower case only, so an upper-case digest is reported as not found
    // and not as a mismatch.
    EXPECT_EQ(repo().get_archive(req("=17.2.0")).error().to_string(),
              "asset hash not found for asset '" + asset_name("17.2.0") + "'");
    // Without a published digest the archive is refused rather than installed unchecked.
    EXPECT_EQ(repo().get_archive(req("=17.3.0")).error().kind, ArchiveError::Kind::AssetHashNotFound);
    // The only asset is for another platform, so the matcher accepts nothing and the placeholder
    // URL "x" is not used.
    api_.add_release(
        FakeReleaseApi::release("v17.4.0", {{"postgresql-17.4.0-x86_64-pc-windows-msvc.tar.gz", "x"}}));
    EXPECT_EQ(repo().get_archive(req("=17.4.0")).error().to_string(), "asset not found");
}

TEST_F(Releases, TransientStatusesAreRetriedWithinTheBackoffBounds) {
    api_.add_release(FakeReleaseApi::release("v17.5.0", {}));
    // Four answers of 503 use up the first attempt and its three retries, so the last one becomes
    // the error.
    api_.script({HttpAction::respond(503, "busy"), HttpAction::respond(503, "busy"),
                 HttpAction::respond(503, "busy"), HttpAction::respond(503, "busy")});
    const auto failed = repo().get_version(req("=17.5.0"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ArchiveError::Kind::IoFailure);
    EXPECT_NE(failed.error().text.find("503 Service Unavailable"), std::string::npos) << failed.error();
    EXPECT_EQ(api_.requests().size(), 4u);
    ASSERT_EQ(waits_.size(), 3u);
    // The upper bound doubles with each retry: 1000, 2000, then 4000 milliseconds.
    EXPECT_LT(waits_[0], std::chrono::milliseconds(1000));
    EXPECT_LT(waits_[1], std::chrono::milliseconds(2000));
    EXPECT_LT(waits_[2], std::chrono::milliseconds(4000));

    api_.script({HttpAction::respond(429, "slow down")});
    const auto after_429 = repo().get_version(req("=17.5.0"));
    ASSERT_TRUE(after_429) << after_429.error();
    EXPECT_EQ(api_.requests().size(), 4u + 3u);  // 429, then pages 1 and 2

    api_.script({HttpAction::respond(404, "{}")});
    const auto not_found = repo().get_version(req("=17.5.0"));
    ASSERT_FALSE(not_found);
    EXPECT_NE(not_found.error().text.find("404 Not Found"), std::string::npos) << not_found.error();
    // Seven requests so far plus one: a 404 is final and is not repeated.
    EXPECT_EQ(api_.requests().size(), 8u);
}

TEST_F(Releases, RefusedConnectionsFailAfterThreeRetries) {
    settings_.api_base = "http://127.0.0.1:" + std::to_string(test_support::refused_port());
    const auto failed = repo().get_version(req(">=17"));
    ASSERT_FALSE(failed);
    // After retries the message gives the count and not the cause. The number three comes from the
    // default policy, which the fixture leaves alone.
    EXPECT_EQ(failed.error().to_string(), "Request failed after 3 retries");
    EXPECT_EQ(waits_.size(), 3u);
}

TEST_F(Releases, ResetsBeforeTheAnswerAreRetriedButNotDuringTheBody) {
    const std::string bytes = "archive bytes";
    publish("17.5.0", bytes, digest_of(bytes));
    // Both connections are reset before a response head arrives, once at the API and once at the
    // asset host, and each request is expected to succeed on its second attempt.
    api_.script({HttpAction::reset()});
    assets_.script("/dl/" + asset_name("17.5.0"), {HttpAction::reset()});
    const auto archive = repo().get_archive(req("=17.5.0"));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(assets_.count("/dl/" + asset_name("17.5.0")), 2u);

    // Here the head and part of the body arrive before the reset. The count rises from 2 to 3,
    // which shows a single request without a retry.
    assets_.script("/dl/" + asset_name("17.5.0"), {HttpAction::reset_mid_body(std::string(100000, 'z'))});
    const auto cut = repo().get_archive(req("=17.5.0"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ArchiveError::Kind::IoFailure);
    EXPECT_EQ(assets_.count("/dl/" + asset_name("17.5.0")), 3u);
}

TEST_F(Releases, TheTokenGoesOnlyToTheApiHost) {
    settings_.token = "s3cret";
    // The fake API is reached over plain HTTP, where the token is withheld unless this flag is
    // set.
    settings_.token_over_plain_http = true;
    const std::string bytes = "archive bytes";
    publish("17.5.0", bytes, digest_of(bytes));
    assets_.put("/mirror", "[]");
    // The first listing is redirected to another host that answers "[]". That empty page ends the
    // search, so VersionNotFound shows the redirect was followed, and the request is recorded by
    // assets_ for the header check below.
    api_.script({HttpAction::redirect(assets_.other_host_url() + "/mirror")});
    EXPECT_EQ(repo().get_version(req(">=17")).error().kind, ArchiveError::Kind::VersionNotFound);
    ASSERT_TRUE(repo().get_archive(req("=17.5.0")));
    const auto api_requests = api_.requests();
    ASSERT_FALSE(api_requests.empty());
    for (const auto& r : api_requests)
        EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
    const auto asset_requests = assets_.requests();
    // At least the redirected listing, the archive and the digest; without this the loop could
    // pass on too few requests.
    ASSERT_GE(asset_requests.size(), 3u);
    for (const auto& r : asset_requests)
        EXPECT_FALSE(r.header("Authorization")) << r.path;

    // The origin still matches, so only the plain HTTP rule can keep the header away now.
    settings_.token_over_plain_http = false;
    ASSERT_TRUE(repo().get_version(req(">=17")));
    EXPECT_FALSE(api_.requests().back().header("Authorization"));
}

TEST(EntryPointTasks, RunOnTheRuntime) {
    // No repository is registered for this URL, so the error must come back through the task
    // instead of an exception.
    const auto version = common::block_on(async::get_version("https://example.com/x/y", VersionReq{}));
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().to_string(), "unsupported repository for 'https://example.com/x/y'");
    const auto extracted = common::block_on(async::extract("https://example.com/x/y", {}, "/tmp/none"));
    EXPECT_EQ(extracted.error().kind, ArchiveError::Kind::UnsupportedExtractor);
}

TEST(GitHubRepository, CreatedFromTheReleasesUrl) {
    GitHubSettings settings;
    settings.api_base = "https://api.example";
    // A trailing slash, a doubled leading slash, extra path segments and a query all lead to the
    // same releases URL, while url() returns the text as it was given.
    for (const char* url : {"https://github.com/Halvcrest/postgresql-binaries",
                            "https://github.com/Halvcrest/postgresql-binaries/",
                            "https://github.com//Halvcrest/postgresql-binaries/x/y?q=1"}) {
        const auto repo = GitHub::create(url, settings);
        ASSERT_TRUE(repo) << url;
        EXPECT_EQ(repo->releases_url(), "https://api.example/repos/Halvcrest/postgresql-binaries/releases");
        EXPECT_EQ(repo->url(), url);
        EXPECT_EQ(repo->name(), "GitHub");
    }
    EXPECT_EQ(GitHub::create("https://github.com/Halvcrest", settings).error().to_string(),
              "No repo in URL https://github.com/Halvcrest");
    // Without any path there is no owner either, and the error has the same kind as for a missing
    // repository.
    EXPECT_EQ(GitHub::create("https://github.com", settings).error().kind,
              ArchiveError::Kind::RepositoryFailure);
    EXPECT_EQ(GitHub::create("not a url", settings).error().kind, ArchiveError::Kind::ParseFailure);
}

TEST(GitHubRepository, VersionFromTag) {
    EXPECT_EQ(version_from_tag("v17.5.0").value().to_string(), "17.5.0");
    EXPECT_EQ(version_from_tag("REL-17.5.0").value().to_string(), "17.5.0");
    EXPECT_EQ(version_from_tag("17.5.0-rc.1").value().to_string(), "17.5.0-rc.1");
    // A version with two parts is rejected, not completed to 17.5.0.
    EXPECT_EQ(version_from_tag("v17.5").error().kind, ArchiveError::Kind::IoFailure);
    EXPECT_FALSE(version_from_tag("latest"));
}

TEST(ReleaseRecords, PageReader) {
    const std::string asset =
        R"({"url":"u","id":1,"node_id":"n","name":"a","label":null,"content_type":"c","state":"s","size":3,"browser_download_url":"b"})";
    // Builds one valid release object with two places to vary it: name replaces the "name" member
    // and extra is appended after the assets. The id is the largest signed 64-bit value.
    auto release = [&](const std::string& extra, const std::string& name = R"("name":null,)") {
        return R"({"url":"u","assets_url":"a","upload_url":"p","html_url":"h","id":9223372036854775807,"tag_name":"v1.0.0",)" +
               name + R"("draft":false,"prerelease":true,"assets":[)" + asset + "]" + extra + "}";
    };
    struct Case {
        std::string body;
        std::optional<std::string> error;  // a part of the reader's message
    };
    // Unknown members are skipped, even nested ones, and "Name" counts as unknown, so that case
    // also shows that "name" may be absent. A repeated or missing required field is an error. The
    // id 9223372036854775808 is one above the signed 64-bit maximum. A release may also be an
    // array of its ten fields in order, but not of nine.
    const Case cases[] = {
        {"[]", std::nullopt},
        {"[] x", "trailing characters"},
        {"[" + release(R"(,"author":{"x":[1,null]},"extra":null)") + "]", std::nullopt},
        {"[" + release("", R"("name":"Title",)") + "]", std::nullopt},
        {"[" + release("", R"("Name":"Title",)") + "]", std::nullopt},
        {"[" + release(R"(,"tag_name":"v1.0.0")") + "]", "duplicate field `tag_name`"},
        {R"([{"url":"u","assets_url":"a","upload_url":"p","html_url":"h","id":1,"tag_name":"t","name":"n","prerelease":false,"assets":[]}])",
         "missing field `draft`"},
        {R"([{"id":1}])", "missing field `url`"},
        {R"([{"url":"u","assets_url":"a","upload_url":"p","html_url":"h","id":9223372036854775808,"tag_name":"t","name":"n","draft":false,"prerelease":false,"assets":[]}])",
         "expected i64"},
        {R"([{"url":"u","assets_url":"a","upload_url":"p","html_url":"h","id":1,"tag_name":"t","name":"n","draft":"false","prerelease":false,"assets":[]}])",
         "expected a boolean"},
        {R"([["u","a","p","h",-1,"t","n",false,false,[]]])", std::nullopt},
        {R"([["u","a","p","h",-1,"t","n",false,false]])", "expected struct Release with 10 elements"},
        {"[" + release("") + ",5]", "invalid type"},
    };
    for (const auto& c : cases) {
        const auto page = read_release_page(c.body);
        if (!c.error) {
            EXPECT_TRUE(page) << c.body << "\n" << page.error().to_string();
        } else {
            ASSERT_FALSE(page) << c.body;
            EXPECT_NE(page.error().to_string().find(*c.error), std::string::npos) << page.error().to_string();
        }
    }
    const auto page = read_release_page("[" + release("") + "]").value();
    ASSERT_EQ(page.size(), 1u);
    // The largest id must survive exactly, which it would not if it passed through a double.
    EXPECT_EQ(page[0].id, 9223372036854775807);
    EXPECT_FALSE(page[0].name);
    ASSERT_EQ(page[0].assets.size(), 1u);
    EXPECT_EQ(page[0].assets[0].browser_download_url, "b");
}

TEST(DigestText, CharsetsAndByteOrderMarks) {
    // The literal is split because a hex escape takes in every hex digit that follows: "\xBFabc"
    // would be read as one oversized escape. The byte order mark must not appear in the result.
    EXPECT_EQ(decode_text("\xEF\xBB\xBF"
                          "abc",
                          std::nullopt),
              "abc");
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end: two bytes of mark and four of UTF-16LE text make 6.
    EXPECT_EQ(decode_text(std::string("\xFF\xFE"
                                      "a\0b\0",
                                      6),
                          std::nullopt),
              "ab");
    // Without a byte order mark, the charset in the content type decides.
    EXPECT_EQ(decode_text(std::string("\0a\0b", 4), "text/plain; charset=UTF-16BE"), "ab");
    EXPECT_EQ(decode_text("caf\xE9", "text/plain; charset=iso-8859-1"), "caf\xC3\xA9");
    // With no charset named the bytes are read as UTF-8, where a lone E9 is invalid and becomes
    // U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(decode_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vastrel
