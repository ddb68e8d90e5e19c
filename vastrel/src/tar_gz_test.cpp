/*
 * Tests extraction by building small archives in memory, unpacking them below a temporary
 * directory and inspecting the result on disk. They cover path mapping, name formats, links,
 * modes, log output and damaged input. Skipped entries do not make extraction fail, so most tests
 * first assert success and then check what is present and what is absent. The last test runs a
 * real program from an unpacked tree and is skipped where that program is not installed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "test_archive.hpp"
#include "test_support/files.hpp"
#include "test_support/matchers.hpp"
#include "vastrel/extract.hpp"

namespace vastrel {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::Format;
using testing::make_tar_gz;

using test_support::read_file;

common::text::Regex re(const char* pattern) {
    // Dereferenced without a check, so the pattern must be valid.
    return *common::text::Regex::compile(pattern);
}

// GoogleTest builds a new fixture for each test, so each gets its own temporary directory. out_ is
// only a path at first; extraction creates it, which lets root_ hold neighbours that must stay
// untouched.
class TarGz : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path();
        out_ = root_ / "out";
    }
    tl::expected<Paths, ArchiveError> extract(const std::vector<Entry>& entries,
                                              Format format = Format::Gnu) {
        const auto bytes = make_tar_gz(entries, format);
        return tar_gz_extract(bytes, everything_to(out_));
    }
    test_support::TempDir tmp_{"vastrel-tar-"};
    fs::path root_;
    fs::path out_;
};

TEST_F(TarGz, DropsTheTopLevelFolderAndListsOnlyFiles) {
    const auto written =
        extract({Entry::dir("pg/"), Entry::dir("pg/bin/"), Entry::file("pg/bin/postgres", "elf", 0755)});
    ASSERT_TRUE(written) << written.error();
    // The result lists the file alone, although two directories were created as well.
    EXPECT_EQ(*written, Paths{out_ / "bin" / "postgres"});
    EXPECT_EQ(read_file(out_ / "bin" / "postgres"), "elf");
    EXPECT_TRUE(fs::is_directory(out_ / "bin"));
}

TEST_F(TarGz, LongNamesInEveryFormat) {
    // The path is 199 characters long, beyond the 100-byte name field of a tar header. Ustar has
    // to split it into prefix and name, while the GNU and pax formats store long names in extra
    // records.
    const std::string deep =
        "pg/" + std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(70, 'c') + ".txt";
    for (const auto format : {Format::Ustar, Format::Gnu, Format::Pax}) {
        // Clears the previous round's output, which would otherwise satisfy the checks for this
        // format.
        fs::remove_all(out_);
        const auto written = extract({Entry::file(deep, "deep"), Entry::file("pg/short", "s")}, format);
        ASSERT_TRUE(written) << written.error();
        const fs::path expected =
            out_ / std::string(60, 'a') / std::string(60, 'b') / (std::string(70, 'c') + ".txt");
        EXPECT_EQ(read_file(expected), "deep") << static_cast<int>(format);
        EXPECT_EQ(written->size(), 2u);
    }
}

TEST_F(TarGz, MappingKeyIsTheTopLevelComponentAndFirstMatchWins) {
    ExtractDirectories dirs;
    dirs.add_mapping(re("^share$"), root_ / "S");
    dirs.add_mapping(re(".*"), root_ / "D");
    // The first entry has the key "pg", which only ".*" matches, so it keeps share/x below D. The
    // second has the key "share", which both expressions match, and the earlier mapping sends x to
    // S.
    const auto bytes = make_tar_gz({Entry::file("pg/share/x", "1"), Entry::file("share/x", "2")});
    ASSERT_TRUE(tar_gz_extract(bytes, std::move(dirs)));
    EXPECT_EQ(read_file(root_ / "D" / "share" / "x"), "1");
    EXPECT_EQ(read_file(root_ / "S" / "x"), "2");

    // With no mappings every entry is passed over, which counts as success with an empty list.
    ExtractDirectories none;
    const auto skipped = tar_gz_extract(bytes, std::move(none));
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty());
}

TEST_F(TarGz, NothingLandsOutsideTheTarget) {
    fs::create_directories(root_ / "outside");
    // "/" and "." count as top-level components and are dropped like "pg". The hard link's leading
    // ".." is dropped in the same way, leaving outside/secret below out_, which does not exist, so
    // the link is skipped. As the absolute link "pg/out" is refused, "pg/out/through" lands in an
    // ordinary directory of that name.
    const auto written = extract({
        Entry::file("pg/../../escaped", "no"),
        Entry::file("/bin/x", "rooted"),
        Entry::file("./bin/y", "dot"),
        Entry::symlink("pg/up", "../../outside"),
        Entry::symlink("pg/abs", "/etc/passwd"),
        Entry::symlink("pg/inner", "sub/../lib"),
        Entry::hardlink("pg/hard", "../outside/secret"),
        Entry::symlink("pg/out", root_.string() + "/outside"),
        Entry::file("pg/out/through", "through a link"),
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    // Two levels above out_ is where "../../escaped" would land if it were followed.
    EXPECT_FALSE(fs::exists(out_.parent_path().parent_path() / "escaped"));
    EXPECT_EQ(read_file(out_ / "bin" / "x"), "rooted");
    EXPECT_EQ(read_file(out_ / "bin" / "y"), "dot");
    EXPECT_FALSE(fs::is_symlink(out_ / "up"));
    EXPECT_FALSE(fs::is_symlink(out_ / "abs"));
    EXPECT_FALSE(fs::is_symlink(out_ / "out"));
    // The link is kept although its target does not exist; is_symlink looks at the link and does
    // not follow it.
    EXPECT_TRUE(fs::is_symlink(out_ / "inner"));
    EXPECT_FALSE(fs::exists(out_ / "hard"));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// Each link on its own stays inside when read as text, but "sub" leads up to the target itself, so the
// kernel's reading of "sub/../outside" climbs above it.
TEST_F(TarGz, LinkChainsThatClimbOutAreDropped) {
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret") << "s";
    // Both orders must give the same result: in the second, "x" is created before the link that
    // makes it climb out, so only a check after all the entries can catch it.
    for (const auto& order :
         {std::vector<Entry>{Entry::dir("pg/d/"), Entry::symlink("pg/d/sub", ".."),
                             Entry::symlink("pg/d/x", "sub/../outside")},
          std::vector<Entry>{Entry::dir("pg/d/"), Entry::symlink("pg/d/x", "sub/../outside"),
                             Entry::symlink("pg/d/sub", "..")}}) {
        fs::remove_all(out_);
        const auto written = extract(order);
        ASSERT_TRUE(written) << written.error();
        // "sub" resolves to out_ itself, which still counts as inside, so only "x" is removed.
        EXPECT_TRUE(fs::is_symlink(out_ / "d" / "sub"));
        EXPECT_FALSE(fs::exists(out_ / "d" / "x" / "secret"));
        EXPECT_FALSE(fs::is_symlink(out_ / "d" / "x"));
    }
}

TEST_F(TarGz, NoFileIsWrittenThroughALinkInsideTheTarget) {
    // "pg/alias/file" has a link among its parents and the second "pg/data_link" has one at its
    // own path, so both are skipped. The links themselves remain but are not listed.
    const auto written = extract({
        Entry::dir("pg/real/"),
        Entry::symlink("pg/alias", "real"),
        Entry::file("pg/alias/file", "via link"),
        Entry::file("pg/real/data", "real"),
        Entry::symlink("pg/data_link", "real/data"),
        Entry::file("pg/data_link", "overwrite through link"),
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(fs::exists(out_ / "real" / "file"));
    EXPECT_EQ(read_file(out_ / "real" / "data"), "real");
    EXPECT_EQ(*written, Paths{out_ / "real" / "data"});
}

TEST_F(TarGz, LinksInsideTheTargetAreKept) {
    // The symbolic link's target is relative to the link's folder, while the hard link names its
    // source by full archive path, starting with "pg/".
    const auto written = extract({
        Entry::file("pg/lib/libfoo.so.1.2", "lib"),
        Entry::symlink("pg/lib/libfoo.so.1", "libfoo.so.1.2"),
        Entry::hardlink("pg/lib/libfoo-copy.so", "pg/lib/libfoo.so.1.2"),
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(fs::read_symlink(out_ / "lib" / "libfoo.so.1"), "libfoo.so.1.2");
    EXPECT_EQ(read_file(out_ / "lib" / "libfoo.so.1"), "lib");
    EXPECT_EQ(read_file(out_ / "lib" / "libfoo-copy.so"), "lib");
}

TEST_F(TarGz, MissingParentsAreCreatedAndModesApplied) {
    // No directory entries are given, so the parents have to come from the file paths.
    const auto written = extract({
        Entry::file("pg/a/b/c/tool", "#!/bin/sh\n", 04755),
        Entry::file("pg/a/data", "d", 02640),
    });
    ASSERT_TRUE(written) << written.error();
    struct stat st {};
    ASSERT_EQ(::stat((out_ / "a" / "b" / "c" / "tool").c_str(), &st), 0);
    // Masking with 07777 keeps the special bits visible, which shows that set-user-ID was removed
    // from 04755; the next file checks set-group-ID in the same way.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((out_ / "a" / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TarGz, RegularFileOverAnExistingDirectoryIsLeftAlone) {
    fs::create_directories(out_ / "bin");
    // "README" has nothing left once its top-level component is dropped, so its path is out_
    // itself. Both entries therefore meet an existing directory and are passed over without an
    // error.
    const auto written = extract({Entry::file("pg/bin", "x"), Entry::file("README", "top")});
    ASSERT_THAT(written, test_support::IsOk());
    EXPECT_TRUE(written->empty());
    EXPECT_TRUE(fs::is_directory(out_ / "bin"));
}

TEST_F(TarGz, CountsFilesAndDeclaredBytes) {
    std::vector<Entry> entries;
    // 1000 empty files and one of 1048576 bytes take the count past the first thousands separator,
    // while the total is logged without one.
    for (int i = 0; i < 1000; ++i)
        entries.push_back(Entry::file("pg/empty/" + std::to_string(i), ""));
    entries.push_back(Entry::file("pg/big", std::string(1048576, 'x')));
    // Must exist before the extraction so that it sees the message, and at debug level, as the
    // summary is logged there.
    common::log::Capture capture("debug");
    const auto written = extract(entries);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->size(), 1001u);
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "vastrel::extractor::tar_gz",
                                 "Extracted 1,001 files totalling 1048576"));
}

TEST_F(TarGz, UnreadableInputIsAnIoFailure) {
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'g', 'z'};
    const auto result = tar_gz_extract(garbage, everything_to(out_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ArchiveError::Kind::IoFailure);
    // Pseudo-random bytes hardly compress, so half of the archive still ends inside the file's
    // data and the failure comes while that data is read. A run of zeros would shrink to almost
    // nothing.
    std::string noise(200000, '\0');
    std::uint32_t state = 12345;
    for (auto& c : noise) {
        // The unsigned arithmetic wraps by definition, and the fixed start value makes the bytes
        // the same on every run.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    auto truncated = make_tar_gz({Entry::file("pg/x", noise)});
    truncated.resize(truncated.size() / 2);
    const auto cut = tar_gz_extract(truncated, everything_to(out_));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ArchiveError::Kind::IoFailure);
}

TEST_F(TarGz, LookupReportsTheTextNoExpressionMatched) {
    ExtractDirectories dirs;
    dirs.add_mapping(re("^bin$"), "/b");
    // The anchors matter: lookup searches within the text, so a plain "bin" would match "xbinx".
    EXPECT_EQ(dirs.lookup("xbinx").error().to_string(), "No regex matched the file path: xbinx");
    EXPECT_EQ(dirs.lookup("bin").value(), "/b");
    EXPECT_EQ(everything_to("/d").lookup("").value(), "/d");
}

TEST_F(TarGz, ExtractedProgramLoadsItsLibraryThroughALink) {
    const fs::path initdb = "/usr/lib/postgresql/15/bin/initdb";
    const fs::path libpq = "/usr/lib/x86_64-linux-gnu/libpq.so.5";
    if (!fs::exists(initdb) || !fs::exists(libpq))
        GTEST_SKIP() << "postgresql-15 is not installed";
    // The library's usual name may itself be a link, so the archive stores the resolved file under
    // its real name and recreates the link next to it.
    const auto real_lib = fs::canonical(libpq);
    const auto written = extract({
        Entry::file("pg/bin/initdb", read_file(initdb), 0755),
        Entry::file("pg/lib/" + real_lib.filename().string(), read_file(real_lib), 0644),
        Entry::symlink("pg/lib/libpq.so.5", real_lib.filename().string()),
    });
    ASSERT_TRUE(written) << written.error();
    // LD_DEBUG=libs makes the dynamic loader print its library search to stderr, where the last
    // check looks for the path of the extracted link.
    const auto output = common::process::output(common::process::Command(out_ / "bin" / "initdb")
                                                    .arg("--version")
                                                    .env("LD_LIBRARY_PATH", (out_ / "lib").string())
                                                    .env("LD_DEBUG", "libs"));
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->status.success()) << output->stderr_text;
    EXPECT_NE(output->stdout_text.find("initdb (PostgreSQL)"), std::string::npos);
    EXPECT_NE(output->stderr_text.find((out_ / "lib" / "libpq.so.5").string()), std::string::npos);
}

}  // namespace
}  // namespace vastrel
