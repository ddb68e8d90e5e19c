/*
 * Checks the exact argument lists of the builders and what run() makes of real child processes.
 * The builder tests compare whole lists, so a changed order or spelling fails them. The Runner
 * tests use /bin/sh and small scripts instead of PostgreSQL's programs. A script is named pg_ctl
 * where the branch that writes to a file is wanted, since run() chooses by name.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "postgresql_commands/commands.hpp"
#include "test_support/temp_dir.hpp"

namespace postgresql_commands {
namespace {

using Args = std::vector<std::string>;

// The directory and the user name are the values that the expectations read back; the others
// complete the interface.
struct Source final : PgSettingsSource {
    std::filesystem::path binary_dir() const override { return "/opt/pg/bin"; }
    std::string host_text() const override { return "localhost"; }
    std::uint16_t port_number() const override { return 5432; }
    std::string username_text() const override { return "alice"; }
    std::string password_text() const override { return "secret"; }
};

TEST(PgCtlBuilder, EmitsOptionsInTheirFixedOrder) {
    PgCtlBuilder start;
    start.mode = PgCtlMode::Start;
    start.pgdata = "D";
    start.wait = true;
    start.log = "L";
    start.options = {"O1", "O2"};
    EXPECT_EQ(start.args(), (Args{"start", "--pgdata", "D", "--wait", "--log", "L", "-o", "O1", "-o", "O2"}));

    PgCtlBuilder stop;
    stop.mode = PgCtlMode::Stop;
    stop.pgdata = "D";
    stop.wait = true;
    stop.shutdown_mode = PgCtlShutdownMode::Fast;
    EXPECT_EQ(stop.args(), (Args{"stop", "--pgdata", "D", "--wait", "--mode", "fast"}));

    // The fields are set in another order than the expected list, which shows that args() fixes
    // the order. 65535 is the largest timeout that 16 bits hold.
    PgCtlBuilder all;
    all.pid = "42";
    all.signal = "TERM";
    all.timeout = 65535;
    all.no_wait = true;
    all.wait = true;
    all.silent = true;
    all.path_to_postgres = "/p";
    EXPECT_EQ(all.args(),
              (Args{"--silent", "--timeout", "65535", "--wait", "--no-wait", "-p", "/p", "TERM", "42"}));

    EXPECT_TRUE(PgCtlBuilder{}.args().empty());
    EXPECT_EQ(PgCtlBuilder{}.program_path(), "pg_ctl");
    EXPECT_EQ(PgCtlBuilder::from_settings(Source{}).program_path(), "/opt/pg/bin/pg_ctl");
}

TEST(InitDbBuilder, TakesDirectoryAndUserFromTheSettings) {
    auto b = InitDbBuilder::from_settings(Source{});
    EXPECT_EQ(b.program_path(), "/opt/pg/bin/initdb");
    b.pgdata = "D";
    b.username = "U";
    b.auth = "password";
    b.pwfile = "P";
    b.encoding = "UTF8";
    EXPECT_EQ(b.args(), (Args{"--auth", "password", "--pgdata", "D", "--encoding", "UTF8", "--pwfile", "P",
                              "--username", "U"}));
    b.no_sync = true;
    b.help = true;
    b.data_checksums = true;
    // help was set before data_checksums and still comes last.
    EXPECT_EQ(b.args().back(), "--help");
    EXPECT_EQ(InitDbBuilder{}.program_path(), "initdb");
    EXPECT_EQ(InitDbBuilder::from_settings(Source{}).args(), (Args{"--username", "alice"}));
}

TEST(Runner, JudgesExitCodesAndCapturesOutput) {
    auto ok = run(common::process::Command("/bin/sh").args({"-c", "printf out; printf err >&2"}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, "out");
    EXPECT_EQ(ok->second, "err");

    // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8. Decoding
    // replaces it with U+FFFD, the bytes EF BF BD in the expected text.
    auto failed =
        run(common::process::Command("/bin/sh").args({"-c", "printf 'o\\377'; printf e >&2; exit 1"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "Command error: stdout=o\xEF\xBF\xBD; stderr=e; command: \"/bin/sh\" \"-c\" \"printf 'o\\377'; "
              "printf e >&2; exit 1\"; exit status: 1");

    // A program that cannot be started has no exit status, so the error is Io and not Failed.
    auto missing = run(common::process::Command("/nonexistent/initdb"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PgCommandError::Kind::Io);
}

// pg_ctl's output goes to a file, not pipes, which the server it starts would hold; a failure reports the
// last lines of it with the command and its status, so that it says why.
TEST(Runner, AFailedPgCtlSaysWhyWithItsLastLines) {
    test_support::TempDir tmp("pgctl-");
    const auto fake = tmp / "pg_ctl";
    {
        // The inner scope closes the stream, so the script is complete on disk before it is run.
        std::ofstream script(fake);
        script << "#!/bin/sh\nfor i in 1 2 3 4 5 6; do echo line $i; done; echo complained >&2; exit 3\n";
    }
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto failed = run(common::process::Command(fake).args({"start"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "Command error: stdout=; stderr=line 3 line 4 line 5 line 6 complained; "
              "command: \"" +
                  fake.string() + "\" \"start\"; exit status: 3");

    const auto quiet = tmp / "quiet" / "pg_ctl";
    std::filesystem::create_directories(quiet.parent_path());
    // The copy brings the execute permission along, and rewriting the contents below keeps it, so
    // no second permissions call is needed.
    std::filesystem::copy_file(fake, quiet);
    {
        std::ofstream script(quiet);
        script << "#!/bin/sh\necho started\n";
    }
    auto started = run(common::process::Command(quiet));
    ASSERT_TRUE(started);
    // "started" was printed to the file, which a successful pg_ctl run does not report.
    EXPECT_EQ(started->first, "");
    EXPECT_EQ(started->second, "");
}

}  // namespace
}  // namespace postgresql_commands
