/*
 * Checks where the expected SHA-256 of a download may come from and what becomes of it: answer
 * headers, a .sha256 file beside the model, the home's digests.json or the release API. Loopback
 * servers play the model site, the storage host and the API, and environment variables point the
 * settings at them, so these must be set before an install begins. Accepted downloads are followed
 * to the installed bytes and mostly to the recorded digest. Refusals are checked by their message,
 * and for models also by what is left on disk. The last test covers leftovers of broken-off
 * downloads and needs no server.
 */
#include "../testing/packages.hpp"

#include <servicemanager/archive.hpp>
#include <servicemanager/settings.hpp>

#include <common/async.hpp>

#include <test_support/loopback_server.hpp>
#include <test_support/matchers.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;
using test_support::Reply;
using test_support::TempDir;
using testing::make_tar_gz;
using testing::read_all;
using testing::sha256_hex;

// toupper is undefined for negative values, which a plain char may hold, hence the step through
// unsigned char.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The RFC 9530 form of a SHA-256: base64 of the 32 bytes.
std::string base64_of_hex(const std::string& hex) {
    // Expects at least 64 hex digits: substr or stoi would throw on a string that ends too soon.
    unsigned char bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, so 64 is
    // enough room and the result can be read as a C string.
    unsigned char out[64] = {0};
    EVP_EncodeBlock(out, bytes, 32);
    return reinterpret_cast<char*>(out);
}

// A missing file gives a null value. That lets a test tell "nothing was ever recorded" by
// is_null(), and contains() on it is simply false.
nlohmann::json digests_in(const fs::path& home) {
    std::ifstream in(home / "digests.json");
    return in ? nlohmann::json::parse(in) : nlohmann::json();
}

