#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace common::fs {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

struct stat stat_of(const sfs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

std::vector<std::string> names_in(const sfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : sfs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A source folder in $TMPDIR and a target folder in /dev/shm, on two file systems.
class MoveAcross : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!sfs::is_directory("/dev/shm") || stat_of("/dev/shm").st_dev == stat_of(from_.path()).st_dev) {
            GTEST_SKIP() << "/dev/shm is not another file system than " << from_.path();
        }
        to_.emplace("tessary-move-", "/dev/shm");
    }

    test_support::TempDir from_{"tessary-move-"};
    std::optional<test_support::TempDir> to_;
};

TEST_F(MoveAcross, KeepsContentTimesAndModeAndLeavesOnlyTheFile) {
    const std::string content(3 * 1024 * 1024 + 17, 'x');
    const auto src = from_.write("big.pdf", content);
    ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
    const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'500'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    const auto journal = from_ / "journal";

    ASSERT_TRUE(move_file(src, *to_ / "big.pdf", journal));

    EXPECT_FALSE(sfs::exists(src));
    // Before the read below, which sets the access time.
    const auto moved = stat_of(*to_ / "big.pdf");
    EXPECT_EQ(test_support::read_file(*to_ / "big.pdf"), content);
    EXPECT_EQ(moved.st_mode & 07777, 0640u);
    EXPECT_EQ(moved.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(moved.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(moved.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(moved.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(names_in(to_->path()), std::vector<std::string>{"big.pdf"});
    EXPECT_TRUE(!sfs::exists(journal) || sfs::is_empty(journal));
}

TEST_F(MoveAcross, ATakenNameIsRefusedAndNoPartialCopyStays) {
    const auto src = from_.write("a.pdf", "new");
    (void)to_->write("a.pdf", "old");
    auto moved = move_file(src, *to_ / "a.pdf");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, MoveError::Kind::exists);
    EXPECT_EQ(to_string(moved.error()), "\"" + (*to_ / "a.pdf").string() + "\" exists");
    EXPECT_EQ(test_support::read_file(src), "new");
    EXPECT_EQ(test_support::read_file(*to_ / "a.pdf"), "old");
    EXPECT_EQ(names_in(to_->path()), std::vector<std::string>{"a.pdf"});
}

// In a child process: stop_moves ends the process's moves for good.
TEST_F(MoveAcross, AMoveStoppedAtExitTakesItsPartialCopyAndKeepsTheSource) {
    // Sparse: a copy long enough to be caught half-way, without the disk space.
    const auto src = from_.write("huge.pdf", "head");
    sfs::resize_file(src, 2ull << 30);
    const auto journal = from_.mkdir("journal");
    const auto target = to_->path();
    const auto stop_half_way = [&] {
        std::optional<tl::expected<void, MoveError>> result;
        std::thread mover([&] { result = move_file(src, target / "huge.pdf", journal); });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((sfs::is_empty(target) || sfs::is_empty(journal)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        const bool seen = !sfs::is_empty(target) && !sfs::is_empty(journal);
        stop_moves();
        mover.join();
        const bool stopped = result && !*result && result->error().kind == MoveError::Kind::stopped;
        const bool clean =
            sfs::is_empty(target) && sfs::is_empty(journal) && sfs::file_size(src) == 2ull << 30;
        // Refused from now on.
        const auto again = move_file(src, target / "huge.pdf");
        const bool refused = !again && again.error().kind == MoveError::Kind::stopped;
        std::fprintf(stderr, "seen %d stopped %d clean %d refused %d\n", seen, stopped, clean, refused);
        std::_Exit(seen && stopped && clean && refused ? 0 : 1);
    };
    EXPECT_EXIT(stop_half_way(), ::testing::ExitedWithCode(0), "seen 1 stopped 1 clean 1 refused 1");
    EXPECT_TRUE(sfs::is_empty(target));
}

TEST(MoveJournal, AbandonedPartialCopiesGoUnlessTheirMoveStillRuns) {
    test_support::TempDir dir("tessary-journal-");
    const auto journal = dir.mkdir("journal");
    const auto record = [&](const std::string& name, const sfs::path& partial) {
        return dir.write("journal/" + name, partial.string());
    };
    std::vector<int> held;
    const auto hold = [&](const sfs::path& path) {
        held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0) << path;
    };
    const auto abandoned = dir.write("docs/.a.pdf.0123456789abcdef.part", "half");
    const auto copying = dir.write("docs/.b.pdf.fedcba9876543210.part", "half");
    const auto recorded = dir.write("docs/.c.pdf.aaaaaaaaaaaaaaaa.part", "half");
    const auto not_partial = dir.write("docs/b.pdf", "a document");
    record("1.move", abandoned);
    record("2.move", copying);
    hold(copying);
    hold(record("3.move", recorded));
    record("4.move", not_partial);
    record("5.move", dir / "docs/.gone.pdf.00000000000000aa.part");
    record("6.move", "relative/.c.pdf.0123456789abcdef.part");
    // Killed while writing its record, before its copy existed.
    record(".7.move.new", dir / "docs/.d.pdf");
    hold(record(".8.move.new", dir / "docs/.e.pdf"));

    EXPECT_EQ(remove_abandoned_moves(journal), std::vector<sfs::path>{abandoned});

    EXPECT_FALSE(sfs::exists(abandoned));
    EXPECT_TRUE(sfs::exists(copying));
    EXPECT_TRUE(sfs::exists(recorded));
    EXPECT_EQ(test_support::read_file(not_partial), "a document");
    EXPECT_EQ(names_in(journal), (std::vector<std::string>{".8.move.new", "2.move", "3.move"}));
    for (int fd : held) {
        ::close(fd);
    }
    EXPECT_TRUE(remove_abandoned_moves(dir / "no journal").empty());
}

}  // namespace
}  // namespace common::fs
