// Real PostgreSQL clusters from the carried archive, on free ports, with fsync off for temporary ones.
// PostgreSQL refuses to run as root, so when the tests start as root they first drop to `nobody`.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "postgresql_embedded/async.hpp"
#include "postgresql_embedded/pg_embedded.hpp"
#include "test_support/files.hpp"
#include "test_support/privileges.hpp"

namespace postgresql_embedded {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// One installation shared by the tests of this program, unpacked from the carried archive once.
const fs::path& shared_installation_root() {
    // The static is built on the first call, which comes from a running test, so the directory is
    // created after main has given up root and belongs to the user that runs the servers. It is
    // removed when the program exits.
    static const test_support::TempDir root("pg-it-");
    return root.path();
}

class Cluster : public ::testing::Test {
  protected:
    void SetUp() override { base_ = tmp_.path(); }
    void TearDown() override {
        // With an error code, remove_all does not throw, and a path that a temporary handle has
        // already removed is no error.
        std::error_code ec;
        for (const auto& p : leftovers_)
            fs::remove_all(p, ec);
    }
    // make_default creates directories outside tmp_. They are noted here, before a test can put
    // its own paths in the settings, so TearDown removes them even when the test never uses them.
    PgSettings settings() {
        auto s = PgSettings::make_default();
        leftovers_.push_back(s.data_dir);
        leftovers_.push_back(s.password_file.parent_path());
        s.installation_dir = shared_installation_root() / "postgresql";
        return s;
    }
    test_support::TempDir tmp_{"pg-case-"};
    fs::path base_;
    std::vector<fs::path> leftovers_;
};

TEST_F(Cluster, TemporaryClusterFromTheCarriedArchive) {
    // Both paths are kept outside the block because they are checked after the handle is gone.
    fs::path data_dir;
    fs::path password_file;
    {
        auto pg = PgEmbedded::create(settings());
        // An exact version prints with a leading "=", so "=17.5.0" without its first character is
        // the directory name "17.5.0".
        EXPECT_EQ(pg.settings().installation_dir.filename(), pg.settings().version.to_string().substr(1));
        ASSERT_TRUE(pg.setup()) << "setup";
        EXPECT_TRUE(fs::exists(pg.settings().installation_dir / "bin" / "pg_ctl"));
        EXPECT_EQ(pg.status(), PgStatus::Stopped);
        data_dir = pg.settings().data_dir;
        password_file = pg.settings().password_file;
        struct stat st {};
        ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
        // The mask drops the file type bits. What remains must be read and write for the owner
        // alone, since the file holds the password.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        const auto started = pg.start();
        ASSERT_TRUE(started) << started.error() << "\n" << read_file(data_dir / "start.log");
        EXPECT_GT(pg.settings().port, 0);
        EXPECT_EQ(pg.status(), PgStatus::Started);
        // The server records its command line in postmaster.opts with each argument in quotes.
        // Searching with the quotes matches the whole argument -F, which turns fsync off, and not
        // a part of a longer one.
        EXPECT_NE(read_file(data_dir / "postmaster.opts").find("\"-F\""), std::string::npos);

        auto exists = pg.database_exists("kelagent");
        ASSERT_TRUE(exists) << exists.error();
        EXPECT_FALSE(*exists);
        ASSERT_TRUE(pg.create_database("kelagent"));
        // Comparing the result with true fails both for false and for an error.
        EXPECT_EQ(pg.database_exists("kelagent"), true);
        // Names are matched with their case, not folded to lower case.
        EXPECT_EQ(pg.database_exists("Kelagent"), false);

        const auto again = pg.create_database("kelagent");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, PgError::Kind::CreateDatabase);
        EXPECT_NE(again.error().message.find("already exists"), std::string::npos) << again.error();

        // A name that would end the identifier early is created as that very name.
        const std::string odd = "odd\"; DROP DATABASE kelagent; --";
        ASSERT_TRUE(pg.create_database(odd));
        EXPECT_EQ(pg.database_exists(odd), true);
        // Had the quote ended the identifier, the DROP DATABASE in the name would have removed
        // this one.
        EXPECT_EQ(pg.database_exists("kelagent"), true);

        ASSERT_TRUE(pg.stop());
        EXPECT_EQ(pg.status(), PgStatus::Stopped);
        // With the server down, the answer must be an error and not false, which would read as a
        // missing database.
        const auto refused = pg.database_exists("kelagent");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, PgError::Kind::Database);
    }
    EXPECT_FALSE(fs::exists(data_dir));
    EXPECT_FALSE(fs::exists(password_file));
}

TEST_F(Cluster, PersistentClusterSurvivesARestart) {
    auto s = settings();
    // The same settings serve both handles, because the second must find the data directory and
    // the password that the first initialized the cluster with.
    s.temporary = false;
    s.data_dir = base_ / "data";
    s.password_file = base_ / "pgpass";
    {
        auto pg = PgEmbedded::create(s);
        ASSERT_TRUE(pg.setup());
        const auto started = pg.start();
        ASSERT_TRUE(started) << started.error() << "\n" << read_file(s.data_dir / "start.log");
        EXPECT_EQ(read_file(s.data_dir / "postmaster.opts").find("\"-F\""), std::string::npos);
        ASSERT_TRUE(pg.create_database("kelagent"));
        // Dropping a running handle stops its server.
    }
    EXPECT_TRUE(fs::exists(s.data_dir / "postgresql.conf"));
    // A server removes its pid file on an orderly shutdown, so its absence shows that the
    // destructor waited for the stop.
    EXPECT_FALSE(fs::exists(s.data_dir / "postmaster.pid"));
    {
        auto pg = PgEmbedded::create(s);
        EXPECT_EQ(pg.status(), PgStatus::Stopped);
        // Setup on an initialized data directory must leave it alone; the database found below
        // shows that it did.
        ASSERT_TRUE(pg.setup());
        const auto started = pg.start();
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(pg.database_exists("kelagent"), true);
        ASSERT_TRUE(pg.stop());
    }
    EXPECT_TRUE(fs::exists(s.data_dir / "postgresql.conf"));
    EXPECT_TRUE(fs::exists(s.password_file));
}

TEST_F(Cluster, WrongPasswordIsRefused) {
    auto s = settings();
    auto pg = PgEmbedded::create(s);
    // The same steps as tasks of the runtime.
    ASSERT_TRUE(common::block_on(async::setup(pg)));
    ASSERT_TRUE(common::block_on(async::start(pg)));
    EXPECT_EQ(common::block_on(async::status(pg)), PgStatus::Started);
    EXPECT_EQ(common::block_on(async::database_exists(pg, "postgres")), true);
    // Copied from the handle and not from s, because start fills in the port that was chosen.
    auto other = pg.settings();
    other.password = "not-" + other.password;
    // A temporary handle deletes its data directory when dropped, and this one points at the
    // cluster of pg.
    other.temporary = false;
    auto stranger = PgEmbedded::create(other);
    const auto refused = stranger.database_exists("postgres");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PgError::Kind::Database);
    // The message may end up in logs, so it must not repeat the password that was tried.
    EXPECT_EQ(refused.error().message.find(other.password), std::string::npos);
    ASSERT_TRUE(pg.stop());
}

}  // namespace
}  // namespace postgresql_embedded

// Root has to be dropped before any test creates files or starts a server; if that fails, no test
// runs.
int main(int argc, char** argv) {
    if (!test_support::drop_root_to_nobody())
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
