/*
 * Exercises the release client from the download decision up to whole installs, against temporary
 * directories and two local servers. One fake server plays the release API, the other hands out
 * the assets, so the tests can tell which requests and headers reached which host. The
 * ReleaseFetch fixture points the client at them through environment variables and publishes
 * releases with different kinds of digest. The tests of github.json, of the decision table and of
 * the Tessary layouts need no server. Coroutines are run to their end with block_on.
 */
#include "../testing/packages.hpp"

#include <servicemanager/release_client.hpp>

#include <common/async.hpp>

#include <test_support/fake_asset_host.hpp>
#include <test_support/fake_release_api.hpp>
#include <test_support/matchers.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
using test_support::FakeAssetHost;
using test_support::FakeReleaseApi;
using test_support::HttpAction;
using test_support::TempDir;
using testing::make_tar_gz;
using testing::read_all;
using testing::sha256_hex;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read straight away.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(NeedDownload, DecisionTable) {
    struct Case {
        std::optional<std::string> github_json;  // none: no file
        std::string latest_tag;
        std::optional<std::size_t> cached_length;
        std::uint64_t latest_size;
        bool expected;
    };
    const std::string entry_140 = R"({"a.tgz": {"assets": "a.tgz", "tag": "1.4.0", "size": 5}})";
    // Only two rows skip the download. In the first, tags and all three sizes agree. In the other,
    // "v1.4.0" is no valid version, so the cached length 5 against the release size 5 decides,
    // although the record says 9.9.9 and size 1; its "extra" key also shows that unknown fields
    // are accepted. The rows with 1.5.0 on either side show that older and newer both count as
    // different, and "+b1" against "+b2" that the build part counts too.
    const std::vector<Case> cases = {
        {std::nullopt, "1.4.0", 5, 5, true},
        {"{}", "1.4.0", 5, 5, true},
        {R"({"a.tgz": {"assets": "a.tgz", "tag": "1.4.0", "size": -1}})", "1.4.0", 5, 5, true},
        {entry_140, "1.4.0", 5, 5, false},
        {entry_140, "1.4.0", 5, 6, true},
        {entry_140, "1.4.0", std::nullopt, 5, true},
        {entry_140, "1.5.0", 5, 5, true},
        {R"({"a.tgz": {"assets": "a.tgz", "tag": "1.5.0", "size": 5}})", "1.4.0", 5, 5, true},
        {R"({"a.tgz": {"assets": "a.tgz", "tag": "1.4.0+b1", "size": 5}})", "1.4.0+b2", 5, 5, true},
        {R"({"a.tgz": {"assets": "a.tgz", "tag": "9.9.9", "size": 1, "extra": [1]}})", "v1.4.0", 5, 5, false},
        {R"({"a.tgz": {"assets": "a.tgz", "tag": "9.9.9", "size": 1}})", "v1.4.0", 5, 6, true},
        {R"({"a.tgz": {"assets": "a.tgz", "tag": "x", "size": 5}})", "1.4.0", 5, 5, true},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so that no file left by an earlier row can affect a later
        // one.
        TempDir dir("svc-need-");
        if (c.github_json)
            write(dir / "github.json", *c.github_json);
        if (c.cached_length)
            write(dir / "a.tgz", std::string(*c.cached_length, 'x'));
        const bool got = common::block_on(
            need_download(dir / "github.json", c.latest_tag, "a.tgz", dir / "a.tgz", c.latest_size));
        EXPECT_EQ(got, c.expected) << c.github_json.value_or("(no file)") << " latest " << c.latest_tag;
    }
}

