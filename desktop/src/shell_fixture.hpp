// An application without a window for the shell's tests: its own data directory, a resource directory
// holding the fake llama-server, and (on request) an AppState whose service home is below the test's
// directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "desktop/state.hpp"
#include "host/app.hpp"
#include "test_support/temp_dir.hpp"

namespace desktop::testing {

class ShellFixture : public ::testing::Test {
  protected:
    // The variables are set before the application is built, so that the build already sees the
    // test's directories. They hold for the whole process, so tests with this fixture must not run
    // side by side in one process.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("KEL_CONFIG_PATH", (dir_ / "kel_config").c_str(), 1);
        const auto resources = dir_.mkdir("resources");
        // The fake is copied under the name llama-server, so code that looks for that program in
        // the resource directory finds the fake.
        std::filesystem::copy_file(FAKE_SIDECAR, resources / "llama-server");
        dir_.mkdir("resources/libs/x86_64-linux");
        host::AppConfig config;
        config.product_name = "Tessary";
        config.version = "1.2.20";
        config.identifier = "com.kvrn.tessary";
        config.resource_dir = resources;
        app_ = std::move(*host::Builder(config).build());
    }
    void TearDown() override {
        // The application goes first, while the variables still point to the test's directories,
        // so that its ending does not touch the user's own.
        app_.reset();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("KEL_CONFIG_PATH");
    }

    host::AppHandle app() const { return app_->handle(); }
    std::filesystem::path home() const { return dir_ / "home"; }
    // The middle part must equal config.identifier from SetUp; change both together.
    std::filesystem::path log_dir() const { return dir_ / "data" / "com.kvrn.tessary" / "logs"; }
    std::filesystem::path calls_file() const { return dir_ / "resources" / "calls.txt"; }
    void sidecar_conf(const std::string& text) const {
        (void)dir_.write("resources/fake-sidecar.conf", text);
    }

    // An AppState in Server mode (no profile sync) whose service home is home().
    void register_app_state() const {
        // The home has to be set here, since `fresh` is moved into the manager on the next line.
        ServiceManager fresh;
        fresh.home = home();
        ServiceManagerHandle manager = service_manager_over(std::move(fresh));
        DownloadJobs jobs{manager.api.jobs};
        auto state =
            server::ServerState::create(conf::ServerMode::Server, false, make_profile_sync_factory());
        // A failed ASSERT leaves only this method. The calling test runs on with the failure
        // recorded and without a registered state.
        ASSERT_TRUE(state);
        ASSERT_TRUE(
            app().manage(AppState{std::make_shared<LockedRouter>(common::http::Router()), *state,
                                  std::make_shared<LockedRouter>(common::http::Router()), manager, jobs}));
    }

    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The condition is asked at least once, even with a limit of zero. The clock is looked at
        // after a negative answer alone, so a slow condition can exceed the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // A file that cannot be opened gives the same empty string as an empty file.
    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The messages of `target`, in order.
    static std::vector<std::string> messages(const common::log::Capture& capture, std::string_view target) {
        std::vector<std::string> out;
        for (const auto& record : capture.records()) {
            // The target must match in full: "tessary" does not select the messages of
            // "tessary_lib::state".
            if (record.target == target) {
                out.push_back(record.message);
            }
        }
        return out;
    }

    // Declared before app_, so the directory is deleted after the application is gone.
    test_support::TempDir dir_{"desktop-shell-"};
    std::unique_ptr<host::App> app_;
};

}  // namespace desktop::testing
