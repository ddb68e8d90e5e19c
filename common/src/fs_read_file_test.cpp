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
    const auto file = dir.write("a.pdf", std::string("%PDF\0bytes", 10));
    std::filesystem::create_symlink(file, dir / "link.pdf");
    EXPECT_THAT(read_file(file, 10), IsOkAndHolds(Eq(std::string("%PDF\0bytes", 10))));
    EXPECT_THAT(read_file(dir / "link.pdf", kMiB), IsOkAndHolds(Eq(std::string("%PDF\0bytes", 10))));
    EXPECT_THAT(read_file(dir.write("empty.txt", ""), 0), IsOkAndHolds(Eq("")));
}

TEST(ReadFile, RefusesWhatIsNotARegularFileOrTooLargeAtOnce) {
    test_support::TempDir dir;
    const auto fifo = dir / "x.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.pdf");
    // Sparse: 2 GiB of size and no data blocks.
    const auto sparse = dir / "s.pdf";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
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

}  // namespace
}  // namespace common::fs
