/*
 * Starts real child processes to check spawning, captured output, pipes, waiting and signals. The
 * Spawn cases build their commands through command(), which selects the spawn path, while the
 * Child cases build a Command directly. The process group cases share helpers that start a shell
 * with a background sleeper and then poll /proc to see whether that sleeper has ended.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "test_support/temp_dir.hpp"

namespace common::process {
namespace {

using namespace std::chrono_literals;

// Each behaviour of the spawn paths runs once through posix_spawn and once through fork and exec
// (the path a parent-death signal takes).
class Spawn : public ::testing::TestWithParam<bool> {
  protected:
    // True adds a parent-death signal, false leaves the command as built. A Spawn test that made
    // its Command without this helper would run the same path twice.
    Command command(std::filesystem::path program) {
        Command c(std::move(program));
        if (GetParam()) {
            c.parent_death_signal(SIGKILL);
        }
        return c;
    }
};

TEST_P(Spawn, ArgvReachesTheChildUnchanged) {
    // Each of these would change if a shell or a joined command line came in between: blanks would
    // split, $HOME and * would expand, the empty string would vanish. printf repeats its format
    // for each argument, and the brackets make the empty one and the padding visible.
    std::vector<std::string> args = {"a b",   "\"quoted\"",  "it's",       "$HOME",      "*",  "",
                                     "x;y|z", "back\\slash", "two\nlines", "  padded  ", "ünï"};
    auto out = output(command("printf").arg("[%s]\n").args(args));
    ASSERT_TRUE(out) << out.error();
    std::string expected;
    for (const auto& a : args) {
        expected += "[" + a + "]\n";
    }
    EXPECT_EQ(out->stdout_text, expected);
    EXPECT_TRUE(out->status.success());
}

TEST_P(Spawn, ReportsExitCodeAndStderr) {
    // The shell writes to stderr alone, so the empty stdout_text below also shows that the two
    // streams are kept apart.
    auto out = output(command("/bin/sh").args({"-c", "echo oops >&2; exit 3"}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code(), 3);
    EXPECT_FALSE(out->status.success());
    EXPECT_EQ(to_string(out->status), "exit status: 3");
    EXPECT_EQ(out->stderr_text, "oops\n");
    EXPECT_EQ(out->stdout_text, "");
}

TEST_P(Spawn, EnvironmentIsInheritedSetRemovedOrCleared) {
    ::setenv("TESSARY_PROC_KEEP", "kept", 1);
    ::setenv("TESSARY_PROC_DROP", "dropped", 1);
    // KEEP and DROP are set in this process, so the child can get them only by inheritance; NEW
    // exists only in the command, and its blank must survive.
    auto inherited =
        output(command("/usr/bin/env").env_remove("TESSARY_PROC_DROP").env("TESSARY_PROC_NEW", "a b"));
    ASSERT_TRUE(inherited) << inherited.error();
    EXPECT_NE(inherited->stdout_text.find("TESSARY_PROC_KEEP=kept\n"), std::string::npos);
    EXPECT_NE(inherited->stdout_text.find("TESSARY_PROC_NEW=a b\n"), std::string::npos);
    EXPECT_EQ(inherited->stdout_text.find("TESSARY_PROC_DROP"), std::string::npos);

    auto cleared = output(command("/usr/bin/env").env_clear().env("ONLY", "1"));
    ASSERT_TRUE(cleared) << cleared.error();
    // env prints its whole environment, so the exact match proves that nothing but ONLY got
    // through.
    EXPECT_EQ(cleared->stdout_text, "ONLY=1\n");
    ::unsetenv("TESSARY_PROC_KEEP");
    ::unsetenv("TESSARY_PROC_DROP");
}

TEST_P(Spawn, WorkingDirectoryAndFileOutputs) {
    test_support::TempDir tmp("tessary-proc-");
    const auto& dir = tmp.path();
    auto log = dir / "child.log";
    std::ofstream(log) << "earlier\n";
    // Two runs over a log that already has a line show that the file is appended to: truncating
    // would lose "earlier" or the first run's path. The "err" text must not show up, as stderr
    // goes to null.
    for (int run = 0; run < 2; ++run) {
        auto child = spawn(command("/bin/sh")
                               .args({"-c", "pwd; echo err >&2"})
                               .current_dir(dir)
                               .set_stdout(Stdio::file(log))
                               .set_stderr(Stdio::null()));
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->wait());
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "earlier\n" + dir.string() + "\n" + dir.string() + "\n");
}

TEST_P(Spawn, FailuresToStartAreErrorsWithErrnoText) {
    // A missing program has to fail in spawn() itself, not as a child that starts and then exits
    // with a status such as 127.
    auto missing = spawn(command("tessary-no-such-program"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(to_string(missing.error()), "spawn tessary-no-such-program: No such file or directory");

    test_support::TempDir tmp("tessary-proc-plain-");
    auto plain = tmp / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    // Mode 0644 has no execute bit for anyone, so exec gives EACCES even when the tests run as
    // root.
    std::filesystem::permissions(plain, std::filesystem::perms(0644));
    auto not_executable = spawn(command(plain));
    std::filesystem::remove(plain);
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error().code, EACCES);

    // The program exists, so ENOENT here comes from the change of directory.
    auto bad_dir = spawn(command("/bin/true").current_dir("/tessary/no/such/dir"));
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().code, ENOENT);
}

TEST_P(Spawn, OutputGivesAPipedInputEndOfFile) {
    // Nobody can write to this pipe, so the child must see end of file rather than wait for input;
    // `timeout` bounds the wait and would end it with status 124.
    auto out = output(command("timeout").args({"5", "cat"}).set_stdin(Stdio::pipe()));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code(), 0);
    EXPECT_EQ(out->stdout_text, "");
}

// The generator puts the path in the test name, as in
// Paths/Spawn.ReportsExitCodeAndStderr/ForkExec.
INSTANTIATE_TEST_SUITE_P(Paths, Spawn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ForkExec" : "PosixSpawn"; });

TEST(Child, KillEndsTheChildAndLivenessFollows) {
    auto child = spawn(Command("sleep").arg("30"));
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->is_alive());
    EXPECT_GT(child->pid(), 0);
    // The result has two layers: the outer one holds an error, the inner one is empty when the
    // time runs out. A time-out is therefore no error, and the child can still be waited for
    // afterwards.
    auto early = child->wait_for(50ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early) << "still running after the time-out";

    ASSERT_TRUE(child->kill(SIGTERM));
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal(), SIGTERM);
    EXPECT_EQ(to_string(**status), "signal: 15 (SIGTERM)");
    EXPECT_FALSE(child->is_alive());
    EXPECT_TRUE(child->kill(SIGKILL)) << "signalling an ended child is a no-op";
}

TEST(Child, KillFromAnotherThreadEndsABlockedWait) {
    auto child = spawn(Command("sleep").arg("30"));
    ASSERT_TRUE(child) << child.error();
    std::optional<tl::expected<ExitStatus, Error>> waited;
    std::thread waiter([&] { waited = child->wait(); });
    // The pause gives the other thread time to block in wait(). is_alive() and kill() must then
    // work while that wait is under way, without waiting for it to finish.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(child->is_alive());
    ASSERT_TRUE(child->kill(SIGKILL));
    waiter.join();
    // Reading this needs no lock, because join() orders the other thread's write before it.
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ((*waited)->signal(), SIGKILL);
}

TEST(Child, EndedChildIsReapedByTheLivenessCheck) {
    auto child = spawn(Command("/bin/true"));
    ASSERT_TRUE(child) << child.error();
    // A zombie keeps its /proc entry until it is reaped, so a missing entry shows that is_alive()
    // did the reaping. The later wait() has to return the status kept from then, as the kernel no
    // longer has it.
    auto proc = std::filesystem::path("/proc") / std::to_string(child->pid());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (child->is_alive() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(child->is_alive());
    EXPECT_FALSE(std::filesystem::exists(proc)) << "no zombie left behind";
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// The shell leaves a sleeper behind in its group and prints its pid.
struct Group {
    Child leader;
    // A child of the shell, not of this process, so it cannot be waited for here; has_ended()
    // looks in /proc instead.
    pid_t member = 0;
};
// The script must print the sleeper's pid as its first line. Reading that line also holds the test
// back until the sleeper has been started.
Group group_with_a_member(const char* script) {
    auto child = spawn(Command("/bin/sh").args({"-c", script}).set_stdout(Stdio::pipe()).new_process_group());
    EXPECT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    auto line = out->read_line();
    EXPECT_TRUE(line && *line);
    return Group{std::move(*child), static_cast<pid_t>(std::stoi(**line))};
}

// Gone, or a zombie waiting for whoever reaps orphans here.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain ')', so the last one counts.
    // The state letter is two places after it, as in "4242 (sleep) Z 1". Empty text means that the
    // entry could not be read, which counts as gone.
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Asked once more, so that an end during the last sleep still counts.
    return has_ended(pid);
}

TEST(Child, AGroupIsNotSignalledAfterItsLeaderIsReaped) {
    Group g = group_with_a_member("sleep 30 & echo $!; exit 0");
    ASSERT_TRUE(g.leader.wait());
    // This must report success yet send nothing; the sleeper would not survive a SIGKILL. It is
    // then killed by its own pid so that it does not linger for 30 seconds.
    EXPECT_TRUE(g.leader.kill_group(SIGKILL));
    EXPECT_FALSE(ends_within(g.member, 200ms)) << "a reaped leader's group id is no longer ours to signal";
    ::kill(g.member, SIGKILL);
}

TEST(Child, StopGroupEndsMembersThatOutliveTheLeader) {
    // The leader ends at once; the member ignores SIGTERM.
    Group quick = group_with_a_member("trap '' TERM; sleep 30 & echo $!; exit 0");
    // The sleeper inherits the ignored SIGTERM through exec, so it takes a SIGKILL to the group to
    // end it before its 30 seconds are up. The status is still the leader's own, exit 0.
    auto status = quick.leader.stop_group(SIGTERM, 5s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(ends_within(quick.member, 5s));
    // The leader ignores SIGTERM too: SIGKILL after the grace time.
    Group stubborn = group_with_a_member("trap '' TERM; sleep 30 & echo $!; wait");
    // The script's closing `wait` keeps the shell alive, so the 200 ms run out and the leader's
    // status is a signal, not an exit code.
    auto killed = stubborn.leader.stop_group(SIGTERM, 200ms);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->signal(), SIGKILL);
    EXPECT_TRUE(ends_within(stubborn.member, 5s));
}

TEST(Child, PipesCarryInputAndOutputLineByLine) {
    auto child = spawn(Command("/bin/sh")
                           .args({"-c", "while read l; do echo \"got $l\"; done; printf last"})
                           .set_stdin(Stdio::pipe())
                           .set_stdout(Stdio::pipe()));
    ASSERT_TRUE(child) << child.error();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(in->write("one\ntwo\n"));
    // End of input is what ends the shell's read loop. Without this close the shell would wait for
    // more, and the loop below would never see the end of its output.
    in->close();
    std::vector<std::string> lines;
    while (true) {
        auto line = out->read_line();
        ASSERT_TRUE(line) << line.error();
        // The empty inner value marks the end. "last" has no newline and must still arrive as a
        // line before it.
        if (!*line) {
            break;
        }
        lines.push_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"got one", "got two", "last"}));
    EXPECT_TRUE(child->wait()->success());
}

TEST(Child, WritingToAnEndedChildIsAnErrorNotASignal) {
    auto child = spawn(Command("/bin/true").set_stdin(Stdio::pipe()));
    ASSERT_TRUE(child) << child.error();
    auto in = child->take_stdin();
    // Once the child has been reaped its end of the pipe is closed. Writing earlier could succeed
    // by filling the pipe's buffer.
    ASSERT_TRUE(child->wait());
    auto written = in->write(std::string(1 << 16, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EPIPE);
}

TEST(Child, ParentDeathSignalFollowsTheSpawningThread) {
    std::optional<Child> child;
    // Linux ties the signal to the thread that forked, not to the whole process, so the end of
    // this short-lived thread is enough to kill the child while the test runs on.
    std::thread([&] {
        auto spawned = spawn(Command("sleep").arg("30").parent_death_signal(SIGKILL));
        ASSERT_TRUE(spawned) << spawned.error();
        child.emplace(std::move(*spawned));
    }).join();
    ASSERT_TRUE(child);
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status && *status) << "the child outlived the thread that spawned it";
    EXPECT_EQ((*status)->signal(), SIGKILL);
}

TEST(Child, KillOnDropReapsTheChild) {
    pid_t pid;
    {
        // Leaving the inner scope destroys the child object. A kill without a wait would leave a
        // zombie, which /proc would still list.
        auto child = spawn(Command("sleep").arg("30").kill_on_drop());
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid)));
}

}  // namespace
}  // namespace common::process
