/*
 * Checks loading and replacing of state files through their effects on disk: which content was
 * taken, what was set aside and what the last good copy holds. Reader supplies the decode for
 * load_state_file and replace feeds a text to replace_state_file, while set_aside_in collects the
 * damaged files. The record of known good files belongs to the process, so a load or replace
 * earlier in a test decides whether a later replace keeps a copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace common::fs {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;

// A state file of text that must start with "v": what a decode took, or its refusal.
struct Reader {
    std::string taken;
    StateLoad load(const sfs::path& path, std::uint64_t zero_value_size = 0) {
        // Cleared so that a value taken by an earlier load of the same Reader cannot pass for the
        // result of this one.
        taken.clear();
        // At most 1024 bytes are accepted. No suffix for files set aside is given, so they get the
        // stamped ".broken-" names that set_aside_in looks for.
        const StateRules rules{1024, zero_value_size, {}, "test"};
        // The decode leaves its flag for failed reads unset, so whatever it refuses counts as
        // damage and not as unreadable.
        return load_state_file(
            path, rules, [&](ReadableFile& file, bool&) -> tl::expected<void, std::string> {
                std::string text(file.size(), '\0');
                auto n = file.read(std::as_writable_bytes(std::span(text.data(), text.size())));
                if (!n || *n != text.size()) {
                    return tl::unexpected(std::string("short read"));
                }
                // Besides text that starts with "v", exactly zero_value_size zero bytes are taken
                // as a value.
                if (!text.starts_with("v") && text != std::string(zero_value_size, '\0')) {
                    return tl::unexpected(std::string("not a value"));
                }
                taken = text;
                return {};
            });
    }
};

tl::expected<void, Error> replace(const sfs::path& path, const std::string& text) {
    return replace_state_file(path, [&](const AppendBytes& append) {
        return append(std::as_bytes(std::span(text.data(), text.size())));
    });
}

// Returns the contents rather than the names, since the names carry the time of the test run.
std::vector<std::string> set_aside_in(const sfs::path& dir, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& entry : sfs::directory_iterator(dir)) {
        // The name must be followed directly by ".broken-", so a search for "state.bin" does not
        // pick up "state.bin.last-good.broken-...".
        if (entry.path().filename().string().starts_with(name + ".broken-")) {
            found.push_back(test_support::read_file(entry.path()));
        }
    }
    return found;
}

TEST(StateFile, DamageIsSetAsideWithAnErrorAndTheLastGoodCopyTakesItsPlace) {
    struct Case {
        const char* name;
        std::string content;
        const char* problem;
    };
    // The last content starts with "v" and would decode, so its 2001 bytes against the limit of
    // 1024 are the only reason to refuse it.
    const std::vector<Case> cases = {
        {"empty", "", "Empty: the file has no bytes"},
        {"all zeros", std::string(300, '\0'), "Zeroed: its 300 bytes are all zeros"},
        {"not decoded", "garbage", "not a value"},
        {"too large", "v" + std::string(2000, 'x'), "file too large"},
    };
    for (const bool with_copy : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_copy ? " with a last good copy" : " alone"));
            test_support::TempDir dir("tessary-state-");
            const auto path = dir.write("state.bin", c.content);
            if (with_copy) {
                (void)dir.write("state.bin.last-good", "v1 chosen");
            }
            common::log::Capture logs("error");
            Reader reader;
            const auto load = reader.load(path);
            EXPECT_TRUE(load.damaged);
            EXPECT_FALSE(load.unreadable);
            EXPECT_THAT(load.problem, HasSubstr(c.problem));
            EXPECT_EQ(load.from, with_copy ? StateLoad::From::last_good : StateLoad::From::nothing);
            EXPECT_EQ(reader.taken, with_copy ? "v1 chosen" : "");
            EXPECT_FALSE(sfs::exists(path));
            // Exactly one file was set aside, and with its bytes unchanged.
            EXPECT_EQ(set_aside_in(dir.path(), "state.bin"), std::vector<std::string>{c.content});
            ASSERT_FALSE(logs.records().empty());
            // The damage is logged before the copy is tried, so its line is the first record with
            // or without a copy.
            EXPECT_THAT(logs.records()[0].message,
                        HasSubstr("state file " + path.string() + " is damaged (" + c.problem));
        }
    }
}

TEST(StateFile, TheZerosOfAnEmptyValueAreAValue) {
    test_support::TempDir dir("tessary-state-");
    const auto path = dir.write("state.bin", std::string(2, '\0'));
    Reader reader;
    // Two zero bytes match the size of 2 given here, so the scan for zeros is skipped and the
    // decode accepts them.
    const auto load = reader.load(path, 2);
    EXPECT_EQ(load.from, StateLoad::From::file);
    EXPECT_FALSE(load.damaged);
    EXPECT_EQ(reader.taken, std::string(2, '\0'));
}

TEST(StateFile, AMissingFileGivesWayToItsLastGoodCopyAndADamagedCopyIsSetAsideToo) {
    test_support::TempDir dir("tessary-state-");
    const auto path = dir.path() / "state.bin";
    Reader reader;
    EXPECT_EQ(reader.load(path).from, StateLoad::From::nothing);
    (void)dir.write("state.bin.last-good", "v1");
    EXPECT_EQ(reader.load(path).from, StateLoad::From::last_good);
    EXPECT_EQ(reader.taken, "v1");
    (void)dir.write("state.bin.last-good", "");
    // The load before did not restore the missing file, so this one goes to the copy again and now
    // finds it empty.
    EXPECT_EQ(reader.load(path).from, StateLoad::From::nothing);
    EXPECT_EQ(set_aside_in(dir.path(), "state.bin.last-good"), std::vector<std::string>{""});
}

TEST(StateFile, EachReplaceKeepsTheFileItReplacesOnlyWhenItIsTheOneReadOrWritten) {
    test_support::TempDir dir("tessary-state-");
    const auto path = dir.write("state.bin", "v1");
    const auto copy = last_good_path(path);
    Reader reader;
    // This load makes "v1" known as good; without it the first replace below would keep no copy.
    ASSERT_EQ(reader.load(path).from, StateLoad::From::file);

    ASSERT_TRUE(replace(path, "v2"));
    EXPECT_EQ(test_support::read_file(copy), "v1");
    // The copy trails by one step: "v2" was remembered when it was written, so it is kept now and
    // takes the place of "v1".
    ASSERT_TRUE(replace(path, "v3"));
    EXPECT_EQ(test_support::read_file(copy), "v2");

    // Cut in place after its write: not a good copy, so the one before stays.
    sfs::resize_file(path, 0);
    // The size is now 0 and not the 2 remembered for "v3", so nothing is kept and "v2" remains the
    // copy.
    ASSERT_TRUE(replace(path, "v4"));
    EXPECT_EQ(test_support::read_file(copy), "v2");
    EXPECT_EQ(test_support::read_file(path), "v4");

    // A file this process never read well is not kept either.
    const auto other = dir.write("other.bin", "garbage");
    ASSERT_TRUE(replace(other, "v1"));
    // No load or replace had recorded this path before, so its garbage was overwritten without a
    // copy.
    EXPECT_FALSE(sfs::exists(last_good_path(other)));
}

TEST(StateFile, AFileThatCannotBeReadIsLeftInPlace) {
    test_support::TempDir dir("tessary-state-");
    // A directory under the file's name cannot be read as a file whoever runs the test, whereas
    // permission bits would not stop root.
    const auto path = dir.mkdir("state.bin");
    (void)dir.write("state.bin.last-good", "v1");
    Reader reader;
    const auto load = reader.load(path);
    EXPECT_TRUE(load.unreadable);
    EXPECT_FALSE(load.damaged);
    EXPECT_TRUE(load.read_error.has_value());
    EXPECT_EQ(load.from, StateLoad::From::last_good);
    EXPECT_TRUE(sfs::is_directory(path));
}

}  // namespace
}  // namespace common::fs
