/*
 * Checks the directory functions against a scratch home, so the results depend on the variables a
 * test sets and not on the machine. The tests compare exact paths, then look at the disk to see
 * what was created and at a log capture to see what was said. The environment is process-wide,
 * which is why the fixture saves and restores it around a test.
 */
#include "util/path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::log::Level;
using LogCapture = common::log::Capture;

// A scratch home with the XDG variables pointed into it; the earlier environment comes back afterwards.
class AppPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path();
        fs::create_directories(root_ / "home");
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            // The text is copied before unsetenv, which may invalidate the pointer from getenv. A
            // variable that was absent is kept as nullopt, so it can be told from an empty one.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", (root_ / "home").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // A variable that was absent before is removed again, not left behind as an empty
            // string.
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

    test_support::TempDir tmp_{"util-path-test-"};
    fs::path root_;
    util::AppHandle app_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AppPaths, BaseDirectoryIsTheDataHomeOfTheApplication) {
    EXPECT_EQ(util::app_base_dir(app_), root_ / "home/.local/share/com.kvrn.tessary");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME is ignored, so the path under HOME is still the answer.
    EXPECT_EQ(util::app_base_dir(app_), root_ / "home/.local/share/com.kvrn.tessary");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    EXPECT_EQ(util::app_base_dir(app_), root_ / "data/com.kvrn.tessary");
    EXPECT_EQ(util::app_base_dir(app_, {"a", "b"}), root_ / "data/com.kvrn.tessary/a/b");
    // Asking for a path must not create it.
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(AppPaths, LogDirectoryIsCreatedOnceWithOneMessage) {
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    const auto expected = root_ / "data/com.kvrn.tessary/logs";
    LogCapture logs;

    EXPECT_EQ(util::app_log_dir(app_), expected);
    // The second call finds the directory in place and stays silent, hence one record for two
    // calls.
    EXPECT_EQ(util::app_log_dir(app_), expected);

    EXPECT_TRUE(fs::is_directory(expected));
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[0].target, "util::path");
    EXPECT_EQ(records[0].message, "init app log dir " + expected.string());
}

TEST_F(AppPaths, LogDirectoryThatCannotBeCreatedIsStillReturned) {
    // A file where the data directory should be: creation fails whatever the user's rights.
    std::ofstream(root_ / "blocked") << "not a directory";
    ::setenv("XDG_DATA_HOME", (root_ / "blocked").c_str(), 1);
    LogCapture logs;

    EXPECT_EQ(util::app_log_dir(app_), root_ / "blocked/com.kvrn.tessary/logs");
    auto records = logs.records();
    // The message is logged before the creation is tried, and the failure adds no record of its
    // own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_TRUE(fs::is_regular_file(root_ / "blocked"));
}

TEST_F(AppPaths, ExportDirectoryIsTheDownloadDirectory) {
    EXPECT_EQ(util::export_dir(app_), root_ / "home/Downloads");

    fs::create_directories(root_ / "home/.config");
    std::ofstream(root_ / "home/.config/user-dirs.dirs")
        << "# written by "
           "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    // The new file takes effect within the same process, and $HOME in it is expanded. The
    // directory need not exist to be returned.
    EXPECT_EQ(util::export_dir(app_), root_ / "home/Fetched");
    EXPECT_EQ(util::export_dir(app_), root_ / "home/Fetched");
    EXPECT_FALSE(fs::exists(root_ / "home/Fetched"));
}

}  // namespace