TEST(GithubConfigFile, ReadErrorsAndChecksum) {
    TempDir dir("svc-ghjson-");
    const auto missing = common::block_on(read_github_config(dir / "github.json"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "github config " + (dir / "github.json").string() + " not found");
    // The missing file gives the same fixed text that an unknown package would get.
    EXPECT_EQ(common::block_on(github_archive_checksum(dir.path(), "a.tgz")), "invalid-github-check-sum");

    // The fraction 1.5 does not fit the integer size, so the whole file is rejected at parsing.
    write(dir / "github.json", R"({"a.tgz": {"assets": "a.tgz", "tag": "1", "size": 1.5}})");
    const auto bad = common::block_on(read_github_config(dir / "github.json"));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), ::testing::StartsWith("parse github config err, "));

    // Size 0 is chosen to show that an existing record of an empty package yields "0", not the
    // fixed text for a missing one.
    const GithubConfig two{{"a.tgz", {"a.tgz", "1.0.0", 0}}, {"b.tgz", {"b.tgz", "2.0.0", 9}}};
    ASSERT_THAT(common::block_on(save_github_config(dir / "github.json", two)), test_support::IsOk());
    EXPECT_THAT(common::block_on(read_github_config(dir / "github.json")), test_support::IsOkAndHolds(two));
    EXPECT_EQ(common::block_on(github_archive_checksum(dir.path(), "a.tgz")), "0");
    EXPECT_EQ(common::block_on(github_archive_checksum(dir.path(), "b.tgz")), "9");
}

// Surrounds each test with a fake API, an asset host and an empty home directory. The servers are
// members, so they are already constructed when SetUp asks for the address of the API.
class ReleaseFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TESSARY_RELEASE_API", api.url().c_str(), 1);
        ::setenv("GITHUB_ACCESS_TOKEN", "secret-token", 1);
    }
    // The variables belong to the whole process, so they are removed again before other tests run.
    void TearDown() override {
        ::unsetenv("TESSARY_RELEASE_API");
        ::unsetenv("GITHUB_ACCESS_TOKEN");
    }
    // A release whose assets are served by the asset host; DIGEST_MODE: "api", "file", "wrong" or "none".
    void publish(const std::string& tag, const std::string& name, const std::string& body,
                 const std::string& digest_mode = "api") {
        std::vector<std::pair<std::string, std::string>> assets = {
            {name, host.other_host_url() + "/dl/" + name}};
        // The package lives on the asset host while the release is announced by the API, which
        // lets the tests see whether the token travels from one to the other.
        host.put("/dl/" + name, body);
        if (digest_mode == "file" || digest_mode == "wrong") {
            assets.emplace_back(name + ".sha256", host.other_host_url() + "/dl/" + name + ".sha256");
            // Written in the usual checksum form, so character 65 is a blank and the digest reader
            // accepts it. In "wrong" mode the 64 letters e are a well-formed digest, so the fault
            // shows only when the package is compared with it.
            host.put("/dl/" + name + ".sha256",
                     (digest_mode == "file" ? sha256_hex(body) : std::string(64, 'e')) + "  " + name + "\n");
        }
        auto release = FakeReleaseApi::release(tag, assets);
        // The size must be that of the real body, since the client records it and later measures
        // the cached file against it.
        release["assets"][0]["size"] = body.size();
        release["assets"][0]["created_at"] = "2025-05-01T00:00:00Z";
        // In mode "none" neither this field nor a checksum asset exists, which leaves the client
        // without a digest.
        if (digest_mode == "api")
            release["assets"][0]["digest"] = "sha256:" + sha256_hex(body);
        // Fills in the time for the checksum asset, if there is one; the package has had its own
        // since above.
        for (auto& a : release["assets"])
            if (!a.contains("created_at"))
                a["created_at"] = "2025-05-01T00:00:00Z";
        api.add_release(release);
    }
    KelAgentArchive agent(AgentProgram program = AgentProgram::Server) const {
        return kelagent_archive_new(dir.path(), program);
    }
    std::size_t asset_downloads() const { return host.count("/dl/norkel-ubuntu-22.04_x86_64.tar.gz"); }

    TempDir dir{"svc-release-"};
    FakeReleaseApi api{"Halvcrest", "KelAgent"};
    FakeAssetHost host;
    const std::string name = "norkel-ubuntu-22.04_x86_64.tar.gz";
};

