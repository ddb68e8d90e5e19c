/*
 * Exercises the refresh scan, the queue's handling of repeated entries, sub-folder listing, the
 * chunk stream and the layer graph, against real temporary folders and, for the stream, a clock
 * moved by hand. Scan tests build a tree, run refresh_dir_cache to its end with block_on and then
 * read the queue's entries directly, without its mutex. Stream tests run the consumer as a spawned
 * task and wait for it to sleep before they look at shared state. Small helpers turn queues into
 * name layers or into one line of text, so that a whole queue can be compared at once.
 */
#include "profile_sync/queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "profile_sync/keys.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using testing::UnorderedElementsAre;

// The one byte of content is of no interest to the scan, which chooses files by extension. Opening
// also truncates, so touching an existing path just rewrites it.
void touch(const std::filesystem::path& path) {
    std::ofstream(path) << "x";
}

// Returns copies, so the result can still be compared after the queue itself has gone out of
// scope.
std::vector<DirEntry> queued(EmbeddingQueue& queue) {
    return {queue.entries.begin(), queue.entries.end()};
}

// The queue as layers: the entries' file names between separators.
std::vector<std::vector<std::string>> layers(const std::vector<DirEntry>& entries) {
    // Starts with one open layer and opens another at each separator: "a b | w |" gives {a, b},
    // {w} and an empty third layer.
    std::vector<std::vector<std::string>> out(1);
    for (const auto& e : entries) {
        if (e.is_separator()) {
            out.emplace_back();
        } else {
            out.back().push_back(e.name);
        }
    }
    // Drops the layer opened by the closing separator. Entries that follow the last separator
    // would be lost here too, so the input has to end in one. An empty input gives no layers.
    out.pop_back();
    return out;
}

TEST(Refresh, QueuesLayersChildrenFirst) {
    test_support::TempDir tmp;
    const auto root = tmp.path() / "w";
    std::filesystem::create_directories(root / "sub" / "deep");
    touch(root / "a.pdf");
    touch(root / "b.docx");
    // Left out because the extension is compared case by case: only lower-case "pdf" and "docx"
    // match.
    touch(root / "c.PDF");
    touch(root / "d.txt");
    touch(root / "sub" / "e.pdf");
    touch(root / "sub" / "deep" / "f.pdf");
    std::filesystem::create_directory(root / "locked");
    touch(root / "locked" / "g.pdf");
    ::chmod((root / "locked").c_str(), 0);
    EmbeddingQueue queue;
    common::log::Capture capture("warn");
    // The trailing slash is deliberate: the folder's own key must equal its children's parent key,
    // so the path is normalised before the walk. The check of last.path against the plain root
    // relies on that.
    auto done = common::block_on(refresh_dir_cache(queue, root.string() + "/"));
    (void)common::block_on(refresh_dir_cache(queue, root));  // said once, not at every scan
    ::chmod((root / "locked").c_str(), 0700);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    const auto entries = queued(queue);
    const auto got = layers(entries);
    ASSERT_EQ(got.size(), 3U) << testing::PrintToString(got);
    // Running as root, the locked folder is read like any other; else it is left out with a WARN line.
    const bool root_reads = ::geteuid() == 0;
    if (root_reads) {
        EXPECT_THAT(got[0], UnorderedElementsAre("a.pdf", "b.docx", "e.pdf", "deep", "g.pdf"));
        EXPECT_THAT(got[1], UnorderedElementsAre("sub", "locked"));
    } else {
        EXPECT_THAT(got[0], UnorderedElementsAre("a.pdf", "b.docx", "e.pdf", "deep"));
        EXPECT_THAT(got[1], UnorderedElementsAre("sub"));
        const auto warnings = capture.records();
        // One record for two scans: Unreadable keeps the folder's path in a static set and warns
        // only when the insertion is new. The set outlives the queue, and an entry leaves it once
        // the folder can be opened.
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].target, "profile_sync::queue");
        EXPECT_EQ(warnings[0].message,
                  "Cannot read folder " + (root / "locked").string() + ", skipped: Permission denied");
    }
    EXPECT_EQ(got[2], std::vector<std::string>{"w"});
    // The last entry is the separator closing the third layer, so the walked folder is the one
    // before it.
    const DirEntry& last = entries[entries.size() - 2];
    EXPECT_EQ(last.path, root);
    EXPECT_EQ(last.event_kind.kind, SyncEventKind::Refresh);
    ASSERT_TRUE(last.children.has_value());
    // The children are a.pdf, b.docx and "sub", plus "locked" where it could be read. A denied
    // folder is marked as gone and so is missing from its parent's list as well as from the queue.
    EXPECT_EQ(last.children->size(), root_reads ? 4U : 3U);
    for (const auto& e : entries) {
        if (e.name == "deep") {
            // An empty list, not an absent one: order_walk gives every directory a list even when
            // nothing was found or looked for in it.
            EXPECT_EQ(e.children, std::vector<Child>{});
        }
        // Files carry the time from their stat call and have no children list at all, which sets
        // them apart from an empty folder.
        if (e.name == "a.pdf") {
            EXPECT_TRUE(e.modified.has_value());
            EXPECT_FALSE(e.children.has_value());
        }
    }

    // The second scan above found the same: each entry waits once, behind no earlier copy.
    EXPECT_EQ(queue.entries.size(), entries.size());
}

