/*
 * Tests the locked extraction against a real temporary directory. The fixture supplies the parent,
 * target and lock paths along with a small archive; the tests then check what is left on disk,
 * which paths are returned and which errors or warnings appear. touch_lock sets the lock's age
 * through its file times, so no test has to wait for a lock to grow old.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "test_archive.hpp"
#include "test_support/files.hpp"
#include "test_support/matchers.hpp"
#include "vastrel/extract.hpp"

namespace vastrel {
namespace {

namespace fs = std::filesystem;
using testing::Entry;

class LockedExtract : public ::testing::Test {
  protected:
    void SetUp() override {
        parent_ = tmp_.path();
        install_ = parent_ / "17.5.0";
        lock_ = parent_ / std::string(kLockFileName);
    }

    // Looks only at direct children of the parent, which is where the extractor puts its ".tmp"
    // directories.
    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(parent_)) {
            if (e.path().filename().string().starts_with(".tmp"))
                out.push_back(e.path());
        }
        return out;
    }
    // A positive age puts the lock in the past, a negative one in the future.
    void touch_lock(std::chrono::seconds age_from_now) const {
        ::close(::open(lock_.c_str(), O_WRONLY | O_CREAT, 0644));
        const auto when = std::chrono::system_clock::now() - age_from_now;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        // The first entry is the access time and the second the modification time; acquire_lock
        // reads only the second.
        timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
        ::utimensat(AT_FDCWD, lock_.c_str(), times, 0);
    }

    test_support::TempDir tmp_{"vastrel-lock-"};
    fs::path parent_, install_, lock_;
    std::vector<std::uint8_t> archive_ = testing::make_tar_gz(
        {Entry::dir("pg/"), Entry::file("pg/bin/postgres", "elf", 0755), Entry::file("pg/LICENSE", "l")});
};

TEST_F(LockedExtract, UnpacksBesideAndRenamesIntoPlace) {
    const auto written = razorud_extract(archive_, everything_to(install_));
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(fs::exists(install_ / "bin" / "postgres"));
    // The leading "pg/" is gone, the directory entry is not listed, and the paths name the final
    // directory instead of the temporary one.
    EXPECT_EQ(*written, (Paths{install_ / "bin" / "postgres", install_ / "LICENSE"}));
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(LockedExtract, AnExistingInstallationIsLeftAlone) {
    fs::create_directories(install_);
    const auto written = razorud_extract(archive_, everything_to(install_));
    ASSERT_THAT(written, test_support::IsOk());
    EXPECT_TRUE(written->empty());
    // The target was created empty and must stay so, which shows that the archive was not unpacked
    // into it.
    EXPECT_TRUE(fs::is_empty(install_));
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(LockedExtract, AFailedExtractionRemovesItsTemporaryDirectory) {
    // Four bytes that are no gzip stream, so unpacking fails after the temporary directory has
    // been made.
    const std::vector<std::uint8_t> garbage{1, 2, 3, 4};
    const auto result = razorud_extract(garbage, everything_to(install_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ArchiveError::Kind::IoFailure);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(fs::exists(install_));
}

TEST_F(LockedExtract, StaleAndFutureLocksAreReplacedFreshOnesReused) {
    struct Case {
        std::chrono::seconds age;
        bool stale;
    };
    // 301 s is just past the limit of 300 and -3600 s is an hour ahead. 299 s leaves some room for
    // the time that passes between setting the file time and reading it.
    for (const auto& c : {Case{std::chrono::seconds(301), true}, Case{std::chrono::seconds(-3600), true},
                          Case{std::chrono::seconds(299), false}}) {
        touch_lock(c.age);
        common::log::Capture capture("warn");
        const auto lock = acquire_lock(parent_);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_EQ(*lock, lock_);
        const bool warned = capture.contains(
            common::log::Level::warn, "vastrel::extractor::razorud",
            "Stale lock file detected; removing file to attempt process recovery: " + lock_.string());
        EXPECT_EQ(warned, c.stale) << c.age.count();
        // Each case starts without a lock file left by the one before.
        fs::remove(lock_);
    }
}

TEST_F(LockedExtract, ADirectoryInTheWayOfTheLockFails) {
    // A directory is not removed as stale and cannot be opened for writing, so the three tries all
    // fail. The short pause keeps the test quick.
    fs::create_directories(lock_);
    const auto lock = acquire_lock(parent_, {3, std::chrono::milliseconds(1)});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().to_string(), "Failed to acquire lock");
}

TEST_F(LockedExtract, TheInstallationDirectoryComesFromTheDotMapping) {
    ExtractDirectories none;
    // The pattern matches "bin" but not ".", so the lookup fails before a directory or lock is
    // created.
    none.add_mapping(*common::text::Regex::compile("^bin$"), install_);
    const auto result = razorud_extract(archive_, std::move(none));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "No regex matched the file path: .");
}

}  // namespace
}  // namespace vastrel