TEST_F(ReleaseFetch, InstallsTheLatestAssetAndRecordsIt) {
    // Both programs are in one package, so the second install further down can do without a
    // download.
    const std::string package = make_tar_gz({{"server", "#!/bin/sh\n", 0755}, {"local-sync", "x", 0755}});
    publish("1.2.0", name, package);
    const auto server = agent();
    ASSERT_THAT(common::block_on(install_archive(server)), test_support::IsOk());
    EXPECT_EQ(read_all(dir / "kelagent" / "server"), "#!/bin/sh\n");
    const auto config = common::block_on(read_github_config(dir / "cache" / "github.json"));
    ASSERT_THAT(config, test_support::IsOk());
    EXPECT_EQ(config->at(name), (GhConfig{name, "1.2.0", package.size()}));

    // Headers in order, the token at the API only.
    const auto requests = api.requests();
    // One request for the release and one for the asset. No third is needed, because the digest is
    // part of the API answer in this mode.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/repos/Halvcrest/KelAgent/releases/latest");
    std::vector<std::string> names;
    // Keeps the headers the client sets on purpose and drops the others, such as those the HTTP
    // library adds. The order of arrival is preserved, so the comparison checks that as well.
    for (const auto& [key, value] : requests[0].headers)
        if (key == "User-Agent" || key == "Accept" || key == "Authorization" || key == "X-GitHub-Api-Version")
            names.push_back(key + ": " + value);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "User-Agent: ServiceManager", "Accept: application/vnd.github+json",
                         "Authorization: Bearer secret-token", "X-GitHub-Api-Version: 2022-11-28"}));
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
    // Covers the requests that reached the asset host; none of them may carry the token.
    for (const auto& r : host.requests())
        EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.path;

    // A second program of the same package comes from the cache.
    const auto sync = agent(AgentProgram::LocalSync);
    ASSERT_THAT(common::block_on(install_archive(sync)), test_support::IsOk());
    EXPECT_EQ(asset_downloads(), 1u);
    // Still the two requests of the first install, so the second one did not even ask for the
    // latest release.
    EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(ReleaseFetch, NoTokenSendsNothing) {
    ::unsetenv("GITHUB_ACCESS_TOKEN");
    // A release is published all the same, so the failure can come only from the missing token.
    publish("1.0.0", name, "x");
    const auto a = agent();
    auto failed = common::block_on(install_archive(a));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Download: Other: Can not get GITHUB_ACCESS_TOKEN");
    // The token is checked before the first request, so the API must not have heard anything.
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(ReleaseFetch, AssetChoiceAndDigests) {
    struct Case {
        std::string asset_name;
        std::string digest_mode;
        std::string error_start;  // empty: installs
    };
    const std::string package = make_tar_gz({{"server", "s", 0755}});
    // The first row differs from the wanted name only in upper case, which shows that names are
    // matched exactly. The others cover no digest at all, a digest that does not fit the package,
    // and one taken from the checksum asset.
    const std::vector<Case> cases = {
        {"NORKEL-ubuntu-22.04_x86_64.tar.gz", "api",
         "Download: Other: Can not found the latest release of " + name},
        {name, "none", "Download: Other: Can not found the digest of " + name},
        {name, "wrong",
         "Download: Other: " + name + " SHA-256 " + sha256_hex(package) + " does not match expected"},
        {name, "file", ""},
    };
    for (const auto& c : cases) {
        // Each case installs into its own home, since a package cached by another case could hide
        // the result.
        TempDir home("svc-release-case-");
        publish("2.0.0", c.asset_name, package, c.digest_mode);
        const auto a = kelagent_archive_new(home.path(), AgentProgram::Server);
        auto done = common::block_on(install_archive(a));
        if (c.error_start.empty()) {
            EXPECT_THAT(done, test_support::IsOk()) << c.digest_mode;
            EXPECT_TRUE(fs::exists(home / "kelagent" / "server"));
        } else {
            ASSERT_FALSE(done) << c.digest_mode;
            EXPECT_THAT(done.error().to_string(), ::testing::StartsWith(c.error_start));
            // After a refusal there must be neither a record nor an unpacked directory, whether
            // the failure came before or after the package was fetched.
            EXPECT_FALSE(fs::exists(home / "cache" / "github.json"));
            EXPECT_FALSE(fs::exists(home / "kelagent"));
        }
    }
}

TEST_F(ReleaseFetch, DuplicateNamesUseTheFirstAsset) {
    const std::string package = make_tar_gz({{"server", "first", 0755}});
    host.put("/dl/first", package);
    // This body is not a package, so an install that picked the second asset could not succeed.
    host.put("/dl/second", "second");
    auto release = FakeReleaseApi::release(
        "3.0.0", {{name, host.other_host_url() + "/dl/first"}, {name, host.other_host_url() + "/dl/second"}});
    for (auto& a : release["assets"])
        a["created_at"] = "2025-01-01T00:00:00Z";
    // Only the first asset gets a matching size and digest.
    release["assets"][0]["size"] = package.size();
    release["assets"][0]["digest"] = "sha256:" + sha256_hex(package);
    api.add_release(release);
    ASSERT_THAT(common::block_on(install_archive(agent())), test_support::IsOk());
    EXPECT_EQ(read_all(dir / "kelagent" / "server"), "first");
    EXPECT_EQ(host.count("/dl/second"), 0u);
}

TEST_F(ReleaseFetch, ErrorStatusesLeaveTheCacheAlone) {
    const std::string package = make_tar_gz({{"server", "s", 0755}});
    publish("1.0.0", name, package);
    ASSERT_THAT(common::block_on(install_archive(agent())), test_support::IsOk());
    // Kept as text, so the comparison below notices any rewriting of the file, not just a changed
    // record.
    const std::string before = read_all(dir / "cache" / "github.json");
    // With the package gone while its record remains, each install below has to ask the API again.
    fs::remove(dir / "cache" / name);
    for (int status : {403, 404, 429, 500}) {
        // Queues one answer per round for the release lookup. The four statuses are all reported
        // with the same prefix, although their causes differ.
        api.script({HttpAction::respond(status, R"({"message":"API rate limit exceeded"})")});
        auto failed = common::block_on(install_archive(agent()));
        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error().to_string(), ::testing::StartsWith("Download: HttpError: HTTP status "));
        EXPECT_EQ(read_all(dir / "cache" / "github.json"), before);
        EXPECT_FALSE(fs::exists(dir / "cache" / name));
    }
}