// "C:/a" is a created file /a, "M" written to, "D" removed, "R" found by a scan; "|" a separator.
std::vector<DirEntry> parse_entries(const std::string& text) {
    std::vector<DirEntry> out;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (word == "|") {
            out.push_back(separator_entry());
            continue;
        }
        DirEntry e;
        // Skips the letter and the colon. The path is kept exactly as spelled, so that cases such
        // as "/w//a/" reach QueueBatch before any normalising.
        e.path = word.substr(2);
        e.name = file_name_key(e.path);
        e.type = EntryType::File;
        // Letters other than C, M and D fall through to Refresh.
        const char kind = word[0];
        e.event_kind.kind = kind == 'C'   ? SyncEventKind::CrateFile
                            : kind == 'M' ? SyncEventKind::ModifyFileContent
                            : kind == 'D' ? SyncEventKind::RemoveFile
                                          : SyncEventKind::Refresh;
        out.push_back(std::move(e));
    }
    return out;
}

// The reverse of parse_entries, with single spaces between words. Event kinds other than created,
// written and removed are shown as "R:".
std::string entries_text(const std::deque<DirEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        const auto kind = e.event_kind.kind;
        out += out.empty() ? "" : " ";
        out += e.is_separator() ? std::string("|")
                                : std::string(kind == SyncEventKind::CrateFile           ? "C:"
                                              : kind == SyncEventKind::ModifyFileContent ? "M:"
                                              : kind == SyncEventKind::RemoveFile        ? "D:"
                                                                                         : "R:") +
                                      e.path.native();
    }
    return out;
}

