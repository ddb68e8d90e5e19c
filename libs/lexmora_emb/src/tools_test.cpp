/*
 * Tests the carried table, the choice of directory and the installation of tools. A small
 * generated fixture table and hand-made entries give known contents, while the embedded tools are
 * checked by properties that hold whatever the build carries. Tests that write files use a fixture
 * with a directory of their own. The last test goes through the process environment and the
 * backend configuration, as the start-up step does.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "lexmora_emb/carried.hpp"
#include "lexmora_emb/tools.hpp"
#include "test_support/backend_env.hpp"

extern "C" {
extern const std::uint64_t lexmora_emb_fixture_count;
extern const lexmora_emb::CarriedRecord lexmora_emb_fixture_table[];
}

namespace fs = std::filesystem;
using lexmora_emb::CarriedFile;

namespace {

std::vector<CarriedFile> fixture_table() {
    return lexmora_emb::decode_table(lexmora_emb_fixture_table, lexmora_emb_fixture_count);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entry only views its arguments, so the strings behind them must outlive it. It has a zero
// digest and is not executable.
CarriedFile tool(std::string_view name, std::string_view bytes) {
    CarriedFile file;
    file.name = name;
    file.bytes = bytes;
    return file;
}

// For a missing file the zeroed structure gives 0, which matches no expected mode.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// The process id and test name keep parallel runs apart. SetUp clears leftovers but does not
// create the directory, so a test either creates it or leaves that to install_tools.
class ToolsDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("lexmora_emb_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST(CarriedTable, IsSortedWithDigestsAndProgramFlags) {
    const std::vector<CarriedFile> table = fixture_table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, "libtool-b.so");
    EXPECT_FALSE(table[0].executable);
    EXPECT_EQ(table[1].name, "tool-a");
    EXPECT_TRUE(table[1].executable);
    EXPECT_EQ(table[1].bytes, "#!/bin/sh\necho fixture tool\n");
    // Checking the first and the last digest byte shows that the copy covers both ends of the 32
    // bytes.
    EXPECT_EQ(table[1].sha256[0], 0x68);
    EXPECT_EQ(table[1].sha256[31], 0x0c);
}

TEST(CarriedTable, LookupTurnsBackslashesIntoSlashes) {
    const std::vector<CarriedFile> table = {tool("a/b.txt", ""), tool("c", "")};
    ASSERT_NE(lexmora_emb::find_carried(table, "a\\b.txt"), nullptr);
    EXPECT_EQ(lexmora_emb::find_carried(table, "a\\b.txt")->name, "a/b.txt");
    // Names are case-sensitive, and a name that sorts between two entries must not match its
    // neighbour.
    EXPECT_EQ(lexmora_emb::find_carried(table, "C"), nullptr);
    EXPECT_EQ(lexmora_emb::find_carried(table, "b"), nullptr);
    for (const CarriedFile& tool : lexmora_emb::embedded_tools()) {
        // Comparing addresses shows that a lookup returns the shared table's own entry, not a
        // copy.
        EXPECT_EQ(lexmora_emb::embedded_tool_get(tool.name), &tool);
    }
}

TEST(ToolsDirectoryChoice, ConfiguredThenHome) {
    EXPECT_EQ(*lexmora_emb::tools_directory(std::string("/opt/t"), std::nullopt), fs::path("/opt/t"));
    EXPECT_EQ(*lexmora_emb::tools_directory(std::nullopt, fs::path("/home/u")),
              fs::path("/home/u/.tessary/lexmora_tools"));
    EXPECT_FALSE(lexmora_emb::tools_directory(std::nullopt, std::nullopt));
}

TEST_F(ToolsDir, FirstRunWritesEveryToolSecondRunWritesNothing) {
    // Neither level exists yet, so the installation has to create the whole path.
    const fs::path nested = dir_ / "a" / "b";
    ASSERT_TRUE(lexmora_emb::install_tools(nested, fixture_table()));
    EXPECT_EQ(read(nested / "tool-a"), "#!/bin/sh\necho fixture tool\n");
    EXPECT_EQ(mode_of(nested / "tool-a"), 0755u);
    EXPECT_EQ(mode_of(nested / "libtool-b.so"), 0644u);

    // A changed tool is kept, a removed one comes back, and nothing else is touched.
    std::ofstream(nested / "tool-a", std::ios::trunc) << "changed";
    fs::remove(nested / "libtool-b.so");
    ASSERT_TRUE(lexmora_emb::install_tools(nested, fixture_table()));
    EXPECT_EQ(read(nested / "tool-a"), "changed");
    EXPECT_EQ(read(nested / "libtool-b.so"), "not really a shared library\n");
    // Two entries are the two tools, so no temporary file remains from either run.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 2);
}

TEST_F(ToolsDir, NamesEndingInOnnxAreNeverWritten) {
    const std::vector<CarriedFile> table = {tool("model.onnx", "x"), tool("z", "y")};
    ASSERT_TRUE(lexmora_emb::install_tools(dir_, table));
    EXPECT_FALSE(fs::exists(dir_ / "model.onnx"));
    EXPECT_TRUE(fs::exists(dir_ / "z"));
}

TEST_F(ToolsDir, FailedWriteLeavesNothingUnderTheToolsName) {
    common::log::Capture capture("error");
    // At 256 KiB this exceeds the 64 KiB limit set below, while the five bytes of "a" fit. It is a
    // named string because the table entry views it and the retry needs it again.
    const std::string big(256 * 1024, 'x');
    const std::vector<CarriedFile> table = {tool("a", "small"), tool("b", big), tool("c", "z")};
    fs::create_directories(dir_);

    // A file-size limit makes the write of "b" fail part-way, as a full disk would.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ would end the process; ignored, it lets the write fail with EFBIG, which
    // the test can inspect.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again without extra rights.
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = lexmora_emb::install_tools(dir_, table);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and signal handling are back in place before the first assertion, so a failing one
    // cannot leave them changed for later tests.
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EFBIG);
    EXPECT_TRUE(fs::exists(dir_ / "a"));
    EXPECT_FALSE(fs::exists(dir_ / "b"));
    // No temporary file is left behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    // The installation stops at "b", so "c" is never tried.
    EXPECT_FALSE(fs::exists(dir_ / "c"));
    EXPECT_TRUE(capture.contains(common::log::Level::error, "lexmora_emb",
                                 "write lexmora tool b error. " + result.error().text));

    // The next start writes the tool whole.
    ASSERT_TRUE(lexmora_emb::install_tools(dir_, table));
    EXPECT_EQ(read(dir_ / "b"), big);
}

TEST_F(ToolsDir, DirectoryPathNamingAFileFailsAtTheFirstTool) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    // The path exists, so no directory is created, and the error arises when a tool is to be
    // written below a plain file.
    auto result = lexmora_emb::install_tools(dir_ / "file", fixture_table());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ENOTDIR);
}

TEST_F(ToolsDir, CarriedToolsAreWrittenOnceAsTheyWereBuilt) {
    const std::span<const CarriedFile> tools = lexmora_emb::embedded_tools();
    // The lookup's binary search depends on this order.
    ASSERT_TRUE(std::is_sorted(tools.begin(), tools.end(),
                               [](const CarriedFile& a, const CarriedFile& b) { return a.name < b.name; }));
    ASSERT_TRUE(lexmora_emb::install_tools(dir_, tools));
    std::map<std::string, fs::file_time_type> written;
    for (const CarriedFile& tool : tools) {
        const fs::path path = dir_ / std::string(tool.name);
        EXPECT_EQ(read(path), tool.bytes) << tool.name;
        // Libraries, versioned ones ("libonnxruntime.so.1") included, are not executable.
        const bool library = tool.name.ends_with(".so") || tool.name.find(".so.") != std::string_view::npos;
        EXPECT_EQ(mode_of(path), library ? 0644u : 0755u) << tool.name;
        // These times are compared after the second installation; an unchanged one shows that the
        // file was not written again.
        written[std::string(tool.name)] = fs::last_write_time(path);
    }
    ASSERT_TRUE(lexmora_emb::install_tools(dir_, tools));
    for (const CarriedFile& tool : tools) {
        EXPECT_EQ(fs::last_write_time(dir_ / std::string(tool.name)), written[std::string(tool.name)])
            << tool.name;
    }
}

// The start-up step reads the tools directory from the backend configuration, built once per process.
TEST_F(ToolsDir, StartUpWritesTheCarriedToolsIntoTheConfiguredDirectory) {
    // The variables must be set before anything in the process asks for the backend configuration,
    // since later changes would not be seen. The other tests here pass directories directly and do
    // not touch it.
    auto env = test_support::valid_backend_env();
    env.erase("QUENDA_URL");
    env["MAX_UPLOAD_SIZE_MB"] = "1";
    env["SERVER_MODE"] = "Server";
    env["TOOL_BASE_DIR"] = dir_.string();
    env["TESSARY_TEST"] = "1";
    for (const auto& [name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    common::log::Capture capture("info");
    ASSERT_TRUE(lexmora_emb::install_embedded_tools());
    for (const CarriedFile& tool : lexmora_emb::embedded_tools()) {
        EXPECT_TRUE(fs::is_regular_file(dir_ / std::string(tool.name))) << tool.name;
    }
    // The second call finds the tools present but still logs its line, hence the count of two
    // below.
    ASSERT_TRUE(lexmora_emb::install_embedded_tools());
    std::size_t info_lines = 0;
    for (const auto& record : capture.records()) {
        // The capture may hold lines from other parts of the program, so only those with this
        // library's target are counted.
        if (record.target == "lexmora_emb") {
            ++info_lines;
            EXPECT_TRUE(
                record.message.starts_with("keltool path will generate to " + dir_.string() + ", config: "));
            // The line describes the whole configuration, so this guards against secret values
            // reaching the log.
            EXPECT_EQ(record.message.find("secret"), std::string::npos);
        }
    }
    EXPECT_EQ(info_lines, 2u);
}
