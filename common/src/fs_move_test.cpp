/*
 * Checks moves between two file systems by what is left on disk, and the clean-up that reads a
 * journal folder to finish, undo or set aside what an ended move left. One group of tests runs
 * real moves from a temporary folder into shared memory; the other writes journal records by hand
 * and runs only the clean-up. Where a move has to die or be stopped for good, it runs in a child
 * process, and the parent then looks at the folders both share. The step hook is the way in for
 * both kinds of trouble: it can end the process at a chosen step or hand the move an error.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/fs.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace common::fs {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// A failed stat is a non-fatal failure: the test goes on with the zeroed struct, so later
// comparisons may fail as well.
struct stat stat_of(const sfs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Dot names are included, which is how a leftover partial copy shows up.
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
        // Equal device numbers mean one file system, where the copying path would not be put to
        // the test. The skip returns from here with to_ still empty and the test body does not
        // run, so the bodies may dereference to_ unchecked.
        if (!sfs::is_directory("/dev/shm") || stat_of("/dev/shm").st_dev == stat_of(from_.path()).st_dev) {
            GTEST_SKIP() << "/dev/shm is not another file system than " << from_.path();
        }
        to_.emplace("tessary-move-", "/dev/shm");
    }

    test_support::TempDir from_{"tessary-move-"};
    // Optional because the folder may be made only once SetUp has found /dev/shm; from_ is built
    // with the fixture, before SetUp.
    std::optional<test_support::TempDir> to_;
};

TEST_F(MoveAcross, KeepsContentTimesAndModeAndLeavesOnlyTheFile) {
    // 3 MiB + 17 is 3,145,745 bytes, an odd size, so a copy in power-of-two blocks ends with a
    // short one.
    const std::string content(3 * 1024 * 1024 + 17, 'x');
    const auto src = from_.write("big.pdf", content);
    ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
    // The first entry is the access time, the second the modification time. They differ, and their
    // nanoseconds are not round, so swapped times or ones cut to microseconds would fail.
    const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'500'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    const auto journal = from_ / "journal";

    ASSERT_TRUE(move_file(src, *to_ / "big.pdf", journal));

    EXPECT_FALSE(sfs::exists(src));
    // Before the read below, which sets the access time.
    const auto moved = stat_of(*to_ / "big.pdf");
    EXPECT_EQ(test_support::read_file(*to_ / "big.pdf"), content);
    // The mask drops the file type bits, leaving the permissions with set-id and sticky bits.
    EXPECT_EQ(moved.st_mode & 07777, 0640u);
    EXPECT_EQ(moved.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(moved.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(moved.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(moved.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(names_in(to_->path()), std::vector<std::string>{"big.pdf"});
    // Either outcome will do: no journal folder at all, or one without a record left in it.
    EXPECT_TRUE(!sfs::exists(journal) || sfs::is_empty(journal));
}

// The refusal must leave both files as they were. The listing at the end also proves that no
// dot-named partial copy stayed beside the old file.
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
    // 2ull << 30 is 2 GiB; the four bytes of "head" stay at the front and the rest is a hole.
    sfs::resize_file(src, 2ull << 30);
    const auto journal = from_.mkdir("journal");
    const auto target = to_->path();
    // The move runs in its own thread while this one watches the folders and then stops it. The
    // four findings become one printed line and the exit code, the only things the parent gets to
    // see besides the disk.
    const auto stop_half_way = [&] {
        // Written by the mover and read only after the join, so it needs no lock. It stays empty
        // if the move never returned a result.
        std::optional<tl::expected<void, MoveError>> result;
        std::thread mover([&] { result = move_file(src, target / "huge.pdf", journal); });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Waits until both the record and the partial copy exist, as either one alone would not
        // show a copy under way. The deadline keeps a move that fails early from hanging the test;
        // seen is then 0.
        while ((sfs::is_empty(target) || sfs::is_empty(journal)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        const bool seen = !sfs::is_empty(target) && !sfs::is_empty(journal);
        // Must come before the join, which would otherwise wait for the whole copy to end.
        stop_moves();
        mover.join();
        const bool stopped = result && !*result && result->error().kind == MoveError::Kind::stopped;
        const bool clean =
            sfs::is_empty(target) && sfs::is_empty(journal) && sfs::file_size(src) == 2ull << 30;
        // Refused from now on.
        const auto again = move_file(src, target / "huge.pdf");
        const bool refused = !again && again.error().kind == MoveError::Kind::stopped;
        std::fprintf(stderr, "seen %d stopped %d clean %d refused %d\n", seen, stopped, clean, refused);
        // stderr is unbuffered, so the line above is out although _Exit flushes nothing. Static
        // destructors and exit handlers do not run in the child.
        std::_Exit(seen && stopped && clean && refused ? 0 : 1);
    };
    EXPECT_EXIT(stop_half_way(), ::testing::ExitedWithCode(0), "seen 1 stopped 1 clean 1 refused 1");
    EXPECT_TRUE(sfs::is_empty(target));
}

// A lock on either the record or the partial copy marks a move as running. Of the six records, the
// three with a lock stay; the other three go, and of those only the first had a copy to remove.
TEST(MoveJournal, AbandonedPartialCopiesGoUnlessTheirMoveStillRuns) {
    test_support::TempDir dir("tessary-journal-");
    const auto journal = dir.mkdir("journal");
    // Writes the short form of a record: the file holds the path of the partial copy and nothing
    // else.
    const auto record = [&](const std::string& name, const sfs::path& partial) {
        return dir.write("journal/" + name, partial.string());
    };
    std::vector<int> held;
    // An flock lock belongs to the open file, not to the process, so the clean-up's own open of
    // the same path meets it even though both run here. LOCK_NB turns an unexpected holder into a
    // failure instead of a hang.
    const auto hold = [&](const sfs::path& path) {
        held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0) << path;
    };
    const auto abandoned = dir.write("docs/.a.pdf.0123456789abcdef.part", "half");
    const auto copying = dir.write("docs/.b.pdf.fedcba9876543210.part", "half");
    const auto recorded = dir.write("docs/.c.pdf.aaaaaaaaaaaaaaaa.part", "half");
    record("0123456789abcdef.move", abandoned);
    record("fedcba9876543210.move", copying);
    hold(copying);
    hold(record("aaaaaaaaaaaaaaaa.move", recorded));
    // Names a copy that was never written: the record goes, but nothing is reported as removed.
    record("00000000000000aa.move", dir / "docs/.gone.pdf.00000000000000aa.part");
    // Killed while writing its record, before its copy existed.
    record(".00000000000000bb.move.new", dir / "docs/.d.pdf");
    hold(record(".00000000000000cc.move.new", dir / "docs/.e.pdf"));

    EXPECT_EQ(remove_abandoned_moves(journal).removed, std::vector<sfs::path>{abandoned});

    EXPECT_FALSE(sfs::exists(abandoned));
    EXPECT_TRUE(sfs::exists(copying));
    EXPECT_TRUE(sfs::exists(recorded));
    // In the order of names_in: the dot sorts before the digits and letters.
    EXPECT_EQ(names_in(journal),
              (std::vector<std::string>{".00000000000000cc.move.new", "aaaaaaaaaaaaaaaa.move",
                                        "fedcba9876543210.move"}));
    // Closing gives up the locks, so it has to wait until the clean-up has been checked.
    for (int fd : held) {
        ::close(fd);
    }
    // A journal folder that does not exist counts as an empty one, not as an error.
    EXPECT_TRUE(remove_abandoned_moves(dir / "no journal").removed.empty());
}

// Two digits for each byte, so 10 becomes "0a"; the 32 bytes of SHA-256 give 64 characters.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

// A record as a move writes it, its hash made over what is given.
std::string full_record(const std::string& source, const std::string& target, const std::string& partial,
                        const std::string& source_file = "1 2 3 4 5") {
    // The hash covers these lines up to and including the newline after the partial path, so a
    // change to any of them, or to their order, needs a new hash.
    const std::string body = "tessary move 2\nsource " + source + "\nsource-file " + source_file +
                             "\ntarget " + target + "\npartial " + partial + "\n";
    return body + "sha256 " + sha256_hex(body) + "\n";
}

// A planted or damaged record names a file of the user's: it is set aside unread or unused, and the file
// stays.
TEST(MoveJournal, ARecordThatIsNotAMovesOwnIsSetAsideAndTheNamedFileStays) {
    // The same id stands in the record's file name and, in a well-formed case, in the partial
    // copy's name: a dot, the target's name, the id, then ".part".
    const std::string id = "0123456789abcdef";
    // The record is built by a function because its paths depend on the temporary folder, which is
    // new for each case.
    struct Case {
        const char* name;
        std::function<std::string(const sfs::path& dir)> record;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"nul in a path",
         [&](const sfs::path& d) {
             // The NUL is added as a counted string, since a literal would end at it. Read as a C
             // string the path stops at docs/thesis.pdf, while the whole text ends like a partial
             // copy's name.
             return (d / "docs/thesis.pdf").string() + std::string(1, '\0') + "/.x.pdf." + id + ".part";
         },
         "its path is not plain and absolute"},
        {"nul in a full record",
         [&](const sfs::path& d) {
             return full_record((d / "docs/thesis.pdf").string() + std::string(1, '\0') + "x",
                                (d / "target/x.pdf").string(),
                                (d / ("target/.x.pdf." + id + ".part")).string());
         },
         "it holds a control byte"},
        {"relative path", [&](const sfs::path&) { return "docs/.thesis.pdf." + id + ".part"; },
         "its path is not plain and absolute"},
        {"relative paths in a full record",
         [&](const sfs::path&) {
             return full_record("docs/thesis.pdf", "target/thesis.pdf", "target/.thesis.pdf." + id + ".part");
         },
         "a path is not plain and absolute"},
        {"partial copy outside the move's target",
         [&](const sfs::path& d) {
             // Well formed and correctly hashed, but the target lies in target/ and the partial
             // copy in docs/, so the folder alone gives it away.
             return full_record((d / "docs/a.pdf").string(), (d / "target/thesis.pdf").string(),
                                (d / ("docs/.thesis.pdf." + id + ".part")).string());
         },
         "its partial copy is not the one of its move in the target's folder"},
        {"a way up and out of the target",
         [&](const sfs::path& d) {
             // Here the two folders agree as text, and the partial copy has the right name; only
             // the ".." leads back into docs/.
             return full_record((d / "docs/a.pdf").string(), (d / "target/../docs/thesis.pdf").string(),
                                (d / ("target/../docs/.thesis.pdf." + id + ".part")).string());
         },
         "a path is not plain and absolute"},
        {"another move's id",
         [&](const sfs::path& d) {
             // The folder and name fit, but the id is not the one in the record's file name.
             return full_record((d / "docs/a.pdf").string(), (d / "docs/thesis.pdf").string(),
                                (d / "docs/.thesis.pdf.fedcba9876543210.part").string());
         },
         "its partial copy is not the one of its move in the target's folder"},
        {"not a partial copy's name", [&](const sfs::path& d) { return (d / "docs/thesis.pdf").string(); },
         "it does not name the partial copy of its move"},
        {"hash that does not match",
         [&](const sfs::path& d) {
             std::string text = full_record((d / "docs/a.pdf").string(), (d / "docs/thesis.pdf").string(),
                                            (d / ("docs/.thesis.pdf." + id + ".part")).string());
             // The first match is in the source line: docs/a.pdf becomes docs/b.pdf under a hash
             // made for the old text.
             text[text.find("a.pdf")] = 'b';
             return text;
         },
         "its hash does not match"},
        {"partial copy that is a link",
         [&](const sfs::path& d) {
             // This builder also changes the disk: it puts a link to the thesis where the partial
             // copy should be. It therefore needs target/ to exist before it is called.
             sfs::create_symlink(d / "docs/thesis.pdf", d / ("target/.thesis.pdf." + id + ".part"));
             return full_record((d / "docs/a.pdf").string(), (d / "target/thesis.pdf").string(),
                                (d / ("target/.thesis.pdf." + id + ".part")).string());
         },
         "its partial copy is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir("tessary-journal-");
        const auto journal = dir.mkdir("journal");
        (void)dir.mkdir("target");
        const auto thesis = dir.write("docs/thesis.pdf", "a thesis");
        // Several cases name this very file, so its content shows whether the clean-up acted on a
        // record it should have refused.
        const auto named_partial = dir.write("docs/.thesis.pdf." + id + ".part", "not a copy");
        const auto record = dir.write("journal/" + id + ".move", c.record(dir.path()));

        const auto moves = remove_abandoned_moves(journal);

        EXPECT_TRUE(moves.removed.empty());
        EXPECT_TRUE(moves.finished.empty());
        EXPECT_EQ(test_support::read_file(thesis), "a thesis");
        EXPECT_EQ(test_support::read_file(named_partial), "not a copy");
        // Fatal, because the lines below index the first entry.
        ASSERT_EQ(moves.set_aside.size(), 1u);
        EXPECT_EQ(moves.set_aside[0].record, record);
        EXPECT_EQ(moves.set_aside[0].why, c.why);
        // symlink_status looks at the name itself, so even a dangling link left there would count
        // as existing.
        EXPECT_FALSE(sfs::exists(sfs::symlink_status(record)));
        EXPECT_TRUE(sfs::exists(moves.set_aside[0].aside));
    }
}

// The link has a proper record name and leads to a proper short record of an unlocked partial
// copy. Followed, it would cost that copy, so the link itself is the one reason to refuse it.
TEST(MoveJournal, ARecordThatIsALinkIsNotFollowed) {
    test_support::TempDir dir("tessary-journal-");
    const auto journal = dir.mkdir("journal");
    const std::string id = "0123456789abcdef";
    const auto partial = dir.write("docs/.thesis.pdf." + id + ".part", "half");
    const auto elsewhere = dir.write("elsewhere.move", partial.string());
    sfs::create_symlink(elsewhere, journal / (id + ".move"));

    const auto moves = remove_abandoned_moves(journal);

    EXPECT_TRUE(moves.removed.empty());
    EXPECT_EQ(test_support::read_file(partial), "half");
    ASSERT_EQ(moves.set_aside.size(), 1u);
    EXPECT_EQ(moves.set_aside[0].why, "it is a symbolic link");
    EXPECT_EQ(test_support::read_file(elsewhere), partial.string());
}

// In a child process: the move ends at STEP with status 7, as if killed there.
void move_killed_at(MoveStep step, const sfs::path& from, const sfs::path& to, const sfs::path& journal) {
    set_move_step_hook([step](MoveStep at) {
        if (at == step) {
            // No destructor or clean-up code runs, so the disk stays as the move had it at this
            // step.
            std::_Exit(7);
        }
        // An empty error code lets the move go on to its next step.
        return std::error_code();
    });
    (void)move_file(from, to, journal);
    // Reached if the move returned without passing the step; the parent expects 7, so a step that
    // is never reported fails the test.
    std::_Exit(0);
}

// The move ends at each step in turn; then one start ends what it left.
TEST_F(MoveAcross, AMoveKilledAtAnyStepIsWholeInExactlyOnePlaceAfterTheNextStart) {
    const std::string content(2 * 1024 * 1024 + 5, 'd');
    for (const MoveStep step : {MoveStep::recorded, MoveStep::copied, MoveStep::copy_recorded,
                                MoveStep::placed, MoveStep::flushed, MoveStep::source_removed}) {
        SCOPED_TRACE(static_cast<int>(step));
        const auto src = from_.write("doc.pdf", content);
        const auto journal = from_ / "journal";
        const auto to = *to_ / "doc.pdf";
        // The hook is set in the child alone, so the parent's own calls are not cut short.
        EXPECT_EXIT(move_killed_at(step, src, to, journal), ::testing::ExitedWithCode(7), "");

        const auto moves = remove_abandoned_moves(journal);

        const bool at_source = sfs::exists(src);
        const bool at_target = sfs::exists(to);
        // For two bools, unequal means exactly one is true: the file is neither lost nor doubled.
        EXPECT_NE(at_source, at_target) << "source " << at_source << " target " << at_target;
        EXPECT_EQ(test_support::read_file(at_source ? src : to), content);
        EXPECT_EQ(names_in(to_->path()),
                  at_target ? std::vector<std::string>{"doc.pdf"} : std::vector<std::string>{});
        EXPECT_TRUE(sfs::is_empty(journal));
        EXPECT_TRUE(moves.set_aside.empty());
        EXPECT_TRUE(moves.kept.empty());
        // After these two steps the file stood in both places, and the start had to remove the
        // source to finish the move.
        if (step == MoveStep::placed || step == MoveStep::flushed) {
            EXPECT_EQ(moves.finished, std::vector<sfs::path>{src});
        }
        // Frees the name for the next round, which writes the source anew; it does nothing if the
        // file stayed at the source.
        sfs::remove(to);
    }
}

// Where a file system has no no-replace rename, a copy is placed by a new link and then loses its partial
// name: a kill between the two leaves the copy under both names.
TEST_F(MoveAcross, ACopyPlacedByALinkAndKilledBeforeItsPartialNameWentIsFinished) {
    const auto src = from_.write("doc.pdf", "content");
    const auto journal = from_ / "journal";
    const auto to = *to_ / "doc.pdf";
    // A kill at this step leaves the complete copy under its partial name only, which is why one
    // name is expected below.
    EXPECT_EXIT(move_killed_at(MoveStep::copy_recorded, src, to, journal), ::testing::ExitedWithCode(7), "");
    const auto names = names_in(to_->path());
    ASSERT_EQ(names.size(), 1u);
    // Plays the part of the placing link: both names now lead to the same file.
    sfs::create_hard_link(*to_ / names[0], to);

    const auto moves = remove_abandoned_moves(journal);

    EXPECT_EQ(moves.finished, std::vector<sfs::path>{src});
    // Dropping the second name of a placed copy is not reported as removing an abandoned one.
    EXPECT_TRUE(moves.removed.empty());
    EXPECT_FALSE(sfs::exists(src));
    EXPECT_EQ(names_in(to_->path()), std::vector<std::string>{"doc.pdf"});
    EXPECT_EQ(test_support::read_file(to), "content");
}

// A copy placed after the source was changed is not the source's any more: both stay.
TEST_F(MoveAcross, ASourceChangedAfterItsCopyWasPlacedStaysBesideIt) {
    const auto src = from_.write("doc.pdf", "first");
    const auto journal = from_ / "journal";
    const auto to = *to_ / "doc.pdf";
    // The new content differs from the copied one in length too: six bytes against five.
    EXPECT_EXIT(move_killed_at(MoveStep::placed, src, to, journal), ::testing::ExitedWithCode(7), "");
    (void)from_.write("doc.pdf", "second");

    const auto moves = remove_abandoned_moves(journal);

    // The source is reported as kept, and neither version is lost.
    EXPECT_EQ(moves.kept, std::vector<sfs::path>{src});
    EXPECT_EQ(test_support::read_file(src), "second");
    EXPECT_EQ(test_support::read_file(to), "first");
}

TEST_F(MoveAcross, AFolderThatCannotBeFlushedKeepsTheSourceAndFailsTheMove) {
    const auto src = from_.write("doc.pdf", "content");
    const auto journal = from_ / "journal";
    // Returns an error instead of ending the process, so the failure path of move_file itself runs
    // here.
    set_move_step_hook([](MoveStep at) {
        return at == MoveStep::flushed ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    auto moved = move_file(src, *to_ / "doc.pdf", journal);
    // Cleared before the first fatal check, which could return early and leave the hook to later
    // tests in this process.
    set_move_step_hook({});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().operation, "flush the folder");
    EXPECT_EQ(moved.error().code, std::errc::io_error);
    EXPECT_EQ(test_support::read_file(src), "content");
    // The copy already had its final name at this step, so the failed move has to take it back.
    EXPECT_TRUE(sfs::is_empty(to_->path()));
    EXPECT_TRUE(sfs::is_empty(journal));
}

}  // namespace
}  // namespace common::fs