TEST(PublishedDigest, HeaderAndFileForms) {
    const std::string hex = sha256_hex("x");
    const std::string b64 = base64_of_hex(hex);
    struct Case {
        common::http_client::Headers headers;
        std::optional<std::string> want;
    };
    // The cases fix these rules: header names match in any case, other algorithms in the list are
    // skipped, the colons around the base64 are required, and a hex digest comes back in lower
    // case. Cutting the base64 to 40 of its 44 characters leaves 30 bytes, too few for a SHA-256.
    // A plain ETag is not taken as a digest even when it looks like one.
    const std::vector<Case> cases = {
        {{{"Repr-Digest", "sha-256=:" + b64 + ":"}}, hex},
        {{{"repr-digest", "sha-512=:AAAA:, sha-256=:" + b64 + ":"}}, hex},
        {{{"Repr-Digest", "sha-256=:" + b64.substr(0, 40) + ":"}}, std::nullopt},
        {{{"Repr-Digest", "sha-256=" + b64}}, std::nullopt},
        {{{"X-Linked-Etag", "\"" + upper(hex) + "\""}}, hex},
        {{{"X-Linked-Etag", hex}}, hex},
        {{{"X-Linked-Etag", "\"abc\""}}, std::nullopt},
        // A broken Repr-Digest does not hide a usable X-Linked-Etag.
        {{{"Repr-Digest", "md5=:AAAA:"}, {"X-Linked-Etag", hex}}, hex},
        {{{"ETag", hex}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(digest_from_head(c.headers), c.want)
            << c.headers.front().name << ": " << c.headers.front().value;

    // The digest has to open the text; a blank, a line end or a star may follow it. Hex digits
    // further along, after other words, are not searched for.
    EXPECT_EQ(digest_from_sha256_file(upper(hex) + "  model.gguf\n"), hex);
    EXPECT_EQ(digest_from_sha256_file(hex + "\n"), hex);
    EXPECT_EQ(digest_from_sha256_file(hex + "*model.gguf"), hex);
    EXPECT_EQ(digest_from_sha256_file("not a digest " + hex), std::nullopt);
    EXPECT_EQ(digest_from_sha256_file(""), std::nullopt);
}

// Each test gets a fresh home and its own server. The archives read the site's address when they
// are built, so archive() gives the right URL only after SetUp has run.
class SiteDigest : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("TESSARY_MODEL_SITE", (site.url() + "/m").c_str(), 1); }
    // Without this, later tests in the same process would still be pointed at a server that is
    // gone.
    void TearDown() override { ::unsetenv("TESSARY_MODEL_SITE"); }
    // The Llm role fixes the directories the tests look in: cache/models/llm and models/llm under
    // the home. The name is given without its suffix, which the archive adds.
    ModelArchive archive(std::string name) const {
        return model_archive_with_home(home.path(), ModelFile{std::move(name), "", 0, ModelType::Llm});
    }
    TempDir home{"svc-digest-"};
    LoopbackServer site;
};

TEST_F(SiteDigest, APublishedDigestIsCheckedAndRecorded) {
    const std::string body = "model bytes";
    const std::string hex = sha256_hex(body);
    // One model for each place a digest can be published: the Repr-Digest header, the
    // X-Linked-Etag header and a separate .sha256 file. The body is the same, so all three must
    // end with the same recorded digest.
    site.on("GET", "/m/repr.gguf",
            Reply(200, body, "application/octet-stream")
                .with_header("Repr-Digest", "sha-256=:" + base64_of_hex(hex) + ":"));
    site.on("GET", "/m/etag.gguf",
            Reply(200, body, "application/octet-stream").with_header("X-Linked-Etag", "\"" + hex + "\""));
    site.on("GET", "/m/file.gguf", Reply(200, body, "application/octet-stream"));
    site.on("GET", "/m/file.gguf.sha256", Reply(200, hex + "  file.gguf\n", "text/plain"));
    for (const std::string name : {"repr", "etag", "file"}) {
        SCOPED_TRACE(name);
        const ModelArchive a = archive(name);
        ASSERT_THAT(common::block_on(install_archive(a)), test_support::IsOk());
        EXPECT_EQ(read_all(home / "models" / "llm" / (name + ".gguf")), body);
        EXPECT_EQ(digests_in(home.path())[name + ".gguf"], hex);
    }
    // Recorded: a second install takes the cached file without asking the site.
    const std::size_t before = site.request_count();
    const ModelArchive again = archive("repr");
    ASSERT_THAT(common::block_on(install_archive(again)), test_support::IsOk());
    EXPECT_EQ(site.request_count(), before);
}

TEST_F(SiteDigest, AWrongPublishedDigestInstallsNothing) {
    // The header carries the digest of "intact" while the body is "damaged", so the download
    // itself succeeds and only the comparison can fail.
    site.on(
        "GET", "/m/wrong.gguf",
        Reply(200, "damaged", "application/octet-stream").with_header("X-Linked-Etag", sha256_hex("intact")));
    const ModelArchive a = archive("wrong");
    // The call reports success because the download has merely been started. The mismatch shows up
    // only in the job's final status, which is why the test waits for it below.
    auto outcome = common::block_on(cache_or_download(a));
    ASSERT_THAT(outcome, test_support::IsOk());
    ASSERT_TRUE(outcome->started);
    const DownStatus final_status = common::block_on(wait_final(outcome->started->handle.status));
    EXPECT_EQ(final_status.kind, DownStatus::Kind::Error);
    EXPECT_THAT(final_status.message, ::testing::HasSubstr("does not match expected"));
    EXPECT_FALSE(fs::exists(home / "cache" / "models" / "llm" / "wrong.gguf"));
    // Stronger than the line before: the temporary file of the failed download must be gone too.
    EXPECT_TRUE(fs::is_empty(home / "cache" / "models" / "llm"));
    EXPECT_TRUE(digests_in(home.path()).is_null());
}

// One file served through a redirect, with the headers each of the two answers carries.
struct RedirectCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> on_redirect;  // headers of the 302
    std::vector<std::pair<std::string, std::string>> on_file;      // headers of the storage host's 200
    // When false, the job is expected to end in an error and to leave neither a cached nor an
    // installed file.
    bool installed;
};