// An older entry gives way only if it is the last one waiting for its path and means the same
// change. In "the later copy takes the place", /a at the front is dropped, its separator goes too
// because nothing is left before it, and the new /a follows /b. In "another change in between",
// the last entry for /a is a removal, so both creations stay.
TEST(Queue, APathWaitsOnceForOneChange) {
    const struct {
        const char* name;
        const char* queued;
        const char* more;
        const char* after;
    } cases[] = {
        {"the same scan again", "R:/a | R:/b | R:/d |", "R:/a | R:/b | R:/d |", "R:/a | R:/b | R:/d |"},
        {"the later copy takes the place", "R:/a | R:/b |", "R:/a |", "R:/b | R:/a |"},
        {"another change in between", "C:/a | D:/a |", "C:/a |", "C:/a | D:/a | C:/a |"},
        {"writes one after another", "C:/a |", "M:/a | M:/a |", "C:/a | M:/a |"},
        {"other spellings of the path", "R:/w/a |", "R:/w//a/ | R:/w/./a |", "R:/w/a |"},
        {"a chunk of several", "R:/a R:/b |", "R:/b |", "R:/a | R:/b |"},
        {"nothing in common", "R:/a |", "R:/b |", "R:/a | R:/b |"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmbeddingQueue queue;
        // The two appends are separate on purpose: repeats within one batch are dropped by the
        // QueueBatch constructor, repeats of what already waits by the append.
        queue.append(parse_entries(c.queued));
        queue.append(parse_entries(c.more));
        EXPECT_EQ(entries_text(queue.entries), c.after);
    }
}

// Instances made for the same folder share its saved state, which is how the test below plays
// successive starts of the program.
ProfileSync instance_in(const std::filesystem::path& dir) {
    return ProfileSync::create(std::make_shared<std::atomic<bool>>(false),
                               [dir] { return tl::expected<std::filesystem::path, Error>(dir); });
}

// Each start scans the watched folder and queues what is not embedded yet, while the embedding task works
// on the first chunk; files whose embeddings never succeed are queued by every start, and the save writes
// the chunk in progress with the queue.
TEST(Refresh, EveryStartLeavesEachUnembeddedFileQueuedOnce) {
    test_support::TempDir tmp;
    const auto watched = tmp.path() / "w";
    for (int folder = 0; folder < 20; ++folder) {
        const auto dir = watched / ("f" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        for (int file = 0; file < 1000; ++file) {
            std::ofstream(dir / (std::to_string(file) + ".pdf"));
        }
    }
    // Beside the watched folder, not in it, so the saved state is not part of the scan.
    const auto state = tmp.path() / "state";
    std::filesystem::create_directory(state);
    for (int start = 1; start <= 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ProfileSync sync = instance_in(state);
        ASSERT_TRUE(common::block_on(sync.load_sync_state()).has_value());
        // Plays the embedding task: the first chunk, with its separator, is taken off the queue
        // before the scan runs. The scan therefore cannot see these entries as waiting and queues
        // the same files again.
        std::vector<DirEntry> in_progress;
        auto& entries = sync.queue()->entries;
        while (!entries.empty()) {
            in_progress.push_back(std::move(entries.front()));
            entries.pop_front();
            if (in_progress.back().is_separator()) {
                break;
            }
        }
        ASSERT_TRUE(common::block_on(refresh_dir_cache(*sync.queue(), watched)).has_value());
        PendingWork pending;
        // Hands the save a copy of the chunk in progress. The lambda refers to a local, which
        // stays alive because block_on returns only when the save is done.
        pending.front = [&] { return in_progress; };
        ASSERT_TRUE(common::block_on(sync.save_sync_state(std::move(pending))).has_value());
        auto file = common::fs::open_file(state / kQueueFile, kQueueLimit);
        ASSERT_TRUE(file.has_value());
        auto saved = decode_queue(*file);
        ASSERT_TRUE(saved.has_value());
        std::size_t files = 0;
        std::set<std::string> paths;
        for (const auto& e : saved->value) {
            // Counts every copy, whereas the set below counts distinct paths. From the second
            // start on, the first chunk holds all the files, so simply joining it to the queue
            // would give 40,000 here while the set stayed the same size.
            files += e.type == EntryType::File && !e.is_separator() ? 1 : 0;
            if (!e.is_separator()) {
                paths.insert(e.path.native());
            }
        }
        EXPECT_EQ(files, 20'000U);
        EXPECT_EQ(paths.size(), 20'000U + 21U);  // and each folder once
    }
}

TEST(Refresh, RefusesWhatIsNoFolderAndQueuesAnEmptyOne) {
    test_support::TempDir tmp;
    touch(tmp.path() / "file.pdf");
    EmbeddingQueue queue;
    common::log::Capture capture("info");
    for (const auto& path : {tmp.path() / "missing", tmp.path() / "file.pdf"}) {
        auto refused = common::block_on(refresh_dir_cache(queue, path));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), "Not a directory");
        EXPECT_TRUE(capture.contains(common::log::Level::error, "profile_sync::queue",
                                     "Path is not a directory: " + path.string()));
    }
    EXPECT_TRUE(queue.entries.empty());
    std::filesystem::create_directory(tmp.path() / "empty");
    ASSERT_TRUE(common::block_on(refresh_dir_cache(queue, tmp.path() / "empty")).has_value());
    // An empty folder still makes a full chunk: its own entry and the closing separator.
    ASSERT_EQ(queue.entries.size(), 2U);
    EXPECT_EQ(queue.entries[0].children, std::vector<Child>{});
    EXPECT_TRUE(queue.entries[1].is_separator());
}

TEST(Refresh, AChildWithoutUtf8FormIsLeftOutOfItsFoldersList) {
    test_support::TempDir tmp;
    const auto root = tmp.path() / "w";
    std::filesystem::create_directory(root);
    touch(root / "a.pdf");
    // The byte 0xFF cannot occur in UTF-8, yet the name ends in a supported extension, so the walk
    // accepts it. It is dropped later, when order_walk passes the entries through admit_entry.
    touch(root / "\xff.pdf");
    EmbeddingQueue queue;
    common::log::Capture capture("info");
    ASSERT_TRUE(common::block_on(refresh_dir_cache(queue, root)).has_value());
    EXPECT_EQ(layers(queued(queue)), (std::vector<std::vector<std::string>>{{"a.pdf"}, {"w"}}));
    const DirEntry& folder = queue.entries[queue.entries.size() - 2];
    EXPECT_EQ(folder.path, root);
    ASSERT_TRUE(folder.children.has_value());
    // The folder itself must stay queued: only the unusable child is taken out of its list.
    ASSERT_EQ(folder.children->size(), 1U);
    EXPECT_EQ(folder.children->front().first, root / "a.pdf");
    EXPECT_TRUE(
        capture.contains(common::log::Level::warn, "profile_sync::entry",
                         "Skipping path without UTF-8 form: " + (root / "\xef\xbf\xbd.pdf").string()));
}

// Sub-folders are listed side by side unless the walk's DEBUG lines are wanted; both ways queue the same
// entries in the same order. Symbolic links are left out: a link to a folder, one to its own folder, one to
// a document, a dangling one.
TEST(Refresh, SideBySideListingQueuesWhatTheOrderedWalkQueues) {
    test_support::TempDir tmp;
    const auto root = tmp.path() / "w";
    for (int f = 0; f < 12; ++f) {
        const auto folder = root / ("f" + std::to_string(f));
        std::filesystem::create_directories(folder / "deep");
        touch(folder / "deep" / "x.pdf");
        for (int i = 0; i < 5; ++i) {
            // Odd numbers become pdf files, so of the five only d1 and d3 count. The x.pdf in
            // "deep" lies one level below what the scan enters.
            touch(folder / ("d" + std::to_string(i) + (i % 2 ? ".pdf" : ".txt")));
        }
    }
    std::filesystem::create_directory_symlink(root / "f0", root / "link");
    // The target is relative to the link's own folder, so "self" leads back to the walked folder,
    // and "up" below does the same from inside f1.
    std::filesystem::create_directory_symlink(".", root / "self");
    std::filesystem::create_directory_symlink("..", root / "f1" / "up");
    std::filesystem::create_symlink(root / "f0" / "d1.pdf", root / "alias.pdf");
    std::filesystem::create_symlink(root / "gone", root / "dangling");
    // The log directives choose the path under test: walk_folder lists with a single thread when
    // debug lines of the monitor target are enabled, and with several otherwise. The capture must
    // therefore exist before the refresh starts.
    auto refresh = [&](const char* directives) {
        common::log::Capture capture(directives);
        EmbeddingQueue queue;
        auto done = common::block_on(refresh_dir_cache(queue, root));
        EXPECT_TRUE(done.has_value());
        if (std::string_view(directives).find("queue=debug") != std::string_view::npos) {
            EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::queue",
                                         "Skipping symbolic link: " + (root / "self").string()));
        }
        return queued(queue);
    };
    const auto side_by_side = refresh("warn");
    const auto ordered = refresh("warn,profile_sync::monitor=debug,profile_sync::queue=debug");
    // Order is compared too. It holds because each listing is stored at its folder's index in the
    // walk, whichever thread finishes first.
    EXPECT_EQ(side_by_side, ordered);
    const auto got = layers(side_by_side);
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0].size(), 12U * 3);  // two pdf files and "deep" per folder
    EXPECT_EQ(got[1].size(), 12U);
    // Only the twelve real folders: the four links placed directly in the root must not show up as
    // its children.
    ASSERT_EQ(side_by_side[side_by_side.size() - 2].children->size(), 12U);
    for (const auto& e : side_by_side) {
        for (const auto& child : e.children.value_or(std::vector<Child>{})) {
            EXPECT_EQ(child.first.parent_path(), e.path);
        }
        for (const char* link : {"link", "self", "up", "alias.pdf", "dangling"}) {
            EXPECT_NE(e.name, link);
        }
    }
}

