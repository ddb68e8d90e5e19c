#include "util/path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "logging.hpp"

namespace {

namespace fs = std::filesystem;
using util::detail::Level;
using util::detail::LogCapture;

// A scratch home with the XDG variables pointed into it; the earlier environment comes back afterwards.
class AppPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("util_path_test_" + std::to_string(::getpid()));
        fs::create_directories(root_ / "home");
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", (root_ / "home").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }

    fs::path root_;
    util::AppHandle app_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AppPaths, BaseDirectoryIsTheDataHomeOfTheApplication) {
    EXPECT_EQ(util::app_base_dir(app_), root_ / "home/.local/share/com.kvrn.tessary");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(util::app_base_dir(app_), root_ / "home/.local/share/com.kvrn.tessary");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    EXPECT_EQ(util::app_base_dir(app_), root_ / "data/com.kvrn.tessary");
    EXPECT_EQ(util::app_base_dir(app_, {"a", "b"}), root_ / "data/com.kvrn.tessary/a/b");
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(AppPaths, LogDirectoryIsCreatedOnceWithOneMessage) {
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    const auto expected = root_ / "data/com.kvrn.tessary/logs";
    LogCapture logs;

    EXPECT_EQ(util::app_log_dir(app_), expected);
    EXPECT_EQ(util::app_log_dir(app_), expected);

    EXPECT_TRUE(fs::is_directory(expected));
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[0].target, "util::path");
    EXPECT_EQ(records[0].message, "init app log dir " + expected.string());
}

TEST_F(AppPaths, LogDirectoryThatCannotBeCreatedIsStillReturned) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    fs::create_directories(root_ / "locked");
    fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    ::setenv("XDG_DATA_HOME", (root_ / "locked").c_str(), 1);
    LogCapture logs;

    EXPECT_EQ(util::app_log_dir(app_), root_ / "locked/com.kvrn.tessary/logs");
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_FALSE(fs::exists(root_ / "locked/com.kvrn.tessary"));
}

TEST_F(AppPaths, ExportDirectoryIsTheDownloadDirectory) {
    const auto fallback = root_ / "home/.halvcrest/com.kvrn.tessary";
    EXPECT_EQ(util::export_dir(app_), fallback);

    fs::create_directories(root_ / "home/.config");
    std::ofstream(root_ / "home/.config/user-dirs.dirs")
        << "# written by "
           "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    EXPECT_EQ(util::export_dir(app_), root_ / "home/Fetched");
    EXPECT_EQ(util::export_dir(app_), root_ / "home/Fetched");

    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    EXPECT_EQ(util::export_dir(app_), fallback);

    ::setenv("XDG_DOWNLOAD_DIR", (root_ / "dl").c_str(), 1);
    EXPECT_EQ(util::export_dir(app_), root_ / "dl");
    EXPECT_FALSE(fs::exists(fallback));
}

}  // namespace
