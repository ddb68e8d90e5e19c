/*
 * Tests the debouncer and the event mapping on hand-made events, then a live folder watcher on
 * temporary folders. The debouncer is given its times as arguments, so its cases run without
 * waiting; the mapping cases need real files, because the answer depends on what stands at the
 * path. For the live tests a collector gathers batches under a lock, and the test thread drains it
 * after each change on disk. Each drain empties the collector, so a live test's steps depend on
 * their order: an event left over from one step would fail the next.
 */
#include "profile_sync/watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "common/log.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using namespace std::chrono_literals;
using K = WatchEvent::Kind;

// The paths keep the caller's order, which matters for RenameBoth: the old path comes first and
// the new one last. The third member stays empty.
WatchEvent ev(K kind, std::vector<std::filesystem::path> paths) {
    return WatchEvent{kind, std::move(paths), {}};
}

// Reduces each event to its kind and its last path, so a rename is compared by its new path alone.
// The call to back() needs at least one path in every event passed in.
std::vector<std::pair<K, std::string>> shape(const std::vector<WatchEvent>& events) {
    std::vector<std::pair<K, std::string>> out;
    for (const auto& e : events) {
        out.emplace_back(e.kind, e.paths.back().string());
    }
    return out;
}

TEST(Debounce, MergesPerPathAndReleasesQuietPaths) {
    const Debouncer::Clock::time_point t0{};
    struct Case {
        const char* what;
        std::vector<std::pair<int, WatchEvent>> input;  // milliseconds, event
        // Milliseconds after t0 at which the ready events are asked for, on the same scale as the
        // input times.
        int at;
        std::vector<std::pair<K, std::string>> ready;
    };
    // A path is released once it has been quiet for 200 ms, counted from its last event. In the
    // first case the last event is at 100, so 300 is just late enough; in the last case 199 is one
    // short. In the waiting case /a changed at 150 and has only 100 ms of quiet at 250, while /b
    // has 250. The order of release follows the first event: /b at 0 comes before /a at 5,
    // although /b changed again at 10.
    const std::vector<Case> cases = {
        {"repeated changes become one",
         {{0, ev(K::Data, {"/a"})}, {50, ev(K::Data, {"/a"})}, {100, ev(K::Metadata, {"/a"})}},
         300,
         {{K::Data, "/a"}}},
        {"a creation with changes stays a creation",
         {{0, ev(K::CreateFile, {"/a"})}, {10, ev(K::Data, {"/a"})}},
         210,
         {{K::CreateFile, "/a"}}},
        {"a creation removed gives nothing",
         {{0, ev(K::CreateFile, {"/a"})}, {10, ev(K::RemoveFile, {"/a"})}},
         500,
         {}},
        {"a path still changing waits",
         {{0, ev(K::Data, {"/a"})}, {0, ev(K::Data, {"/b"})}, {150, ev(K::Data, {"/a"})}},
         250,
         {{K::Data, "/b"}}},
        {"order of first occurrence",
         {{0, ev(K::Data, {"/b"})}, {5, ev(K::CreateFolder, {"/a"})}, {10, ev(K::Data, {"/b"})}},
         400,
         {{K::Data, "/b"}, {K::CreateFolder, "/a"}}},
        {"nothing before the window", {{0, ev(K::Data, {"/a"})}}, 199, {}},
    };
    for (const Case& c : cases) {
        // A new debouncer for each case, so events still waiting from one case cannot be released
        // in the next.
        Debouncer debouncer;
        for (const auto& [ms, e] : c.input) {
            debouncer.add(t0 + std::chrono::milliseconds(ms), e);
        }
        EXPECT_EQ(shape(debouncer.take_ready(t0 + std::chrono::milliseconds(c.at))), c.ready) << c.what;
    }
}