// Files come and go while the folder is scanned: what vanished between the listing and its look-up is left
// out, and no scan fails for it.
TEST(Refresh, PathsVanishingDuringTheScanAreSkipped) {
    test_support::TempDir tmp;
    const auto root = tmp.path() / "w";
    std::filesystem::create_directories(root / "sub");
    std::atomic<bool> done{false};
    std::thread churn([&] {
        // Even rounds create the files and odd rounds remove them. Odd file numbers go to the root
        // and even ones to "sub", so both listing levels meet names that disappear.
        for (unsigned round = 0; !done; ++round) {
            for (int i = 0; i < 200; ++i) {
                const auto name = "c" + std::to_string(i) + ".pdf";
                const auto path = (i % 2 ? root : root / "sub") / name;
                if (round % 2) {
                    ::unlink(path.c_str());
                } else {
                    touch(path);
                }
            }
            const auto folder = root / ("d" + std::to_string(round % 4));
            std::error_code ec;
            if (round % 2) {
                std::filesystem::remove_all(folder, ec);
            } else {
                std::filesystem::create_directory(folder, ec);
            }
        }
    });
    // Checks in this loop are EXPECT, not ASSERT: an early return would destroy a thread that is
    // still joinable, which ends the whole program.
    for (int scan = 0; scan < 20; ++scan) {
        EmbeddingQueue queue;
        auto refreshed = common::block_on(refresh_dir_cache(queue, root));
        EXPECT_TRUE(refreshed.has_value()) << "scan " << scan << ": " << refreshed.error().to_string();
    }
    // Must come before the join, since the thread's loop ends only when it sees this flag.
    done = true;
    churn.join();
}

