/*
 * Tests the test helpers themselves: directory cleanup, the result matchers, and running programs
 * with captured output, a time limit and standard input. The last group starts real programs such
 * as /bin/sh, so it needs a Unix-like system.
 */
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/matchers.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using test_support::IsErrorWithText;
using test_support::IsOk;
using test_support::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::Not;

struct Failure {
    std::string message;
};
// The expectations on "failure: no disk" include this prefix, which shows that the matchers
// describe an error through to_string.
std::string to_string(const Failure& f) { return "failure: " + f.message; }

TEST(TempDir, IsRemovedWithItsContentsAtScopeEnd) {
    std::filesystem::path kept;
    {
        test_support::TempDir dir("kit-");
        kept = dir.path();
        dir.write("a/b/c.txt", "x");
        // The mode becomes 0400, which lets an ordinary user list the folder but not enter it, so
        // cleanup has to deal with a locked folder.
        std::filesystem::permissions(dir.mkdir("locked"), std::filesystem::perms::owner_read);
        ASSERT_TRUE(std::filesystem::exists(dir / "a/b/c.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Matchers, DescribeTheErrorOfAFailedResult) {
    tl::expected<int, Failure> value = 3;
    tl::expected<int, Failure> error = tl::make_unexpected(Failure{"no disk"});
    EXPECT_THAT(value, IsOk());
    EXPECT_THAT(value, IsOkAndHolds(3));
    EXPECT_THAT(error, Not(IsOk()));
    EXPECT_THAT(error, IsErrorWithText("failure: no disk"));
    ::testing::StringMatchResultListener listener;
    EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), error, &listener));
    EXPECT_THAT(listener.str(), HasSubstr("failure: no disk"));
}

TEST(RunProgram, DrainsBothOutputsAndHonoursTheLimit) {
    // More than a pipe buffer on standard error before anything on standard output.
    auto run = test_support::run_program({"/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; echo out; exit 3"}});
    // A nonzero exit code is still a successful run; the code 3 arrives in the result, not as an
    // error.
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(run->err.size(), 300000u);

    test_support::ProgramRun sleep("/bin/sleep", {"10"});
    // The limit is far below the 10-second sleep, so the run can only end by the limit. The text
    // is matched as a substring because the program path precedes it.
    sleep.limit = std::chrono::milliseconds(200);
    auto slow = test_support::run_program(sleep);
    EXPECT_THAT(slow, IsErrorWithText(HasSubstr("time limit")));

    test_support::ProgramRun cat("/bin/cat");
    // cat copies its input until end of file, so this also shows that the child sees the input
    // end.
    cat.stdin_text = "hello";
    auto echo = test_support::run_program(cat);
    ASSERT_THAT(echo, IsOk());
    EXPECT_EQ(echo->out, "hello");
}

}  // namespace