// Covers the step after unpacking on its own. The package is put straight into the cache, so
// nothing is fetched.
TEST(TessaryPackage, LayoutsAfterUnpack) {
    struct Case {
        std::vector<testing::Entry> entries;
        std::string error;  // empty: server and .env in place
    };
    // The first row needs both moves, the second already has the final layout and needs none. The
    // last two lack files: with both missing the server is named, and with only the settings
    // missing it is .env.
    const std::vector<Case> cases = {
        {{{"target/release/server", "s", 0755}, {".env.local", "A=1\n"}}, ""},
        {{{"server", "s", 0755}, {".env", "A=1\n"}}, ""},
        {{{"README", "r"}}, "UnPack: FileNotExits: {home}/tessary/server"},
        {{{"server", "s", 0755}}, "UnPack: FileNotExits: {home}/tessary/.env"},
    };
    for (const auto& c : cases) {
        TempDir home("svc-tessary-");
        const auto archive = tessary_archive_new(home.path());
        // Uses the file name of the archive object, because unpack() looks for the package under
        // that name in the cache.
        write(home / "cache" / archive.file_name(), make_tar_gz(c.entries));
        ASSERT_THAT(common::block_on(archive.unpack()), test_support::IsOk());
        auto post = common::block_on(archive.post_unpack());
        if (c.error.empty()) {
            EXPECT_THAT(post, test_support::IsOk());
            EXPECT_TRUE(fs::exists(home / "tessary" / "server"));
            EXPECT_EQ(read_all(home / "tessary" / ".env"), "A=1\n");
            // The old places must be empty: the files are moved, not copied. In the second row
            // they never existed, so the check holds there too.
            EXPECT_FALSE(fs::exists(home / "tessary" / "target" / "release" / "server"));
            EXPECT_FALSE(fs::exists(home / "tessary" / ".env.local"));
        } else {
            ASSERT_FALSE(post);
            std::string want = c.error;
            // The temporary directory gets its name at run time, so the table carries a 6
            // character placeholder that is replaced here.
            want.replace(want.find("{home}"), 6, home.path().string());
            EXPECT_EQ(post.error().to_string(), want);
        }
    }
}

}  // namespace
}  // namespace service_manager