// Links are judged by their own type and not by their target's, so "link" and "self" are skipped
// although both lead to folders.
TEST(Subdirectories, ListsFoldersButNoLinks) {
    test_support::TempDir tmp;
    std::filesystem::create_directory(tmp.path() / "a");
    touch(tmp.path() / "f.pdf");
    std::filesystem::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
    std::filesystem::create_directory_symlink(".", tmp.path() / "self");
    std::filesystem::create_symlink(tmp.path() / "gone", tmp.path() / "broken");
    common::log::Capture capture("profile_sync::sync=debug");
    auto dirs = common::block_on(list_subdirectories(tmp.path()));
    ASSERT_TRUE(dirs.has_value());
    EXPECT_THAT(*dirs, UnorderedElementsAre(tmp.path() / "a"));
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::sync",
                                 "Listing directories under: " + tmp.path().string()));
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::sync",
                                 "Skipping symbolic link: " + (tmp.path() / "self").string()));
    auto missing = common::block_on(list_subdirectories(tmp.path() / "missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Error::Kind::NotDir);
    EXPECT_TRUE(capture.contains(common::log::Level::error, "profile_sync::sync",
                                 "Path does not exist: " + (tmp.path() / "missing").string()));
    // An existing file passes the first stat and fails only when it is opened as a directory,
    // hence Io here and NotDir for the missing path.
    auto file = common::block_on(list_subdirectories(tmp.path() / "f.pdf"));
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind, Error::Kind::Io);
}

DirEntry named(std::string name) {
    DirEntry e;
    e.name = name;
    e.path = "/w/" + name;
    return e;
}