TEST(EventMapping, KindsAndRenameRules) {
    test_support::TempDir tmp;
    std::ofstream(tmp.path() / "report.pdf") << "x";
    std::ofstream(tmp.path() / "notes.txt") << "x";
    std::ofstream(tmp.path() / "b.docx") << "x";
    std::filesystem::create_directory(tmp.path() / "B");
    // A folder whose name seems to have an extension. The cases below expect it to be taken as a
    // folder all the same, so the extension alone must not decide for a path that exists.
    std::filesystem::create_directory(tmp.path() / "2024.01");
    std::filesystem::create_directory_symlink(tmp.path() / "B", tmp.path() / "link");
    std::filesystem::create_symlink(tmp.path() / "report.pdf", tmp.path() / "alias.pdf");
    const auto p = [&](const char* name) { return tmp.path() / name; };
    struct Case {
        WatchEvent event;
        // Empty when the event must give no sync event; the path below is then not compared.
        std::optional<SyncEventKind> kind;
        std::string path;
    };
    // A path that is gone can only be judged by its name: a.pdf leaving is RemoveFile, A leaving
    // is RemoveDir. A RenameBoth is judged by what stands at the new path: a folder gives
    // ModifyDirName, a supported file gives CrateFile, and notes.txt or a missing file gives
    // nothing. Removal does not ask for a supported extension, as gone.txt shows.
    const std::vector<Case> cases = {
        {ev(K::CreateFile, {p("report.pdf")}), SyncEventKind::CrateFile, "report.pdf"},
        {ev(K::CreateFile, {p("notes.txt")}), std::nullopt, ""},
        {ev(K::CreateFolder, {p("B")}), SyncEventKind::CrateDir, "B"},
        {ev(K::Data, {p("report.pdf")}), SyncEventKind::ModifyFileContent, "report.pdf"},
        {ev(K::Metadata, {p("report.pdf")}), std::nullopt, ""},
        {ev(K::RemoveFile, {p("gone.txt")}), SyncEventKind::RemoveFile, "gone.txt"},
        {ev(K::RemoveFolder, {p("A")}), SyncEventKind::RemoveDir, "A"},
        {ev(K::RenameBoth, {p("A"), p("B")}), SyncEventKind::ModifyDirName, "B"},
        {ev(K::RenameBoth, {p("A"), p("2024.01")}), SyncEventKind::ModifyDirName, "2024.01"},
        {ev(K::RenameBoth, {p("a.pdf"), p("report.pdf")}), SyncEventKind::CrateFile, "report.pdf"},
        {ev(K::RenameBoth, {p("report.pdf.part"), p("report.pdf")}), SyncEventKind::CrateFile, "report.pdf"},
        {ev(K::RenameBoth, {p("a.pdf"), p("notes.txt")}), std::nullopt, ""},
        {ev(K::RenameBoth, {p("a.pdf"), p("gone.pdf")}), std::nullopt, ""},
        {ev(K::RenameBoth, {p("A"), p("B"), p("C")}), std::nullopt, ""},
        {ev(K::RenameFrom, {p("a.pdf")}), SyncEventKind::RemoveFile, "a.pdf"},
        {ev(K::RenameFrom, {p("A")}), SyncEventKind::RemoveDir, "A"},
        {ev(K::RenameTo, {p("b.docx")}), SyncEventKind::CrateFile, "b.docx"},
        {ev(K::RenameTo, {p("B")}), SyncEventKind::CrateDir, "B"},
        {ev(K::RenameTo, {p("2024.01")}), SyncEventKind::CrateDir, "2024.01"},
        {ev(K::RenameTo, {p("vanished")}), std::nullopt, ""},
        {ev(K::RootMoved, {p("W")}), SyncEventKind::RemoveDir, "W"},
        {ev(K::CreateFile, {p("report.pdf.part")}), std::nullopt, ""},
        {ev(K::Data, {p("gone.pdf")}), std::nullopt, ""},
        // Links are neither followed nor taken for files, however they arrive.
        {ev(K::CreateFile, {p("link")}), std::nullopt, ""},
        {ev(K::CreateFile, {p("alias.pdf")}), std::nullopt, ""},
        {ev(K::RenameTo, {p("link")}), std::nullopt, ""},
        {ev(K::RenameBoth, {p("a.pdf"), p("alias.pdf")}), std::nullopt, ""},
    };
    // Must be open before the loop, since the messages checked further down are logged while the
    // cases are mapped. The skipped links are logged at debug, so a higher level would miss them.
    common::log::Capture capture("debug");
    for (const Case& c : cases) {
        auto fs = to_fs_event(c.event);
        // An assertion that ends the test, because the lines below read the expected kind whenever
        // an event came back.
        ASSERT_EQ(fs.has_value(), c.kind.has_value()) << debug(c.event);
        if (fs) {
            EXPECT_EQ(fs->kind.kind, *c.kind) << debug(c.event);
            EXPECT_EQ(fs->path, p(c.path.c_str())) << debug(c.event);
        }
    }
    // A folder rename carries its old path along, so that what is stored below A can be found
    // again under B.
    EXPECT_EQ(to_fs_event(ev(K::RenameBoth, {p("A"), p("B")}))->kind.previous, p("A"));
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::monitor",
                                 "Skipping symbolic link: " + p("link").string()));
    // A file renamed within the watched folders leaves its old path, unless it became a folder.
    EXPECT_EQ(renamed_away(ev(K::RenameBoth, {p("a.docx"), p("b.docx")})), p("a.docx"));
    // The old path is given even though notes.txt itself maps to no event: a.pdf is gone either
    // way.
    EXPECT_EQ(renamed_away(ev(K::RenameBoth, {p("a.pdf"), p("notes.txt")})), p("a.pdf"));
    // B is a folder on disk, so there is no separate old path to drop; the ModifyDirName event
    // already carries it.
    EXPECT_EQ(renamed_away(ev(K::RenameBoth, {p("A"), p("B")})), std::nullopt);
    EXPECT_EQ(renamed_away(ev(K::RenameTo, {p("b.docx")})), std::nullopt);
    EXPECT_TRUE(
        capture.contains(common::log::Level::warn, "profile_sync::monitor", "Unexpected rename case"));
    const auto records = capture.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.level == common::log::Level::warn &&
               r.message.starts_with("Unsupported event will be ignored: ");
    }));
}

