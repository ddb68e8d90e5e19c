/*
 * Runs atomic_write on real files in a temporary folder and checks content, mode bits, links and
 * leftovers from disk. Write failures are provoked by the file-size limit: with SIGXFSZ ignored
 * the write returns an error, and in a forked child with the default action the signal kills the
 * writer. The umask, limit and signal action belong to the whole process, so the tests that change
 * them here put them back.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "test_support/temp_dir.hpp"

namespace common::fs {
namespace {

class AtomicWrite : public ::testing::Test {
  protected:
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t mode_of(const std::filesystem::path& p) {
        // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // Counts dot files too, so a leftover temporary shows up.
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
    }

    test_support::TempDir tmp_{"tessary-fs-"};
    // Initialised from tmp_, which therefore has to be declared first.
    std::filesystem::path dir_ = tmp_.path();
};

TEST_F(AtomicWrite, CreatesAndReplacesContentWithTheRightMode) {
    // With this mask a new file gets 0666 & ~022 = 0644.
    auto old_mask = ::umask(022);
    auto file = dir_ / "config.json";
    ASSERT_TRUE(atomic_write(file, std::string_view("{\"a\":1}")));
    EXPECT_EQ(read(file), "{\"a\":1}");
    EXPECT_EQ(mode_of(file), 0644u);

    ::chmod(file.c_str(), 0640);
    // The mask alone would give 0644, so 0640 afterwards can only come from the old file.
    ASSERT_TRUE(atomic_write(file, std::string_view("{}")));
    EXPECT_EQ(read(file), "{}");
    EXPECT_EQ(mode_of(file), 0640u) << "a replaced file keeps its bits";

    // A mode given by the caller beats the 0640 on disk.
    ASSERT_TRUE(atomic_write(file, std::string_view(""), 0600));
    EXPECT_EQ(read(file), "");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries(), 1u) << "no temporary file is left";
    ::umask(old_mask);
}

TEST_F(AtomicWrite, FollowsASymbolicLinkAndKeepsIt) {
    std::ofstream(dir_ / "real") << "old";
    // The link's text is relative, so it resolves only if it is taken from the link's folder, not
    // the working directory.
    std::filesystem::create_symlink("real", dir_ / "link");
    ASSERT_TRUE(atomic_write(dir_ / "link", std::string_view("new")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link"));
    // Read by its own name: reading through the link would also succeed if the link itself had
    // been replaced.
    EXPECT_EQ(read(dir_ / "real"), "new");

    // A link whose file does not exist yet creates that file and stays a link.
    std::filesystem::create_symlink("later", dir_ / "dangling");
    ASSERT_TRUE(atomic_write(dir_ / "dangling", std::string_view("first")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(read(dir_ / "later"), "first");
}

// A write that fails half-way (here: past the file-size limit) must leave the old file untouched.
TEST_F(AtomicWrite, FailedWriteLeavesTheOldFileAndNoTemporary) {
    auto file = dir_ / "state.bin";
    std::ofstream(file) << "precious old content";

    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Ignored, the signal lets write fail with EFBIG instead of ending the test process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit drops, so the process may raise it again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The first write stops short at 1024 bytes; write_all goes on with the remaining 3072, and
    // that second write fails.
    auto result = atomic_write(file, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are back before the result is asserted, because a failing ASSERT leaves
    // the function at once.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, "write");
    EXPECT_EQ(result.error().code, std::errc::file_too_large);
    EXPECT_EQ(to_string(result.error()), "write " + file.string() + ": File too large");
    EXPECT_EQ(read(file), "precious old content");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, TheNextWriteRemovesWhatAKilledWriterLeft) {
    auto file = dir_ / "state.bin";
    std::ofstream(file) << "old";
    // The writer is killed in the middle of writing: over the file-size limit, SIGXFSZ ends it.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The default action of SIGXFSZ dumps core; a zero limit prevents the core file.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        rlimit small{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The child inherits the signal's disposition, so the fatal default is set explicitly.
        std::signal(SIGXFSZ, SIG_DFL);
        (void)atomic_write(file, std::string(4096, 'x'));  // never returns
        ::_exit(0);
    }
    int status = 0;
    // This also reaps the child. Until then its pid still exists as a zombie, kill(pid, 0) would
    // succeed and the sweep would keep its temporary.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(entries(), 2u);  // the file and the killed writer's temporary

    // A live writer's temporary (this process) and another file's temporary stay.
    const auto live = dir_ / (".state.bin.tmp-" + std::to_string(::getpid()) + "-0000000099");
    // The prefix for state.bin does not match this name, so its pid is not even looked at.
    const auto other = dir_ / ".other.bin.tmp-1-0000000000";
    std::ofstream(live) << "in flight";
    std::ofstream(other) << "not ours";
    ASSERT_TRUE(atomic_write(file, std::string_view("new")));
    EXPECT_EQ(read(file), "new");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        left.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorted, the dot names come before "state.bin".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".other.bin.tmp-1-0000000000", live.filename().string(),
                                              "state.bin"}));
}

TEST_F(AtomicWrite, ReportsAMissingDirectoryAndADirectoryInTheWay) {
    auto missing = atomic_write(dir_ / "no" / "file", std::string_view("x"));
    ASSERT_FALSE(missing);
    // The missing folder passes the earlier steps: nothing is a link, stat gives ENOENT and the
    // sweep finds nothing to list. Opening the temporary is the first step to fail.
    EXPECT_EQ(missing.error().operation, "create temporary file for");
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

    std::filesystem::create_directory(dir_ / "taken");
    auto taken = atomic_write(dir_ / "taken", std::string_view("x"));
    ASSERT_FALSE(taken);
    // A directory passes stat and the temporary is written in full beside it; only the rename of a
    // file over a directory is refused.
    EXPECT_EQ(taken.error().operation, "replace");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "taken"));
    // Just "taken" remains: the temporary was removed, and the missing folder "no" was not
    // created.
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace common::fs