// The usual public model site: the file's URL answers 302 to a storage host, and the digest rides on the
// 302. The first answer of the chain that carries a digest counts.
TEST_F(SiteDigest, ADigestOnTheRedirectCountsFirst) {
    const std::string body = "model bytes behind a redirect";
    const std::string hex = sha256_hex(body);
    const std::string other = sha256_hex("other bytes");
    // In "first" the two answers contradict each other. The body matches the digest on the 302, so
    // the install succeeds only if the storage host's header is ignored.
    const RedirectCase cases[] = {
        {"repr", {{"Repr-Digest", "sha-256=:" + base64_of_hex(hex) + ":"}}, {}, true},
        {"etag", {{"X-Linked-Etag", "\"" + hex + "\""}}, {}, true},
        {"first", {{"X-Linked-Etag", hex}}, {{"X-Linked-Etag", other}}, true},
        {"wrong", {{"X-Linked-Etag", "\"" + other + "\""}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply redirect(302, "", "text/plain");
        redirect.with_header("Location", site.url() + "/store/" + c.name + ".bin");
        for (const auto& [name, value] : c.on_redirect)
            redirect.with_header(name, value);
        Reply file(200, body, "application/octet-stream");
        for (const auto& [name, value] : c.on_file)
            file.with_header(name, value);
        site.on("GET", "/m/" + c.name + ".gguf", redirect);
        site.on("GET", "/store/" + c.name + ".bin", file);

        if (c.installed) {
            // The temporary archive lives until the end of the full expression, and block_on
            // returns before that, so the coroutine's reference to it stays valid.
            ASSERT_THAT(common::block_on(install_archive(archive(c.name))), test_support::IsOk());
            EXPECT_EQ(read_all(home / "models" / "llm" / (c.name + ".gguf")), body);
            EXPECT_EQ(digests_in(home.path())[c.name + ".gguf"], hex);
            continue;
        }
        auto outcome = common::block_on(cache_or_download(archive(c.name)));
        ASSERT_THAT(outcome, test_support::IsOk());
        ASSERT_TRUE(outcome->started);
        const DownStatus final_status = common::block_on(wait_final(outcome->started->handle.status));
        EXPECT_EQ(final_status.kind, DownStatus::Kind::Error);
        // The digest in the message shows that the value from the redirect was the one compared.
        EXPECT_THAT(final_status.message, ::testing::HasSubstr("does not match expected " + other));
        EXPECT_FALSE(fs::exists(home / "cache" / "models" / "llm" / (c.name + ".gguf")));
        EXPECT_FALSE(fs::exists(home / "models" / "llm" / (c.name + ".gguf")));
        // Tests for this one key rather than for a null value, since the earlier cases have
        // already recorded theirs in the same home.
        EXPECT_FALSE(digests_in(home.path()).contains(c.name + ".gguf"));
    }
    // The directory holds the models that were cached successfully, so it cannot be checked for
    // being empty; only partial files must be absent.
    for (const auto& entry : fs::directory_iterator(home / "cache" / "models" / "llm"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
}

TEST_F(SiteDigest, NoPublishedDigestRefusesAndNamesThePlaces) {
    site.on("GET", "/m/bare.gguf", Reply(200, std::string(100000, 'b'), "application/octet-stream"));
    const ModelArchive a = archive("bare");
    // Unlike a wrong digest, a missing one is an error of the call itself: no job is handed back
    // whose status could be awaited.
    auto outcome = common::block_on(cache_or_download(a));
    ASSERT_FALSE(outcome);
    // The whole text is compared, so a new place to look for digests, or a change in their order,
    // must be reflected here.
    EXPECT_EQ(
        outcome.error().to_string(),
        "Download: Other: no expected SHA-256 for bare.gguf (looked in: the built-in table, digests.json "
        "of the service home, the site's Repr-Digest and X-Linked-Etag, bare.gguf.sha256 beside it)");
    EXPECT_TRUE(fs::is_empty(home / "cache" / "models" / "llm"));
}

TEST_F(SiteDigest, AnUpperCaseDigestInTheUsersTableIsAccepted) {
    site.on("GET", "/m/own.gguf", Reply(200, "own", "application/octet-stream"));
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the install reads it.
    std::ofstream(home / "digests.json") << nlohmann::json{{"own.gguf", upper(sha256_hex("own"))}}.dump();
    const ModelArchive a = archive("own");
    ASSERT_THAT(common::block_on(install_archive(a)), test_support::IsOk());
    EXPECT_EQ(read_all(home / "models" / "llm" / "own.gguf"), "own");
    // The site was asked only for the file.
    EXPECT_EQ(site.request_count(), 1u);
}

TEST(ReleaseDigest, AFixedTagArtefactTakesTheReleaseApisDigest) {
    TempDir home("svc-release-digest-");
    LoopbackServer api;
    LoopbackServer downloads;
    const std::string package = make_tar_gz({{"bin/tool", "tool", 0755}});
    // Owner, repository, tag and file name are all taken from this path; the API route registered
    // below is built from the first three.
    const std::string path = "/Tindral/WasmEdge/releases/download/0.14.1/pkg.tar.gz";
    downloads.on("GET", path, Reply(200, package, "application/octet-stream"));
    // The asset's digest has a "sha256:" prefix and upper-case digits, while the record checked at
    // the end is bare and in lower case.
    api.on("GET", "/repos/Tindral/WasmEdge/releases/tags/0.14.1",
           Reply(200, R"({"tag_name":"0.14.1","assets":[{"id":7,"name":"pkg.tar.gz","size":)" +
                          std::to_string(package.size()) +
                          R"(,"created_at":"2025-01-01T00:00:00Z","digest":"sha256:)" +
                          upper(sha256_hex(package)) + R"("}]})"));
    ::setenv("TESSARY_RELEASE_API", api.url().c_str(), 1);
    ::setenv("GITHUB_ACCESS_TOKEN", "t0ken", 1);
    const FixedArchive archive(downloads.url() + path, "pkg.tar.gz", home / "pkg", home / "cache", "");
    // The outcome is kept and the variables are cleared before the first assertion, because a
    // failing ASSERT returns from the test and would leave them set for the next one.
    auto installed = common::block_on(install_archive(archive));
    ::unsetenv("TESSARY_RELEASE_API");
    ::unsetenv("GITHUB_ACCESS_TOKEN");
    ASSERT_THAT(installed, test_support::IsOk());
    EXPECT_EQ(read_all(home / "pkg" / "bin" / "tool"), "tool");
    // The archive was given only the package and cache directories, yet the record must land in
    // digests.json of the home that contains them.
    EXPECT_EQ(digests_in(home.path())["pkg.tar.gz"], sha256_hex(package));
    // Has to be an ASSERT, as the next line reads the first request.
    ASSERT_EQ(api.request_count(), 1u);
    EXPECT_EQ(api.requests()[0].header("Authorization"), std::optional<std::string>("Bearer t0ken"));
}

TEST(ReleaseDigest, WithoutOneTheRefusalNamesTheRelease) {
    TempDir home("svc-release-digest-");
    LoopbackServer api;
    // The release exists but lists no assets, so the lookup gets a valid answer with nothing in it
    // for a.tar.gz.
    api.on("GET", "/repos/o/r/releases/tags/v1", Reply(200, R"({"tag_name":"v1","assets":[]})"));
    ::setenv("TESSARY_RELEASE_API", api.url().c_str(), 1);
    ::setenv("GITHUB_ACCESS_TOKEN", "t0ken", 1);
    // The same server plays the download host, but no answer is registered for this path: the
    // refusal has to come from the missing digest.
    const FixedArchive archive(api.url() + "/o/r/releases/download/v1/a.tar.gz", "a.tar.gz", home / "a",
                               home / "cache", "");
    auto installed = common::block_on(install_archive(archive));
    ::unsetenv("TESSARY_RELEASE_API");
    ::unsetenv("GITHUB_ACCESS_TOKEN");
    ASSERT_FALSE(installed);
    // For a release file the message names the API, with the repository and tag read from the URL,
    // in place of the model site's headers.
    EXPECT_EQ(
        installed.error().to_string(),
        "Download: Other: no expected SHA-256 for a.tar.gz (looked in: the built-in table, digests.json of "
        "the service home, the release API's digest of a.tar.gz in o/r v1)");
}

TEST(StaleDownloads, OnlyFilesNoJobHoldsAreRemoved) {
    TempDir home("svc-stale-");
    const fs::path role = home / "cache" / "models" / "llm";
    fs::create_directories(role);
    // Two partial files of the same model that differ only in their 32-character token, as two
    // overlapping downloads would leave them.
    const fs::path gone = role / partial_download_name("m.gguf", std::string(32, 'a'));
    const fs::path held = role / partial_download_name("m.gguf", std::string(32, 'b'));
    // Has no token and so is not a name partial_download_name would give; the cleanup must leave
    // such files alone.
    const fs::path other = role / ".m.gguf.part";
    for (const auto& p : {gone, held, other})
        std::ofstream(p) << "part";
    // flock works on a read-only descriptor. The lock belongs to this open of the file, so another
    // open conflicts with it even within the same process, which lets the test play a running job.
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Gets the cache's root although the files lie two levels deeper, so the search has to descend
    // into models/llm.
    remove_stale_downloads(home / "cache");
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    ::close(fd);
}

}  // namespace
}  // namespace service_manager
