/*
 * Runs real shell scripts as sidecars and checks what comes out of their event streams. The
 * fixture builds an app whose resource directory is a temporary one holding two scripts, and
 * `drain` collects a stream until the spawning side closes it. The tests cover a normal run, a
 * kill and the names that must be refused.
 */
#include "host/shell.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "test_support/matchers.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using host::shell::CommandEvent;

class Sidecar : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.path();
        fs::create_directories(dir_ / "resources");
        fs::create_directories(dir_ / "work dir");
        // One script shows everything at once: arguments and working directory on stdout, a line
        // on stderr, and exit code 3 to tell it from success.
        script("resources/report", "#!/bin/sh\necho \"$@\"\npwd\necho oops >&2\nexit 3\n");
        // `exec` puts sleep in the shell's own process, so the kill hits it directly. As a
        // separate child it would survive and hold the pipes open for up to 30 seconds.
        script("sleeper", "#!/bin/sh\nexec sleep 30\n");
        host::AppConfig config;
        config.product_name = "Test";
        config.identifier = "com.example.test";
        config.resource_dir = dir_;
        app_ = std::move(*host::Builder(config).build());
    }

    void script(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement; a file still open for
        // writing cannot be executed on Linux.
        std::ofstream(dir_ / name) << text;
        fs::permissions(dir_ / name, fs::perms::owner_all);
    }

    static std::vector<CommandEvent> drain(const host::shell::EventStream& events) {
        return common::block_on([events]() -> boost::asio::awaitable<std::vector<CommandEvent>> {
            std::vector<CommandEvent> all;
            // `receive` gives nothing once the channel is closed and empty, so this blocks until
            // the child has ended.
            while (auto event = co_await events->receive()) {
                all.push_back(std::move(*event));
            }
            co_return all;
        });
    }

    // Declared before the app, so it is destroyed after it and the directory outlives its user.
    test_support::TempDir tmp_{"host-sidecar-"};
    fs::path dir_;
    std::unique_ptr<host::App> app_;
};

TEST_F(Sidecar, RunsWithArgumentsAndWorkingDirectoryAndReportsEverything) {
    auto command = host::shell::SidecarCommand::sidecar(app_->handle(), "report");
    ASSERT_TRUE(command) << command.error();
    command->args({"-m", "a b", "--port", "20500"}).current_dir(dir_ / "work dir");
    auto spawned = command->spawn();
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_GT(spawned->child.pid(), 0);

    std::string out, err;
    std::optional<CommandEvent> end;
    // Output may arrive in any number of chunks, and the two pipes interleave freely, so each is
    // joined up separately before comparing.
    for (auto& event : drain(spawned->events)) {
        if (event.kind == CommandEvent::Kind::stdout_chunk) {
            out += event.bytes;
        } else if (event.kind == CommandEvent::Kind::stderr_chunk) {
            err += event.bytes;
        } else if (event.kind == CommandEvent::Kind::terminated) {
            EXPECT_FALSE(end) << "one termination";
            end = event;
        }
    }
    EXPECT_EQ(out, "-m a b --port 20500\n" + (dir_ / "work dir").string() + "\n");
    EXPECT_EQ(err, "oops\n");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 3);
    EXPECT_EQ(host::shell::termination_text(*end), "TerminatedPayload { code: Some(3), signal: None }");
}

TEST_F(Sidecar, KillEndsTheChildAndItsStream) {
    auto spawned = host::shell::SidecarCommand::sidecar(app_->handle(), "sleeper")->spawn();
    ASSERT_THAT(spawned, test_support::IsOk());
    ASSERT_TRUE(spawned->child.kill());
    auto events = drain(spawned->events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, CommandEvent::Kind::terminated);
    EXPECT_EQ(events.back().signal, SIGKILL);
    EXPECT_TRUE(spawned->child.kill()) << "an ended child is left alone";
}

TEST_F(Sidecar, OnlyProgramsOfTheResourceDirectory) {
    EXPECT_FALSE(host::shell::SidecarCommand::sidecar(app_->handle(), "missing"));
    // `resources/../sleeper` would lead to an existing script, so it is the check of the name that
    // refuses this one.
    EXPECT_FALSE(host::shell::SidecarCommand::sidecar(app_->handle(), "../sleeper"));
    // Joining an absolute path drops the directory before it, and `/bin/sh` exists; again only the
    // name check stands in the way.
    EXPECT_FALSE(host::shell::SidecarCommand::sidecar(app_->handle(), "/bin/sh"));
}

}  // namespace
