// The exported archive as an independent reader (Python's zipfile) sees it.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the Python script on the archive and parses the JSON it prints. A failure to start or a
// nonzero exit gives null, so callers check is_object() before they look at the entries.
nlohmann::json inspect(const fs::path& archive) {
    std::string command =
        std::string("/usr/bin/python3 '") + UTIL_TESTDATA_DIR + "/inspect_zip.py' '" + archive.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return nullptr;
    }
    std::string output;
    char buffer[4096];
    // Reads until the script closes its output; only then is the exit status collected, so the
    // script cannot block on a full pipe.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    if (::pclose(pipe) != 0) {
        return nullptr;
    }
    // With exceptions switched off, malformed output yields a discarded value, which is not an
    // object either and fails the same check.
    return nlohmann::json::parse(output, nullptr, false);
}

// Gives each test its own temporary root. Logs go below "logs" and the archives beside it, so an
// export never walks over its own output.
class LogExport : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path();
        fs::create_directories(root_ / "logs");
    }
    void write(const fs::path& relative, const std::string& content) {
        fs::create_directories((root_ / "logs" / relative).parent_path());
        std::ofstream(root_ / "logs" / relative, std::ios::binary) << content;
    }
    test_support::TempDir tmp_{"util-export-test-"};
    fs::path root_;
};

TEST_F(LogExport, NestedLogDirectoryBecomesFlatDeflatedZip64Entries) {
    // Larger than the 64 KiB copy buffer, so this file has to be put together from several reads.
    const std::string big(200'000, 'y');
    write("tessary.log.2025-01-10", "first line\nsecond line\n");
    write("rename-server.log", big);
    write("services/qdrant/qdrant.log", "nested");
    write("services/empty.log", "");

    // The archive has to reach Python complete, which holds because the export finishes the zip
    // before it returns.
    auto exported = util::export_log_archive_to(root_ / "logs", root_ / "com.kvrn.tessary.zip");
    ASSERT_TRUE(exported) << exported.error();
    auto seen = inspect(*exported);

    ASSERT_TRUE(seen.is_object()) << "python could not read the archive";
    EXPECT_TRUE(seen["bad_entry"].is_null());
    std::map<std::string, std::string> contents;
    for (const auto& entry : seen["entries"]) {
        const auto name = entry["name"].get<std::string>();
        EXPECT_EQ(entry["date_time"], nlohmann::json::array({1980, 1, 1, 0, 0, 0})) << name;
        // The octal value includes the regular-file type bits, 0100000, in front of the
        // permissions 0755.
        EXPECT_EQ(entry["mode"], 0100755) << name;
        // Method 8 is deflate in the zip format; it is expected for the empty file too.
        EXPECT_EQ(entry["compress_type"], 8) << name;
        EXPECT_TRUE(entry["zip64_in_local_header"].get<bool>()) << name;
        contents[name] = entry["content"];
    }
    // Comparing whole maps also catches surplus entries and shows that directory parts are
    // dropped: "services/qdrant/qdrant.log" arrives as "qdrant.log".
    EXPECT_EQ(contents,
              (std::map<std::string, std::string>{{"tessary.log.2025-01-10", "first line\nsecond line\n"},
                                                  {"rename-server.log", big},
                                                  {"qdrant.log", "nested"},
                                                  {"empty.log", ""}}));
}

TEST_F(LogExport, EmptyOrMissingLogDirectoryGivesAnArchiveWithoutEntries) {
    // Both rounds write the same archive path, so the second also replaces the first one's file.
    for (const auto& dir : {root_ / "logs", root_ / "missing"}) {
        auto exported = util::export_log_archive_to(dir, root_ / "out.zip");
        ASSERT_TRUE(exported) << exported.error();
        auto seen = inspect(*exported);
        ASSERT_TRUE(seen.is_object());
        EXPECT_TRUE(seen["entries"].empty());
    }
}

TEST_F(LogExport, ASecondExportReplacesTheFirst) {
    write("one.log", "1");
    ASSERT_TRUE(util::export_log_archive_to(root_ / "logs", root_ / "out.zip"));
    // With the first log gone, finding only "two.log" below proves that the old archive was
    // replaced and not extended.
    fs::remove(root_ / "logs/one.log");
    write("two.log", "2");

    ASSERT_TRUE(util::export_log_archive_to(root_ / "logs", root_ / "out.zip"));
    auto seen = inspect(root_ / "out.zip");

    ASSERT_TRUE(seen.is_object());
    ASSERT_EQ(seen["entries"].size(), 1u);
    EXPECT_EQ(seen["entries"][0]["name"], "two.log");
}

}  // namespace