TEST(ChunkStream, HandsOutOneWholeChunkPerTick) {
    common::ManualClock clock;
    auto queue = EmbeddingQueue::create(std::make_shared<std::atomic<bool>>(false));
    queue->entries = {separator_entry(), named("a"), named("b"), separator_entry(), named("c")};
    ChunkStream stream(queue, clock);
    common::log::Capture capture("warn");
    // Spawned, not run with block_on: the second next() can finish only after this thread has
    // moved the clock and set the stop flag.
    auto handle = common::spawn([&]() -> Task<std::vector<std::size_t>> {
        std::vector<std::size_t> sizes;
        auto first = co_await stream.next();
        sizes.push_back(first->size());
        auto second = co_await stream.next();  // only after the stop: "c" has no separator
        sizes.push_back(second ? second->size() : 0);
        co_return sizes;
    });
    // The first tick passes without the clock being moved. After handing out a chunk the stream
    // looks again without a tick, finds "c" without a separator and only then sleeps, so a sleeper
    // proves that the first chunk has been taken.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(queue->entries.size(), 1U);
    EXPECT_TRUE(capture.contains(common::log::Level::warn, "profile_sync::queue",
                                 "Dropping separator at the front of the queue"));
    // Waiting for the sleeper after each step makes sure that the stream has used this tick before
    // the clock moves again.
    for (int i = 0; i < 3; ++i) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
    // Set before the clock moves, so that the woken stream sees it on its next check, which comes
    // before any look at the queue.
    queue->stopped->store(true);
    clock.advance(std::chrono::seconds(1));
    // Three is "a", "b" and their separator; the leading separator was discarded. Zero stands for
    // the empty result after the stop, and "c" stays in the queue.
    EXPECT_EQ(handle.get(), (std::vector<std::size_t>{3, 0}));
    EXPECT_EQ(queue->entries.size(), 1U);
}

// A burst of changes is not held back one chunk per second: what waits at a tick is handed out at once.
TEST(ChunkStream, HandsOutEveryChunkWaitingAtATick) {
    common::ManualClock clock;
    auto queue = EmbeddingQueue::create(std::make_shared<std::atomic<bool>>(false));
    queue->entries = {named("a"),        separator_entry(), named("b"),       named("c"),
                      separator_entry(), named("d"),        separator_entry()};
    ChunkStream stream(queue, clock);
    std::vector<std::size_t> sizes;
    auto handle = common::spawn([&]() -> Task<void> {
        while (auto chunk = co_await stream.next()) {
            sizes.push_back(chunk->size());
        }
    });
    // No time has been advanced yet: the three chunks follow one another without a tick, and the
    // stream sleeps only once a fourth look finds the queue empty.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3, 2}));
    EXPECT_TRUE(queue->entries.empty());
    queue->stopped->store(true);
    clock.advance(std::chrono::seconds(1));
    // Waits for the task to end, as it uses the stream and the sizes by reference.
    handle.get();
}

TEST(RefreshGraph, LayersFollowTheEdges) {
    RefreshGraph graph;
    graph.add_node("/w");
    graph.add_edge("/w/a", "/w");
    graph.add_edge("/w/s", "/w");
    graph.add_edge("/w/s/b", "/w/s");
    // Repeated on purpose: a second identical edge must not raise the parent's pending count. At 2
    // it would drop only to 1 when "/w/s/b" is taken, and "/w/s" would never become ready.
    graph.add_edge("/w/s/b", "/w/s");
    // "/w" starts with two pending children. Taking "/w/a" leaves one, so it has to wait until
    // "/w/s" has been taken in the second layer.
    EXPECT_EQ(graph.take_ready_layer(), (std::vector<std::string>{"/w/a", "/w/s/b"}));
    EXPECT_EQ(graph.take_ready_layer(), (std::vector<std::string>{"/w/s"}));
    EXPECT_EQ(graph.take_ready_layer(), (std::vector<std::string>{"/w"}));
    // The empty layer is the signal on which order_walk ends its loop.
    EXPECT_TRUE(graph.take_ready_layer().empty());
}

}  // namespace
}  // namespace profile_sync
