/*
 * Exercises log cleaning and export on real files in a temporary directory. Cleaning tests pass a
 * fixed day, 2025-01-10, and a retention of 3 days, then compare the names left on disk with an
 * expected set. Log lines are checked through a capture that is opened after the files are
 * prepared and before the call under test. Export tests check the returned error or the file at
 * the archive path, not the entries inside.
 */
#include "util/log.hpp"
#include "test_support/temp_dir.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using common::log::Level;
using LogCapture = common::log::Capture;

// Each test gets a fresh temporary root with an empty "logs" directory; anything a test needs
// outside the logs, such as an archive, goes directly below the root.
class LogFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path();
        fs::create_directories(root_ / "logs");
    }

    // Creates missing parent directories, so a name like "a/tessary.log" is enough to set up a
    // subdirectory.
    void write(const fs::path& relative, const std::string& content = "x") {
        fs::create_directories((root_ / "logs" / relative).parent_path());
        std::ofstream(root_ / "logs" / relative, std::ios::binary) << content;
    }
    // Lists files and directories at any depth, relative to "logs"; a surviving subdirectory
    // therefore appears as an entry of its own.
    std::set<std::string> remaining() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "logs")) {
            names.insert(fs::relative(entry.path(), root_ / "logs").string());
        }
        return names;
    }

    test_support::TempDir tmp_{"util-log-test-"};
    fs::path root_;
};

TEST_F(LogFiles, CleaningKeepsRecentDatedFilesAndLogFilesOnly) {
    const std::set<std::string> kept = {
        "tessary.log.2025-01-07",  // three days old: at the limit
        "tessary.log.2025-01-10",  // today
        "tessary.log.2025-01-12",  // in the future
        "catalog.2025-01-09",      // any stem ending in "log"
        "rename-server.log",       // a model server's own log, however old
        "archive",                 // a subdirectory, with its files
        "archive/tessary.log.2000-01-01",
        "archive/notes.txt",
    };
    const std::set<std::string> removed = {
        "tessary.log.2025-01-06",  // four days old
        "old-server.LOG",          // the extension is matched exactly
        "README",                  // no extension
        ".hidden",                 // the only dot leads the name
        "notes.txt",               // stem does not end in "log"
        "tessary.log.abc",         // not a date
        "tessary.log.2025-1-9",    // not in the four-two-two digit form
        "tessary.log.2025-02-30",  // not a calendar date
        "tessary.log.2025-01-07x",
    };
    for (const auto& name : kept) {
        // "archive" comes into being as a directory when the files inside it are written; writing
        // it by name would try to make a plain file of it.
        if (name != "archive") {
            write(name);
        }
    }
    for (const auto& name : removed) {
        write(name);
    }
    LogCapture logs;

    util::clean_old_logs_in(root_ / "logs", 3, 2025y / January / 10);

    EXPECT_EQ(remaining(), kept);
    for (const auto& name : removed) {
        EXPECT_TRUE(logs.contains(Level::info, "util::log",
                                  "Removing old log file: " + (root_ / "logs" / name).string()))
            << name;
    }
    // One record for each removed file and no more: keeping a file is silent, and no removal may
    // have logged an error.
    EXPECT_EQ(logs.records().size(), removed.size());
}

// A model server's log last written on an earlier day is set aside under that day's name and then kept
// or removed as the program's own daily logs are.
TEST_F(LogFiles, ModelServerLogsOfEarlierDaysAreKeptAsLongAsTheDailyLogs) {
    // Writes a log and sets its modification time to noon UTC on the given day of January 2025.
    // The code under test also turns that time into a day in UTC, so the machine's time zone does
    // not matter.
    const auto written_on = [&](const std::string& name, int day) {
        write(name, "loading model\n");
        std::tm tm{};
        tm.tm_year = 2025 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = day;
        tm.tm_hour = 12;
        const timeval times[2] = {{timegm(&tm), 0}, {timegm(&tm), 0}};
        ASSERT_EQ(::utimes((root_ / "logs" / name).c_str(), times), 0);
    };
    written_on("llama-cpp-rename.log", 9);     // yesterday: set aside, kept
    written_on("llama-cpp-embedding.log", 2);  // eight days ago: set aside and removed
    written_on("llama-cpp-reranker.log", 10);  // today: stays as it is
    // Already dated, so it does not end in ".log" and is not renamed again. At five days old it is
    // past the limit and is removed.
    written_on("llama-cpp-embedding.log.2025-01-05", 5);
    LogCapture logs;

    util::clean_old_logs_in(root_ / "logs", 3, 2025y / January / 10);

    // Four files go in and two stay. The embedding log passes through the name of 2025-01-02
    // before it is removed, which only the log line checked below can show.
    EXPECT_EQ(remaining(),
              (std::set<std::string>{"llama-cpp-rename.log.2025-01-09", "llama-cpp-reranker.log"}));
    // The content shows that the file was renamed and not created anew.
    std::ifstream kept(root_ / "logs/llama-cpp-rename.log.2025-01-09");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "loading model\n");
    EXPECT_TRUE(logs.contains(
        Level::info, "util::log",
        "Removing old log file: " + (root_ / "logs/llama-cpp-embedding.log.2025-01-02").string()));
}

// A missing directory is an ordinary case, not an error: there is one info line and nothing is
// created or removed.
TEST_F(LogFiles, CleaningAMissingDirectoryOnlySaysSo) {
    LogCapture logs;
    util::clean_old_logs_in(root_ / "absent", 3, 2025y / January / 10);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "log path is not exits yet, will not clean");
}

// Entries carry only the bare file name, so equal names in two subdirectories clash and the whole
// export fails.
TEST_F(LogFiles, ExportRefusesTwoFilesOfTheSameName) {
    write("a/tessary.log", "one");
    write("b/tessary.log", "two");
    LogCapture logs;

    auto exported = util::export_log_archive_to(root_ / "logs", root_ / "out.zip");

    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "invalid Zip archive: Duplicate filename");
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::error);
    // Listing order is not fixed, so either "a" or "b" may come second and be refused; only the
    // parts around that directory name are compared.
    EXPECT_TRUE(records[0].message.starts_with("compose " + (root_ / "logs").string()));
    EXPECT_TRUE(records[0].message.ends_with("/tessary.log error. invalid Zip archive: Duplicate filename"));
    // The failed export leaves its archive file in place.
    EXPECT_TRUE(fs::exists(root_ / "out.zip"));
}

TEST_F(LogFiles, ExportReplacesWhateverSitsAtTheArchivePath) {
    write("tessary.log.2025-01-10", "today");
    std::ofstream(root_ / "victim") << "keep me";
    // The link stands where the archive is to go. If the export wrote through it, the victim's
    // text would be lost.
    fs::create_symlink(root_ / "victim", root_ / "out.zip");

    auto exported = util::export_log_archive_to(root_ / "logs", root_ / "out.zip");

    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(*exported, root_ / "out.zip");
    EXPECT_FALSE(fs::is_symlink(root_ / "out.zip"));
    std::ifstream victim(root_ / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "out.zip").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may read and
    // write the archive.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The same system text has to appear twice, as the returned error and inside the logged line.
TEST_F(LogFiles, ExportIntoAMissingDirectoryFailsWithTheSystemText) {
    LogCapture logs;
    auto exported = util::export_log_archive_to(root_ / "logs", root_ / "no/such/out.zip");
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "No such file or directory");
    EXPECT_TRUE(logs.contains(
        Level::error, "util::log",
        "open file error " + (root_ / "no/such/out.zip").string() + ". No such file or directory"));
}

}  // namespace