TEST(EventMapping, AnEventIsSupportedWhenEitherPathIs) {
    test_support::TempDir tmp;
    std::ofstream(tmp.path() / "notes.txt") << "x";
    std::ofstream(tmp.path() / "report.pdf") << "x";
    const auto txt = tmp.path() / "notes.txt";
    const auto pdf = tmp.path() / "report.pdf";
    EXPECT_TRUE(is_supported_event(ev(K::RenameBoth, {txt, pdf})));
    EXPECT_TRUE(is_supported_event(ev(K::RenameBoth, {pdf, txt})));
    EXPECT_FALSE(is_supported_event(ev(K::RenameBoth, {txt, txt})));
    // With no paths there is nothing to support, and the check must not read a first or last path.
    EXPECT_FALSE(is_supported_event(ev(K::Data, {})));
}

// Batches from a real watcher, collected for the test thread.
class Collector {
  public:
    Collector() {
        auto made = FolderWatcher::create(
            [this](std::vector<WatchEvent> batch) {
                // The batch arrives through a callback while the test thread may be waiting in
                // take(), so the list is changed only under the lock. The callback holds this
                // object's address, so a Collector must stay where it was built.
                std::lock_guard lock(mutex_);
                for (auto& e : batch) {
                    events_.push_back(std::move(e));
                }
                changed_.notify_all();
            },
            [](std::string) {});
        EXPECT_TRUE(made.has_value());
        watcher = std::move(*made);
    }
    // Waits until `n` events came, then a little longer for stray ones.
    std::vector<std::pair<K, std::string>> take(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Gives up after 10 s and returns what there is, so a lost event shows as a failed
        // comparison and not as a hanging test.
        changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
        // Ends early only if an extra event comes; otherwise it lasts the full 400 ms. With
        // take(0) the first wait returns at once and this one becomes the check that nothing
        // arrives.
        changed_.wait_for(lock, 400ms, [&] { return events_.size() > n; });
        auto out = shape(events_);
        events_.clear();
        return out;
    }
    std::unique_ptr<FolderWatcher> watcher;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchEvent> events_;
};

