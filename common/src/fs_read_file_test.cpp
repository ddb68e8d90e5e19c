/*
 * Runs read_file, log_tail and read_tail against real files, links and special files that each
 * test makes in its own temporary directory. The large inputs are sparse, so sizes of 100 MiB and
 * 2 GiB cost hardly any disk or time. Refusals by file type or size are compared as whole texts,
 * those of the system by their error code.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "test_support/matchers.hpp"
#include "test_support/temp_dir.hpp"

namespace common::fs {
namespace {

using test_support::IsErrorWithText;
using test_support::IsOkAndHolds;
using ::testing::Eq;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ReadFile, ReadsARegularFileAndFollowsLinks) {
    test_support::TempDir dir;
    // The length of 10 (4 + 1 + 5) is given because a string made from the bare literal would end
    // at the zero byte, after "%PDF".
    const auto file = dir.write("a.pdf", std::string("%PDF\0bytes", 10));
    std::filesystem::create_symlink(file, dir / "link.pdf");
    // A limit equal to the size still passes: 10 bytes under a limit of 10.
    EXPECT_THAT(read_file(file, 10), IsOkAndHolds(Eq(std::string("%PDF\0bytes", 10))));
    EXPECT_THAT(read_file(dir / "link.pdf", kMiB), IsOkAndHolds(Eq(std::string("%PDF\0bytes", 10))));
    EXPECT_THAT(read_file(dir.write("empty.txt", ""), 0), IsOkAndHolds(Eq("")));
}

TEST(ReadFile, RefusesWhatIsNotARegularFileOrTooLargeAtOnce) {
    test_support::TempDir dir;
    const auto fifo = dir / "x.pdf";
    // A plain open of a FIFO for reading waits for a writer, and there is none here, so a careless
    // read would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.pdf");
    // Sparse: 2 GiB of size and no data blocks.
    const auto sparse = dir / "s.pdf";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 2048 * 1048576 is the 2147483648 of the expected message, and 512 * 1048576 its
        // 536870912.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(2048 * kMiB)), 0);
        ::close(fd);
    }
    EXPECT_THAT(read_file(fifo, kMiB), IsErrorWithText(Eq("not a regular file: " + fifo.string())));
    EXPECT_THAT(read_file(dir / "zero.pdf", kMiB),
                IsErrorWithText(Eq("not a regular file: " + (dir / "zero.pdf").string())));
    EXPECT_THAT(read_file(sparse, 512 * kMiB),
                IsErrorWithText(Eq("file too large: " + sparse.string() +
                                   " has 2147483648 bytes, the limit is 536870912")));

    const auto missing = read_file(dir / "missing.pdf", kMiB);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ReadError::Kind::system);
    EXPECT_EQ(missing.error().code.value(), ENOENT);
    const auto folder = read_file(dir.path(), kMiB);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code.value(), EISDIR);
}

// A log of SIZE bytes (sparse up to its last lines) that ends in TAIL.
std::filesystem::path long_log(test_support::TempDir& dir, std::uint64_t size, const std::string& tail) {
    const auto path = dir.write("server.log", "early line\n");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The tail is written so that it ends exactly at size, which leaves a hole that reads as zeros
    // after the early line. The size must not be below the tail's length, or the unsigned
    // subtraction wraps.
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    return path;
}

// Months of logging before a failed start: the reason is at the end, however long the log.
TEST(LogTail, GivesTheLastLinesOfALogOfAnySize) {
    test_support::TempDir dir;
    const std::string tail = "\nLOG:  starting\nFATAL:  unrecognized configuration parameter \"x\"\n";
    const auto log = long_log(dir, 100 * kMiB, tail);
    EXPECT_EQ(log_tail(log, 0, 2), "LOG:  starting FATAL:  unrecognized configuration parameter \"x\"");
    // The last 20 bytes are these 19 characters and the newline, which is not returned.
    EXPECT_EQ(log_tail(log, 100 * kMiB - 20, 5), "ation parameter \"x\"");  // only what came after FROM
    EXPECT_EQ(log_tail(log, 100 * kMiB, 5), "");
    EXPECT_EQ(log_tail(dir / "missing.log", 0, 5), "");
}

TEST(ReadTail, ReadsAtMostTheWindowFromTheEnd) {
    test_support::TempDir dir;
    const auto log = dir.write("a.log", "0123456789");
    struct Case {
        std::uint64_t from;
        std::size_t window;
        std::string bytes;
        bool cut;
    };
    // The cut flag counts from the from offset, not from the start of the file: from 0 a window of
    // 4 drops 6 of 10 bytes, while from 6 exactly 4 are left and nothing is cut. An offset past
    // the end gives no bytes and no error.
    const Case cases[] = {
        {0, 4, "6789", true}, {6, 4, "6789", false}, {8, 4, "89", false},
        {10, 4, "", false},   {20, 4, "", false},
    };
    for (const auto& c : cases) {
        auto got = read_tail(log, c.from, c.window);
        ASSERT_TRUE(got.has_value()) << c.from;
        EXPECT_EQ(got->bytes, c.bytes) << c.from;
        EXPECT_EQ(got->cut, c.cut) << c.from;
    }
    EXPECT_FALSE(read_tail(dir.path(), 0, 4).has_value());  // a directory
}

}  // namespace
}  // namespace common::fs
