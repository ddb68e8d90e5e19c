// The profile-sync developer program against real inotify and a loopback embedding endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "profile_sync/codec.hpp"
#include "test_support/backend_env.hpp"
#include "test_support/files.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Starts the profile-sync program as a child process and follows its standard output while files
// in a watched folder change. ToolRun keeps the process, its output pipe and the text read so far;
// a test makes a change, calls `expect` for the matching report, and ends with `finish`, which
// stops the program. The second test needs no such dialogue and checks one complete run through
// `run_program`.
struct ToolRun {
    std::optional<common::process::Child> child;
    std::optional<common::process::ReadPipe> out;
    // Never cut back, so a report that arrived together with an earlier one is still found.
    std::string seen;

    ToolRun(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
            std::vector<std::string> args) {
        common::process::Command command(PROFILE_SYNC_TOOL);
        command.args(std::move(args))
            .current_dir(cwd)
            .set_stdout(common::process::Stdio::pipe())
            .kill_on_drop();
        // Discarded because no test here looks at it, and an unread pipe could stall the child.
        command.set_stderr(common::process::Stdio::null());
        for (const auto& [name, value] : env) {
            command.env(name, value);
        }
        auto spawned = common::process::spawn(command);
        EXPECT_TRUE(spawned.has_value());
        child = std::move(*spawned);
        out = child->take_stdout();
    }
    // Reads lines until one contains `text`; a run that goes quiet for 20 s has failed.
    bool expect(const std::string& text) {
        // One deadline for the whole call; output that does not match does not extend it.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (seen.find(text) == std::string::npos) {
            pollfd fd{out->fd(), POLLIN, 0};
            if (std::chrono::steady_clock::now() > limit || ::poll(&fd, 1, 200) < 0) {
                ADD_FAILURE() << "waited for \"" << text << "\" after:\n" << seen;
                return false;
            }
            // A hang-up is let through to the read, which yields what is left in the pipe and then
            // an empty result.
            if (!(fd.revents & (POLLIN | POLLHUP))) {
                continue;
            }
            auto next = out->read_some();
            // Fails at once when the program ends early, with no wait for the deadline.
            if (!next || next->empty()) {
                ADD_FAILURE() << "output ended before \"" << text << "\" after:\n" << seen;
                return false;
            }
            seen += *next;
        }
        return true;
    }
    // The order matters: signal, drain the pipe, then wait, as a child stuck writing would not
    // exit.
    std::string finish() {
        (void)child->kill(SIGTERM);  // ends the run; the wait below reaps it
        auto rest = out->read_to_end();
        (void)child->wait();
        return seen + (rest ? *rest : "");
    }
};

TEST(ProfileSyncTool, RunReportsWhatTheMonitorQueuesAndWatchesSavedFoldersAgain) {
    test_support::TempDir tmp;
    test_support::OpenAiFake fake;
    const auto dir = tmp.path() / "D";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(tmp.path() / "out");
    auto env = test_support::valid_backend_env();
    env["SERVER_MODE"] = "Local";
    env["EMBEDDING_ENDPOINT"] = fake.url();
    env["KEL_SERVICE_HOME"] = (tmp.path() / "state").string();
    env["TESSARY_LOG"] = "off";
    std::filesystem::create_directories(tmp.path() / "state");
    const std::string d = dir.string();
    {
        ToolRun run(env, tmp.path(), {"run", d});
        // Changes made before this line could go unreported, as the watch might not stand yet.
        ASSERT_TRUE(run.expect("watch: 200 Success monitor all directories\n"));
        std::ofstream(dir / "a.pdf") << "x";
        ASSERT_TRUE(run.expect("queued CrateFile " + d + "/a.pdf\n"));
        std::filesystem::create_directory(dir / "n");
        ASSERT_TRUE(run.expect("queued CrateDir " + d + "/n\n"));
        std::filesystem::rename(dir / "n", dir / "m");
        // A rename inside the watched folder is one report, new path before old, and not a removal
        // and a creation.
        ASSERT_TRUE(run.expect("queued ModifyDirName " + d + "/m " + d + "/n\n"));
        // Precedes b.pdf so that the wait for b.pdf also covers the time in which x.txt could have
        // been reported.
        std::ofstream(dir / "x.txt") << "x";
        std::ofstream(dir / "b.pdf") << "x";
        ASSERT_TRUE(run.expect("queued CrateFile " + d + "/b.pdf\n"));
        // The target is outside the watched folder, so the move looks like a removal from inside.
        std::filesystem::rename(dir / "b.pdf", tmp.path() / "out" / "b.pdf");
        ASSERT_TRUE(run.expect("queued RemoveFile " + d + "/b.pdf\n"));
        const std::string all = run.finish();
        EXPECT_THAT(all, testing::EndsWith("saved\n"));
        EXPECT_THAT(all, testing::Not(HasSubstr("x.txt")));
    }
    // Read after `finish` has reaped the child, so the file is no longer being written.
    auto folders =
        decode_folders(as_bytes(test_support::read_file(tmp.path() / "state" / "sync_folders.bin")));
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(folders->value, std::vector<std::filesystem::path>{dir});

    // Started without a folder, this run depends on the list the first one saved.
    ToolRun again(env, tmp.path(), {"run"});
    std::this_thread::sleep_for(1500ms);  // the monitor task watches the saved folder first
    std::ofstream(dir / "c.pdf") << "x";
    ASSERT_TRUE(again.expect("queued CrateFile " + d + "/c.pdf\n"));
    EXPECT_THAT(again.finish(), testing::EndsWith("saved\n"));
}

TEST(ProfileSyncTool, EmbedDirsOfAnEmptyFolderPrintsOneItem) {
    test_support::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "empty");
    auto env = test_support::valid_backend_env();
    env["SERVER_MODE"] = "Local";
    env["KEL_SERVICE_HOME"] = (tmp.path() / "state").string();
    env["TESSARY_LOG"] = "off";
    test_support::ProgramRun program(PROFILE_SYNC_TOOL, {"embed-dirs", (tmp.path() / "empty").string()});
    program.env = env;
    program.cwd = tmp.path();
    auto result = test_support::run_program(program);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0);
    // An exact match: one item with both counts at 0, and nothing else on standard output.
    EXPECT_EQ(result->out, "{\"event\":\"classifyProcess\",\"data\":{\"src\":0,\"total\":0}}\n");
}

}  // namespace
}  // namespace profile_sync
