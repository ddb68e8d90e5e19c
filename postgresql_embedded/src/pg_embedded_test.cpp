/*
 * Checks the cluster handle without a working database server: default settings, the choice of
 * installation directory, the reported status, the error kind of each failing step, cleanup and
 * downloads. The states are staged on disk, with empty directories named after versions, a bare
 * postgresql.conf, and pid files that point at processes forked here. The fixture keeps
 * installation and data under a temporary directory of each test and makes handles persistent, so
 * that dropping one leaves the staged files for the next. The download test talks to local fakes
 * of the release API and the asset host.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "postgresql_embedded/pg_embedded.hpp"
#include "test_support/fake_asset_host.hpp"
#include "test_support/fake_release_api.hpp"
#include "test_support/files.hpp"
#include "vastrel/github.hpp"
#include "vastrel/vastrel.hpp"

namespace postgresql_embedded {
namespace {

namespace fs = std::filesystem;

vastrel::VersionReq req(const char* text) {
    return vastrel::VersionReq::parse(text).value();
}

// A process whose command line is that of a server started on DATA_DIR: `postgres -c ... -D DATA_DIR`.
pid_t posing_postmaster(const fs::path& data_dir) {
    // bash replaces itself with sh under the name postgres, and $0 is the data directory, so the
    // arguments read postgres, -c, the script, -D, DATA_DIR. The ":" after sleep keeps sh alive as
    // the parent; with sleep as the last command, a shell may replace itself with it and lose this
    // command line.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // its sleep goes with it
        ::execl("/bin/bash", "bash", "-c", "exec -a postgres /bin/sh -c 'sleep 60; :' -D \"$0\"",
                data_dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until the exec has happened, the command line is still this program's.
    for (int i = 0; i < 200 && !is_postmaster_of(pid, data_dir); ++i)
        ::usleep(10'000);
    // The wait is at most 200 rounds of 10 ms, about 2 seconds, and the pid is returned even if
    // the command line never matched. The caller must kill the process group and reap the child.
    return pid;
}

// Missing parent directories are created and an existing file is overwritten. The stream is a
// temporary, so the text is flushed and the file closed before the function returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

class Embedded : public ::testing::Test {
  protected:
    void SetUp() override { base_ = tmp_.path(); }
    void TearDown() override {
        for (const auto& p : leftovers_)
            fs::remove_all(p);
    }
    // The directories made by make_default are noted for removal before data_dir is replaced. The
    // new data_dir does not exist yet, so a test starts with no cluster.
    PgSettings settings() {
        auto s = PgSettings::make_default();
        leftovers_.push_back(s.data_dir);
        leftovers_.push_back(s.password_file.parent_path());
        s.installation_dir = base_ / "install";
        s.data_dir = base_ / "data";
        s.temporary = false;
        return s;
    }
    test_support::TempDir tmp_{"pg-unit-"};
    fs::path base_;
    std::vector<fs::path> leftovers_;
};

// Calls make_default directly, not through the fixture, so the test removes the directories of
// both results itself at the end.
TEST_F(Embedded, DefaultSettings) {
    const auto a = PgSettings::make_default();
    const auto b = PgSettings::make_default();
    EXPECT_EQ(a.password.size(), 16u);
    EXPECT_TRUE(std::all_of(a.password.begin(), a.password.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_NE(a.password, b.password);
    EXPECT_NE(a.data_dir, b.data_dir);
    EXPECT_TRUE(fs::is_directory(a.data_dir));
    EXPECT_TRUE(fs::is_directory(a.password_file.parent_path()));
    EXPECT_EQ(a.password_file.filename(), ".pgpass");
    EXPECT_EQ(a.unix_socket_dir, a.password_file.parent_path());
    EXPECT_EQ(a.version, default_version());
    EXPECT_TRUE(default_version().is_exact());
    EXPECT_EQ(a.releases_url, vastrel::kDefaultReleasesUrl);
    EXPECT_TRUE(a.temporary);
    // Zero means that no port has been chosen yet; start picks one.
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.installation_dir.filename(), "postgresql");
    EXPECT_EQ(a.installation_dir.parent_path().filename(), ".varrow");
    EXPECT_FALSE(carried_archive().empty());
    for (const auto* s : {&a, &b}) {
        fs::remove_all(s->data_dir);
        fs::remove_all(s->password_file.parent_path());
    }
}

TEST_F(Embedded, ExactRequirementsGetAVersionedInstallationDirectory) {
    struct Case {
        const char* req;
        fs::path dir;
        fs::path expected;
    };
    // Only a single "=" comparator with all three numbers names one directory. It is appended
    // once, so "/r/17.5.0" stays as it is, and a pre-release tag is left out of the name. "=17.5"
    // lacks the patch number and "=17.5.0, <18" has two comparators, so both keep "/r".
    const Case cases[] = {
        {"=17.5.0", "/r", "/r/17.5.0"},
        {"=17.5.0", "/r/17.5.0", "/r/17.5.0"},
        {"=17.5.0-rc1", "/r", "/r/17.5.0"},
        {"^17.5.0", "/r", "/r"},
        {">=17", "/r", "/r"},
        {"=17.5", "/r", "/r"},
        {"=17.5.0, <18", "/r", "/r"},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.version = req(c.req);
        s.installation_dir = c.dir;
        EXPECT_EQ(PgEmbedded::create(s).settings().installation_dir, c.expected) << c.req;
    }
}

TEST_F(Embedded, InstalledVersionAndStatus) {
    auto s = settings();
    s.version = req(">=17");
    // For ">=17" the answer is 17.5.0: 16.4.0 is too old, "notes" is no version, 17.2.0 is lower,
    // and 17.9.0, written next, is a plain file.
    for (const char* d : {"16.4.0", "17.5.0", "17.2.0", "notes"})
        fs::create_directories(s.installation_dir / d);
    write(s.installation_dir / "17.9.0", "not a directory");
    {
        const auto pg = PgEmbedded::create(s);
        EXPECT_EQ(pg.find_installed_version(), s.installation_dir / "17.5.0");
        EXPECT_EQ(pg.status(), PgStatus::Installed);
    }
    s.version = req("=18.0.0");
    EXPECT_EQ(PgEmbedded::create(s).status(), PgStatus::NotInstalled);

    // An empty postgresql.conf is enough to count as an initialized cluster, and it outranks the
    // installation: 18.0.0 is still not installed, yet the status becomes Stopped.
    write(s.data_dir / "postgresql.conf", "");
    EXPECT_EQ(PgEmbedded::create(s).status(), PgStatus::Stopped);
    // Only the postmaster of this data directory, told by its command line, makes the cluster started: a
    // pid file left by a crash names a process that is gone or, after a reboot, one that is something else.
    const pid_t own = posing_postmaster(s.data_dir);
    // Its -D is the parent of the data directory, so a comparison by path prefix would take it for
    // the right server.
    const pid_t other = posing_postmaster(s.data_dir.parent_path());
    // The child is reaped at once, because a zombie would still hold its pid and look alive.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    struct Case {
        std::string name;
        std::string pid_file;
        PgStatus status;
    };
    const Case cases[] = {
        {"its postmaster", std::to_string(own) + "\n" + s.data_dir.string() + "\n", PgStatus::Started},
        {"a file still being written", "", PgStatus::Started},
        {"another cluster's postmaster", std::to_string(other) + "\n", PgStatus::Stopped},
        {"a live process that is not a server", std::to_string(::getpid()) + "\n", PgStatus::Stopped},
        {"a process that is gone", std::to_string(gone) + "\n", PgStatus::Stopped},
    };
    for (const auto& c : cases) {
        write(s.data_dir / "postmaster.pid", c.pid_file);
        const auto pg = PgEmbedded::create(s);
        EXPECT_EQ(pg.status(), c.status) << c.name;
        // The empty pid file is the one case where status and pid differ: the cluster counts as
        // started, but there is no pid to give yet.
        EXPECT_EQ(postmaster_pid(s.data_dir).has_value(),
                  c.status == PgStatus::Started && !c.pid_file.empty())
            << c.name;
    }
    // The negative pid signals the whole group, so the sleep dies with its shell.
    for (const pid_t pid : {own, other}) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST_F(Embedded, FailuresOfTheSteps) {
    auto s = settings();
    s.releases_url = "https://example.com/some/where";
    // This version is not the carried one, so setup has to look for a repository and fails on the
    // URL. The default version further down gets past that step and fails at the extractor
    // instead.
    s.version = req("=16.4.0");
    auto pg = PgEmbedded::create(s);
    EXPECT_EQ(pg.setup().error().to_string(), "unsupported repository for 'https://example.com/some/where'");
    EXPECT_FALSE(fs::exists(s.data_dir / "postgresql.conf"));

    s.version = default_version();
    auto carried = PgEmbedded::create(s);
    const auto extracted = carried.setup();
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, PgError::Kind::Archive);
    EXPECT_EQ(extracted.error().to_string(), "unsupported extractor for 'https://example.com/some/where'");

    auto no_binaries = settings();
    // The parent directory is missing and initialize does not create it, so writing the password
    // file fails before initdb is tried.
    no_binaries.password_file = base_ / "missing" / "dir" / ".pgpass";
    const auto io = PgEmbedded::create(no_binaries).initialize();
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind, PgError::Kind::Io);

    // Now the password file can be written, and the failure moves on to initdb, which is missing
    // because nothing was installed. The file stays behind after that failure.
    no_binaries.password_file = base_ / ".pgpass";
    auto handle = PgEmbedded::create(no_binaries);
    const auto init = handle.initialize();
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().kind, PgError::Kind::Initialize);
    EXPECT_TRUE(fs::exists(no_binaries.password_file));
    const auto start = handle.start();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().kind, PgError::Kind::Start);
    // The port is chosen before the server is launched, so it is set even though the start failed.
    EXPECT_GT(handle.settings().port, 0);
    EXPECT_EQ(handle.stop().error().kind, PgError::Kind::Stop);
}

TEST_F(Embedded, DroppingATemporaryHandleRemovesWhatIsLeft) {
    auto s = settings();
    s.temporary = true;
    s.password_file = base_ / "pw" / ".pgpass";
    write(s.password_file, "x");
    // With no data directory at all, dropping the handle must still get as far as the password
    // file.
    fs::remove_all(s.data_dir);
    { auto pg = PgEmbedded::create(s); }
    EXPECT_FALSE(fs::exists(s.password_file));
}

TEST_F(Embedded, OtherVersionsComeFromTheReleaseRepository) {
    test_support::FakeReleaseApi api("Halvcrest", "postgresql-binaries");
    test_support::FakeAssetHost assets;
    const auto bytes = carried_archive();
    // The carried archive is served under the name of 16.4.0. It unpacks like a real release, and
    // install goes by the tag and does not ask the binaries for their version.
    const std::string body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string name = "postgresql-16.4.0-x86_64-unknown-linux-gnu.tar.gz";
    assets.put("/" + name, body);
    // The checksum file has the layout of sha256sum: the hash, two spaces, the file name.
    assets.put("/" + name + ".sha256", vastrel::sha256_hasher(bytes).value() + "  " + name + "\n");
    api.add_release(test_support::FakeReleaseApi::release(
        "v16.4.0",
        {{name, assets.url() + "/" + name}, {name + ".sha256", assets.url() + "/" + name + ".sha256"}}));
    // A newer release that "^16" must pass over; it has no assets to install from.
    api.add_release(test_support::FakeReleaseApi::release("v17.0.0", {}));
    vastrel::GitHubSettings github;
    github.api_base = api.url();
    // The handle has no setting for the API address, so the fake is reached through this default,
    // which must be set before install.
    vastrel::set_default_github_settings(github);

    auto s = settings();
    s.version = req("^16");
    auto pg = PgEmbedded::create(s);
    const auto installed = pg.install();
    ASSERT_TRUE(installed) << installed.error();
    // Install narrows the requirement from "^16" to the release it found, so later steps of this
    // handle use the same version.
    EXPECT_EQ(pg.settings().version.to_string(), "=16.4.0");
    EXPECT_EQ(pg.settings().installation_dir, s.installation_dir / "16.4.0");
    EXPECT_TRUE(fs::exists(s.installation_dir / "16.4.0" / "bin" / "initdb"));
    EXPECT_EQ(assets.count("/" + name), 1u);
    EXPECT_EQ(pg.status(), PgStatus::Installed);
    // A second install finds the directory and fetches nothing.
    ASSERT_TRUE(pg.install());
    EXPECT_EQ(assets.count("/" + name), 1u);
}

}  // namespace
}  // namespace postgresql_embedded