TEST(Watcher, ReportsChangesBelowTheFolderWithRenamesPaired) {
    test_support::TempDir tmp;
    const auto dir = tmp.path() / "w";
    const auto outside = tmp.path() / "outside";
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_directory(outside);
    Collector c;
    // Watched with a trailing slash, yet the paths expected below have no doubled slash.
    ASSERT_TRUE(c.watcher->watch(dir.string() + "/").has_value());

    // The temporary stream creates, writes and closes the file within this statement; the creation
    // and the write are expected as one CreateFile.
    std::ofstream(dir / "sub" / "a.pdf") << "x";
    EXPECT_EQ(c.take(1),
              (std::vector<std::pair<K, std::string>>{{K::CreateFile, (dir / "sub" / "a.pdf").string()}}));
    std::filesystem::create_directory(dir / "n");
    EXPECT_EQ(c.take(1), (std::vector<std::pair<K, std::string>>{{K::CreateFolder, (dir / "n").string()}}));
    std::filesystem::rename(dir / "n", dir / "m");
    auto renamed = c.take(1);
    // Checked before the first element is read, since take() can come back empty after its time
    // limit.
    ASSERT_EQ(renamed.size(), 1U);
    EXPECT_EQ(renamed[0], std::make_pair(K::RenameBoth, (dir / "m").string()));
    // The folder was made after the watch began and then renamed. The event must name m, so new
    // folders have to be watched too and their stored paths must follow a rename.
    std::ofstream(dir / "m" / "b.pdf") << "x";
    EXPECT_EQ(c.take(1),
              (std::vector<std::pair<K, std::string>>{{K::CreateFile, (dir / "m" / "b.pdf").string()}}));
    std::ofstream(dir / "sub" / "a.pdf", std::ios::app) << "more";
    EXPECT_EQ(c.take(1),
              (std::vector<std::pair<K, std::string>>{{K::Data, (dir / "sub" / "a.pdf").string()}}));
    std::filesystem::permissions(dir / "sub" / "a.pdf", std::filesystem::perms::owner_read);
    EXPECT_EQ(c.take(1),
              (std::vector<std::pair<K, std::string>>{{K::Metadata, (dir / "sub" / "a.pdf").string()}}));
    // The new place is not watched, so only the leaving half is known and the event is RenameFrom
    // with the old path.
    std::filesystem::rename(dir / "m", outside / "m");
    EXPECT_EQ(c.take(1), (std::vector<std::pair<K, std::string>>{{K::RenameFrom, (dir / "m").string()}}));
    // Must stay unreported, as m has left the watched tree. No check of its own is needed: an
    // event for it would appear in the next take() beside the expected RemoveFile.
    std::ofstream(outside / "m" / "silent.pdf") << "x";
    std::filesystem::remove(dir / "sub" / "a.pdf");
    EXPECT_EQ(c.take(1),
              (std::vector<std::pair<K, std::string>>{{K::RemoveFile, (dir / "sub" / "a.pdf").string()}}));

    for (int i = 0; i < 50; ++i) {
        std::ofstream(dir / ("burst" + std::to_string(i) + ".pdf")) << "x";
    }
    auto burst = c.take(50);
    EXPECT_EQ(burst.size(), 50U);
    for (const auto& [kind, path] : burst) {
        EXPECT_EQ(kind, K::CreateFile) << path;
    }

    ASSERT_TRUE(c.watcher->unwatch(dir).has_value());
    std::ofstream(dir / "after.pdf") << "x";
    // Waits 400 ms for an event that must not come.
    EXPECT_TRUE(c.take(0).empty());
}

// Renames come as two events that a read of the watcher's buffer may split: thousands of them at once,
// more than one read holds, are each reported as one rename.
TEST(Watcher, RenamesSplitAcrossReadsStayPaired) {
    test_support::TempDir tmp;
    const auto dir = tmp.path() / "w";
    std::filesystem::create_directories(dir);
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) {
        std::ofstream(dir / ("document-with-a-longer-name-" + std::to_string(i) + ".pdf")) << "x";
    }
    // Made after the files, so their creation is not among the events and exactly one event per
    // rename is expected.
    Collector c;
    ASSERT_TRUE(c.watcher->watch(dir).has_value());
    for (int i = 0; i < kFiles; ++i) {
        std::filesystem::rename(dir / ("document-with-a-longer-name-" + std::to_string(i) + ".pdf"),
                                dir / ("renamed-document-with-a-longer-name-" + std::to_string(i) + ".pdf"));
    }
    auto events = c.take(kFiles);
    EXPECT_EQ(events.size(), static_cast<std::size_t>(kFiles));
    // A pair torn apart would show as a RenameFrom and a RenameTo, which this count and the size
    // check both catch.
    const auto unpaired =
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first != K::RenameBoth; });
    EXPECT_EQ(unpaired, 0);
}

// A watched folder renamed with no watched parent to name its new place: it is reported moved once, and
// nothing later carries its old path.
TEST(Watcher, AMovedRootIsReportedAndNoLongerWatched) {
    test_support::TempDir tmp;
    const auto dir = tmp.path() / "W";
    std::filesystem::create_directories(dir / "sub");
    Collector c;
    ASSERT_TRUE(c.watcher->watch(dir).has_value());
    std::filesystem::rename(dir, tmp.path() / "W2");
    EXPECT_EQ(c.take(1), (std::vector<std::pair<K, std::string>>{{K::RootMoved, dir.string()}}));
    // One write in the moved root and one in its subfolder, since the watch on each level has to
    // be gone, not just the one on the root.
    std::ofstream(tmp.path() / "W2" / "new.pdf") << "x";
    std::ofstream(tmp.path() / "W2" / "sub" / "deeper.pdf") << "x";
    EXPECT_TRUE(c.take(0).empty());
    // The move already ended the watch, so there is nothing left to remove and the call reports an
    // error.
    EXPECT_FALSE(c.watcher->unwatch(dir).has_value());
}

TEST(Watcher, AFailedWatchNamesTheReason) {
    test_support::TempDir tmp;
    Collector c;
    auto missing = c.watcher->watch(tmp.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), testing::HasSubstr("No such file or directory"));
    EXPECT_FALSE(c.watcher->unwatch(tmp.path() / "missing").has_value());
}

}  // namespace
}  // namespace profile_sync
