/*
 * Runs the update pass and the bookkeeping behind it against small in-memory caches and checks the
 * state left behind. The first test is table driven: a row seeds a temporary folder, a cache and a
 * queue, one chunk of events ending in a separator goes through process_update_chunk, and the
 * resulting maps, queue and log lines are compared with the row. The embedding sources are fakes,
 * so expected vectors can be worked out by hand, and they also probe whether a cache lock is held
 * during embedding. The other two tests skip the disk and the pass: they feed results straight to
 * store_embedded and follow how failures are counted, when a folder stops waiting for a child, and
 * when an outage is reported.
 */
#include "profile_sync/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/queue.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using testing::ElementsAreArray;
using testing::UnorderedElementsAreArray;
using Names = std::vector<std::string>;

// Paths below are relative to the test's folder; a trailing "/" marks a folder.
struct Seed {
    std::string path = {};
    // No value means the entry has no children list at all, while an empty Names{} seeds a known
    // but empty folder. The two states are kept apart because several rows check what happens to a
    // list that exists.
    std::optional<std::vector<std::string>> children = {};
};

// One change fed to the pass. The paths carry no trailing "/", even for folders, because the
// entry's type is taken from the kind and not from the path's spelling.
struct Event {
    SyncEventKind kind = {};
    // For a rename this is the new path and previous is the old one: {ModifyDirName, "P/B", "P/A"}
    // means that P/A became P/B.
    std::string path = {};
    std::string previous = {};  // ModifyDirName only
};

// One row of the table. The list fields are compared in full, so leaving stale_after, queued or
// errors out asserts that nothing of that sort appears; the optional fields are checked only when
// set. Rows use designated initializers, which must follow the order of declaration, so a new
// field has to be placed where the existing rows can still name theirs in order.
struct Case {
    const char* name = "";
    std::vector<std::string> on_disk = {};  // created before the pass
    std::vector<Seed> entries = {};
    std::vector<std::string> profiles = {};
    std::vector<Event> events = {};  // a separator closes the chunk
    std::vector<std::string> entries_after = {};
    std::vector<std::string> profiles_after = {};
    std::vector<std::string> stale_after = {};  // folders whose profile is to be computed again
    // A folder entry's children list afterwards, and an entry's embedding afterwards.
    std::optional<std::pair<std::string, std::vector<std::string>>> children_after = {};
    // Besides the vector, the entry's own path and name are checked, so a moved entry must have
    // been rewritten and not merely filed under a new key.
    std::optional<std::pair<std::string, Vector>> embedding_after = {};
    // An entry left without embedding, its failure recorded.
    std::optional<std::string> failed_after = {};
    std::vector<std::string> queued = {};  // non-separator entries the pass queued, in order
    std::vector<std::string> errors = {};  // ERROR lines of profile_sync::queue, "@" standing for the folder
    // Sets the queue's stop flag before the pass starts. The chunk's INFO line is still expected
    // then, but no per-entry line.
    bool stopped = false;
};

// Embeddings: a text's length and 1, so that each name has its own; a text holding "broken" fails.
EmbeddingSources sources(bool& lock_held_while_embedding, const std::shared_ptr<ProfileCache>& cache) {
    // The flag is captured by reference and must outlive the returned sources; the cache is held
    // through a copied shared_ptr.
    EmbeddingSources s;
    // The text is built from the file's name alone and the file is never opened, so the "x"
    // written to disk has no influence on a vector.
    s.text = [](std::filesystem::path path) -> Task<tl::expected<std::string, Error>> {
        co_return "text of " + file_name_key(path);
    };
    s.embed = [&lock_held_while_embedding, cache](std::string text,
                                                  bool) -> Task<tl::expected<Vector, Error>> {
        // Trying both write locks here detects a caller that embeds while holding either map's
        // lock, which would block other users of the cache for as long as the endpoint takes. The
        // flag is only ever set, so one bad call in the pass is enough to fail the row.
        if (!cache->entries_lock.try_write() || !cache->profiles_lock.try_write()) {
            lock_held_while_embedding = true;
        }
        // A document's text includes its file name and a folder is embedded by its name, so
        // calling either one "broken" is enough to make it fail.
        if (text.find("broken") != std::string::npos) {
            co_return tl::unexpected(Error{Error::Kind::Embedding, "endpoint down"});
        }
        // For P/f.pdf the text is "text of f.pdf", 8 + 5 = 13 characters, giving {13, 1}. A folder
        // renamed to B is embedded from the bare name and gives {1, 1}.
        co_return Vector{static_cast<float>(text.size()), 1.0F};
    };
    return s;
}

// Builds a fresh folder, cache and queue for each row, so rows can't affect one another and may be
// reordered. An ASSERT that fails leaves the whole test, so the rows after it don't run.
TEST(UpdatePass, AppliesEachKindOfChange) {
    // The vector given to every seeded entry and profile. The fake source never returns it, since
    // its second number is always 1, so finding {9, 9} afterwards proves that the old embedding
    // was carried over and not computed again.
    const Vector old{9.0F, 9.0F};
    // Neighbours such as P/Dx/ and P/Ax/ are there to catch matching by bare string prefix:
    // removing P/D must take P/D/x.pdf and P/D/S/ but leave P/Dx/. Files missing from on_disk are
    // deliberate too. A created or changed file that isn't there is treated as gone, so its entry
    // and its place in the folder's list go, whereas a refresh event leaves the entry alone
    // without the file existing. A folder whose contents change keeps its profile and is only
    // marked stale, so it still has one until the new one is made.
    const std::vector<Case> cases = {
        {.name = "separator and refresh entries change nothing",
         .entries = {{"P/"}, {"P/f.pdf"}},
         .profiles = {"P/"},
         .events = {{SyncEventKind::Refresh, "P/f.pdf", ""}},
         .entries_after = {"P/", "P/f.pdf"},
         .profiles_after = {"P/"}},
        {.name = "created then changed file is listed once, stored, and its folder's profile kept until "
                 "computed again",
         .on_disk = {"P/f.pdf"},
         .entries = {{"P/", Names{"P/x.pdf"}}},
         .profiles = {"P/"},
         .events = {{SyncEventKind::CrateFile, "P/f.pdf", ""},
                    {SyncEventKind::ModifyFileContent, "P/f.pdf", ""}},
         .entries_after = {"P/", "P/f.pdf"},
         .profiles_after = {"P/"},
         .stale_after = {"P/"},
         .children_after = {{"P/", {"P/x.pdf", "P/f.pdf"}}},
         .embedding_after = {{"P/f.pdf", {13.0F, 1.0F}}}},
        {.name = "created file in an unknown folder is stored; other profiles stay",
         .on_disk = {"P/f.pdf"},
         .entries = {{"Q/", Names{}}},
         .profiles = {"P/", "Q/"},
         .events = {{SyncEventKind::CrateFile, "P/f.pdf", ""}},
         .entries_after = {"Q/", "P/f.pdf"},
         .profiles_after = {"P/", "Q/"},
         .children_after = {{"Q/", {}}}},
        {.name = "file whose embedding fails is stored without a vector, for a later try",
         .on_disk = {"P/broken.pdf"},
         .entries = {},
         .events = {{SyncEventKind::CrateFile, "P/broken.pdf", ""}},
         .entries_after = {"P/broken.pdf"},
         .failed_after = "P/broken.pdf"},
        {.name = "created file gone before its turn: what was known of it goes, nothing is embedded",
         .entries = {{"P/", Names{"P/f.pdf", "P/g.pdf"}}, {"P/f.pdf"}, {"P/g.pdf"}},
         .profiles = {"P/"},
         .events = {{SyncEventKind::CrateFile, "P/f.pdf", ""},
                    {SyncEventKind::ModifyFileContent, "P/g.pdf", ""}},
         .entries_after = {"P/"},
         .profiles_after = {"P/"},
         .stale_after = {"P/"},
         .children_after = {{"P/", {}}}},
        {.name = "removed file drops its entry and leaves its folder's list; the folder keeps its profile "
                 "until computed again",
         .entries = {{"P/", Names{"P/f.pdf", "P/g.pdf"}}, {"P/f.pdf"}, {"P/g.pdf"}},
         .profiles = {"P/"},
         .events = {{SyncEventKind::RemoveFile, "P/f.pdf", ""}},
         .entries_after = {"P/", "P/g.pdf"},
         .profiles_after = {"P/"},
         .stale_after = {"P/"},
         .children_after = {{"P/", {"P/g.pdf"}}}},
        {.name = "removed folder drops itself and everything below and leaves its parent's list; siblings "
                 "stay",
         .entries = {{"P/", Names{"P/f1.pdf", "P/f2.pdf", "P/D/", "P/E/"}},
                     {"P/f1.pdf"},
                     {"P/f2.pdf"},
                     {"P/D/", Names{"P/D/x.pdf", "P/D/S/"}},
                     {"P/D/x.pdf"},
                     {"P/D/S/"},
                     {"P/D/S/y.pdf"},
                     {"P/Dx/"},
                     {"P/E/"}},
         .profiles = {"P/", "P/D/", "P/D/S/", "P/Dx/", "P/E/"},
         .events = {{SyncEventKind::RemoveDir, "P/D", ""}},
         .entries_after = {"P/", "P/f1.pdf", "P/f2.pdf", "P/Dx/", "P/E/"},
         .profiles_after = {"P/", "P/Dx/", "P/E/"},
         .stale_after = {"P/"},
         .children_after = {{"P/", {"P/f1.pdf", "P/f2.pdf", "P/E/"}}}},
        {.name = "removed folder whose parent has no entry",
         .entries = {{"P/D/"}, {"P/E/"}},
         .profiles = {"P/", "P/D/", "P/E/"},
         .events = {{SyncEventKind::RemoveDir, "P/D", ""}},
         .entries_after = {"P/E/"},
         .profiles_after = {"P/", "P/E/"}},
        {.name = "renamed known folder moves to its new key with its new name's embedding, its contents and "
                 "profiles along; its parent lists the new name",
         .on_disk = {"P/B/", "P/B/x.pdf", "P/B/S/y.pdf"},
         .entries = {{"P/", Names{"P/A/"}},
                     {"P/A/", Names{"P/A/x.pdf", "P/A/S/"}},
                     {"P/A/x.pdf"},
                     {"P/A/S/", Names{"P/A/S/y.pdf"}},
                     {"P/A/S/y.pdf"},
                     {"P/Ax/"}},
         .profiles = {"P/", "P/A/", "P/A/S/", "P/Ax/"},
         .events = {{SyncEventKind::ModifyDirName, "P/B", "P/A"}},
         .entries_after = {"P/", "P/B/", "P/B/x.pdf", "P/B/S/", "P/B/S/y.pdf", "P/Ax/"},
         .profiles_after = {"P/", "P/B/", "P/B/S/", "P/Ax/"},
         .stale_after = {"P/"},
         .children_after = {{"P/B/", {"P/B/x.pdf", "P/B/S/"}}},
         .embedding_after = {{"P/B/", {1.0F, 1.0F}}}},
        {.name = "a renamed folder's moved contents keep their lists and embeddings",
         .on_disk = {"P/B/S/y.pdf"},
         .entries = {{"P/A/", Names{"P/A/S/"}}, {"P/A/S/", Names{"P/A/S/y.pdf"}}, {"P/A/S/y.pdf"}},
         .events = {{SyncEventKind::ModifyDirName, "P/B", "P/A"}},
         .entries_after = {"P/B/", "P/B/S/", "P/B/S/y.pdf"},
         .children_after = {{"P/B/S/", {"P/B/S/y.pdf"}}},
         .embedding_after = {{"P/B/S/y.pdf", {9.0F, 9.0F}}}},
        {.name = "a document gone from a renamed folder by now is queued for removal at its new path",
         .on_disk = {"P/B/"},
         .entries = {{"P/A/", Names{"P/A/x.pdf"}}, {"P/A/x.pdf"}},
         .events = {{SyncEventKind::ModifyDirName, "P/B", "P/A"}},
         .entries_after = {"P/B/", "P/B/x.pdf"},
         .queued = {"P/B/x.pdf"}},
        {.name = "renamed known folder keeps its embedding when the new name's fails",
         .on_disk = {"P/broken/"},
         .entries = {{"P/A/"}},
         .events = {{SyncEventKind::ModifyDirName, "P/broken", "P/A"}},
         .entries_after = {"P/broken/"},
         .embedding_after = {{"P/broken/", {9.0F, 9.0F}}}},
        {.name = "renamed unknown folder is refreshed, what is known below its old name dropped; its parent "
                 "lists the new name",
         .on_disk = {"P/B/", "P/B/a.pdf"},
         .entries = {{"P/", Names{}}, {"P/A/a.pdf"}, {"P/Ax/"}},
         .profiles = {"P/A/S/", "P/Ax/"},
         .events = {{SyncEventKind::ModifyDirName, "P/B", "P/A"}},
         .entries_after = {"P/", "P/Ax/"},
         .profiles_after = {"P/Ax/"},
         .stale_after = {"P/"},
         .children_after = {{"P/", {"P/B/"}}},
         .queued = {"P/B/a.pdf", "P/B/"}},
        {.name = "renamed unknown folder that is gone again: the parent's list stays as it was",
         .entries = {{"P/", Names{}}},
         .events = {{SyncEventKind::ModifyDirName, "P/B", "P/A"}},
         .entries_after = {"P/"},
         .children_after = {{"P/", {}}},
         .errors = {"Path is not a directory: @/P/B",
                    "Failed to refresh renamed directory: Not a directory"}},
        {.name = "created folder is refreshed, not stored",
         .on_disk = {"P/N/", "P/N/a.pdf"},
         .events = {{SyncEventKind::CrateDir, "P/N", ""}},
         .entries_after = {},
         .queued = {"P/N/a.pdf", "P/N/"}},
        {.name = "created folder that is a file by now queues nothing",
         .on_disk = {"P/N"},
         .events = {{SyncEventKind::CrateDir, "P/N", ""}},
         .entries_after = {},
         .errors = {"Path is not a directory: @/P/N", "Failed to refresh directory: Not a directory"}},
        {.name = "a stopped queue ends the pass before its first entry",
         .entries = {{"P/f.pdf"}},
         .events = {{SyncEventKind::RemoveFile, "P/f.pdf", ""}},
         .entries_after = {"P/f.pdf"},
         .stopped = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir tmp;
        const std::filesystem::path root = tmp.path();
        // Drops the trailing "/" marker before joining, because a path that ends in a separator
        // has an empty filename() and its parent_path() would be the folder itself.
        auto at = [&](std::string rel) {
            if (rel.ends_with('/')) {
                rel.pop_back();
            }
            return root / rel;
        };
        // Expected keys go through the same path_key as the code under test, so the rows stay
        // independent of the key's format and of the temporary folder's location.
        auto key = [&](const std::string& rel) { return path_key(at(rel)); };
        for (const auto& rel : c.on_disk) {
            if (rel.ends_with('/')) {
                std::filesystem::create_directories(at(rel));
            } else {
                // Parents are created on the way, so listing only "P/B/S/y.pdf" also makes P, P/B
                // and P/B/S.
                std::filesystem::create_directories(at(rel).parent_path());
                // The stream is a temporary and closes at the end of the statement, so the file is
                // complete before the pass looks at it.
                std::ofstream(at(rel)) << "x";
            }
        }
        // Nothing is put into the stale or failures maps here, so whatever the checks find there
        // was added by the pass.
        auto cache = ProfileCache::create(std::make_shared<std::atomic<bool>>(false));
        auto queue = EmbeddingQueue::create(cache->use_local);
        queue->stopped->store(c.stopped);
        for (const Seed& seed : c.entries) {
            DirEntry entry;
            entry.path = at(seed.path);
            entry.name = file_name_key(entry.path);
            entry.type = seed.path.ends_with('/') ? EntryType::Directory : EntryType::File;
            entry.embedding = old;
            if (seed.children) {
                // Engages the optional before filling it, so that a seed with Names{} gets an
                // empty list and not a missing one.
                entry.children.emplace();
                for (const auto& child : *seed.children) {
                    entry.children->emplace_back(
                        at(child), child.ends_with('/') ? EntryType::Directory : EntryType::File);
                }
            }
            cache->entries[key(seed.path)] = entry;
        }
        for (const auto& rel : c.profiles) {
            cache->profiles[key(rel)] = DirProfile{key(rel), {old}};
        }
        std::vector<DirEntry> chunk;
        for (const Event& e : c.events) {
            DirEntry entry;
            entry.path = at(e.path);
            entry.name = file_name_key(entry.path);
            // The type follows from the event and not from the disk, which lets a row announce a
            // created folder where a plain file now stands.
            entry.type = entry_type_of(e.kind);
            // The previous path has to stay empty for events other than renames; at("") would
            // yield the test's folder itself, which is not an empty path.
            entry.event_kind = {e.kind, e.previous.empty() ? std::filesystem::path() : at(e.previous)};
            chunk.push_back(entry);
        }
        // The separator is part of the chunk, so it counts in the logged size: a row with two
        // events logs a chunk of 3 entries.
        chunk.push_back(separator_entry());

        bool lock_held = false;
        std::vector<std::string> stored;
        // Must exist before the pass runs, and at debug level, because the per-entry lines checked
        // at the end are logged at DEBUG.
        common::log::Capture capture("debug");
        // Blocks until the coroutine has finished, so the locals captured by reference stay valid
        // throughout and the maps can be read below without taking their locks.
        common::block_on(
            process_update_chunk(chunk, cache, queue, sources(lock_held, cache),
                                 [&](const DirEntry& e) { stored.push_back(path_key(e.path)); }));

        std::vector<std::string> keys, expected;
        for (const auto& [k, _] : cache->entries) {
            keys.push_back(k);
        }
        for (const auto& rel : c.entries_after) {
            expected.push_back(key(rel));
        }
        // Order is ignored for the three maps. The lists must match exactly, so a leftover entry
        // fails as surely as a missing one.
        EXPECT_THAT(keys, UnorderedElementsAreArray(expected)) << "entries";
        keys.clear();
        expected.clear();
        for (const auto& [k, _] : cache->profiles) {
            keys.push_back(k);
        }
        for (const auto& rel : c.profiles_after) {
            expected.push_back(key(rel));
        }
        EXPECT_THAT(keys, UnorderedElementsAreArray(expected)) << "profiles";
        keys.clear();
        expected.clear();
        for (const auto& [k, _] : cache->stale) {
            keys.push_back(k);
        }
        for (const auto& rel : c.stale_after) {
            expected.push_back(key(rel));
        }
        // A removed or unknown folder must not show up here: with P/f.pdf created and no entry for
        // P/, the profile of P/ stays and nothing becomes stale.
        EXPECT_THAT(keys, UnorderedElementsAreArray(expected)) << "stale";
        if (c.children_after) {
            const DirEntry& dir = cache->entries.at(key(c.children_after->first));
            ASSERT_TRUE(dir.children.has_value());
            std::vector<std::string> items;
            for (const auto& [path, type] : *dir.children) {
                items.push_back(path_key(path));
            }
            expected.clear();
            for (const auto& rel : c.children_after->second) {
                expected.push_back(key(rel));
            }
            // Order counts here. With P/x.pdf already listed, a new P/f.pdf must come after it,
            // and the create and change events together must add it only once.
            EXPECT_THAT(items, ElementsAreArray(expected)) << "children";
        }
        if (c.embedding_after) {
            const DirEntry& entry = cache->entries.at(key(c.embedding_after->first));
            EXPECT_EQ(entry.embedding, c.embedding_after->second);
            EXPECT_EQ(path_key(entry.path), key(c.embedding_after->first));
            EXPECT_EQ(entry.name, file_name_key(entry.path));
        }
        if (c.failed_after) {
            // The entry must exist without a vector, and the cause must sit in failures under the
            // same key, which is what allows a later try.
            EXPECT_EQ(cache->entries.at(key(*c.failed_after)).embedding, std::nullopt);
            ASSERT_TRUE(cache->failures.contains(key(*c.failed_after)));
            // The reason joins the error's kind with the message from the fake source, "endpoint
            // down".
            EXPECT_EQ(cache->failures.at(key(*c.failed_after)).reason, "Embedding error endpoint down");
        }
        std::vector<std::string> queued;
        for (const auto& entry : queue->entries) {
            // Refreshing a folder may add separators to the queue; they are left out so that a row
            // names only real paths.
            if (!entry.is_separator()) {
                queued.push_back(path_key(entry.path));
            }
        }
        expected.clear();
        for (const auto& rel : c.queued) {
            expected.push_back(key(rel));
        }
        // Order is checked because a refreshed folder is queued after its contents: P/B/a.pdf
        // comes before P/B/.
        EXPECT_THAT(queued, ElementsAreArray(expected)) << "queued";
        std::vector<std::string> errors;
        for (const auto& r : capture.records()) {
            // Failed embeddings log errors of their own, which the rows with "broken" names
            // provoke on purpose. They are skipped here because those rows check the outcome
            // through the cache.
            if (r.level == common::log::Level::error && r.target == "profile_sync::queue" &&
                !r.message.starts_with("compute embedding for")) {
                errors.push_back(r.message);
            }
        }
        expected.clear();
        // Taken by value because the placeholder is replaced in place and the table is const.
        for (std::string line : c.errors) {
            if (auto p = line.find('@'); p != std::string::npos) {
                line.replace(p, 1, root.string());
            }
            expected.push_back(line);
        }
        EXPECT_THAT(errors, ElementsAreArray(expected)) << "errors";
        EXPECT_FALSE(lock_held) << "a map's lock was held while embedding";

        // One INFO line for the chunk, one DEBUG line per entry, the separator's with an empty key.
        const std::size_t size = c.stopped ? 0 : chunk.size();
        EXPECT_TRUE(
            capture.contains(common::log::Level::info, "profile_sync::queue",
                             "Processing update chunk of " + std::to_string(chunk.size()) + " entries"));
        std::vector<std::string> updates;
        for (const auto& r : capture.records()) {
            if (r.level == common::log::Level::debug && r.target == "profile_sync::queue" &&
                r.message.starts_with("Processing update for ")) {
                updates.push_back(r.message.substr(std::string("Processing update for ").size()));
            }
        }
        ASSERT_EQ(updates.size(), size);
        // Checking both ends shows that the pass starts with the first event and finishes with the
        // separator, whose path is empty.
        if (size > 0) {
            EXPECT_EQ(updates.front(), path_key(chunk.front().path));
            EXPECT_EQ(updates.back(), "");
        }
    }
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

// While the endpoint is down nothing succeeds: an entry's failures then count once, and only failures
// while others succeed bring it to being given up. Its folder waits for it until then.
TEST(StoreEmbedded, FailuresCountAsTheEntrysOwnOnlyWhileOthersSucceed) {
    auto cache = ProfileCache::create(std::make_shared<std::atomic<bool>>(false));
    // Makes the result of an embedding attempt. A failed one carries a reason and no vector, and
    // isn't marked as a refusal, so it counts as a failure that may pass.
    auto embedded = [](const char* path, bool ok) {
        DirEntry entry;
        entry.path = path;
        entry.name = file_name_key(entry.path);
        if (ok) {
            entry.embedding = Vector{1.0F, 0.0F};
        }
        return EmbeddedEntry{entry, ok ? "" : "Embedding error endpoint down"};
    };
    // Expects true from store_embedded for failures as well: the result reports that the entry was
    // stored, not that it has a vector.
    auto store = [&](const char* path, bool ok) {
        EXPECT_TRUE(common::block_on(store_embedded(*cache, embedded(path, ok), {})));
    };
    DirEntry folder;
    folder.path = "/d";
    folder.type = EntryType::Directory;
    folder.children = std::vector<Child>{{"/d/a.pdf", EntryType::File}, {"/d/b.pdf", EntryType::File}};
    store("/d/a.pdf", true);
    // b.pdf is listed but has neither an entry nor a recorded failure yet. That alone doesn't make
    // the folder wait; it takes a recorded failure that isn't given up.
    EXPECT_EQ(waiting_child(folder, cache->entries, cache->failures), std::nullopt);
    // Five failures with no success in between stand for one outage. The first counts as an
    // attempt, since a.pdf succeeded before it; the other four raise only in_a_row, leaving
    // attempts at 1 and in_a_row at 5.
    for (int outage = 0; outage < 5; ++outage) {
        store("/d/b.pdf", false);
    }
    EXPECT_EQ(cache->failures.at("/d/b.pdf").attempts, 1U);
    EXPECT_EQ(cache->failures.at("/d/b.pdf").in_a_row, 5U);
    auto waiting = waiting_child(folder, cache->entries, cache->failures);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->reason, "Embedding error endpoint down");
    // Starts at 2 because the outage has already used up one attempt. The success of another entry
    // before each failure shows that the endpoint works, so the failure is b.pdf's own and
    // attempts rises by one per round until the limit.
    for (unsigned own = 2; own <= kEmbeddingAttempts; ++own) {
        store("/other.pdf", true);
        store("/d/b.pdf", false);
        EXPECT_EQ(cache->failures.at("/d/b.pdf").attempts, own);
    }
    // Given up: the folder's profile is made from the children that have a vector.
    EXPECT_TRUE(cache->failures.at("/d/b.pdf").given_up());
    EXPECT_EQ(waiting_child(folder, cache->entries, cache->failures), std::nullopt);
    // Giving up isn't final: a later success stores the vector and removes the failure record,
    // counters included.
    store("/d/b.pdf", true);
    EXPECT_FALSE(cache->failures.contains("/d/b.pdf"));
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

// A refusal of the document itself (a 400, an answer that is no vector) is no outage: each one counts,
// even while nothing else succeeds, and after three the document is not tried again while it stays the
// same; a changed file gets new tries.
TEST(StoreEmbedded, RefusalsCountEveryTimeAndAreNoOutage) {
    auto cache = ProfileCache::create(std::make_shared<std::atomic<bool>>(false));
    struct stat st {};
    // Size and modification time stand for the file's version. No file exists on disk; stamp puts
    // these values on the entry so that they can later be compared with a new stat.
    st.st_size = 7;
    st.st_mtim.tv_sec = 1'700'000'000;
    auto refused = [&](const struct stat& file) {
        DirEntry entry;
        entry.path = "/d/bad.pdf";
        entry.name = "bad.pdf";
        stamp(entry, file);
        // The third value marks the failure as a refusal of the document, unlike the two-value
        // form used for failures that may pass.
        EmbeddedEntry embedded{entry, "Embedding error invalid input", true};
        EXPECT_TRUE(common::block_on(store_embedded(*cache, embedded, {})));
    };
    for (unsigned tries = 1; tries <= kEmbeddingAttempts; ++tries) {
        // Checked before each try: with fewer refusals than the limit, the unchanged file may
        // still be sent again.
        EXPECT_FALSE(refused_unchanged(cache->failures, "/d/bad.pdf", st));
        refused(st);
        EXPECT_EQ(cache->failures.at("/d/bad.pdf").attempts, tries);
        // Nothing has succeeded in this cache so far, yet no outage is reported, because an
        // endpoint that refuses a document is still answering.
        EXPECT_EQ(endpoint_outage(*cache), std::nullopt);
    }
    EXPECT_TRUE(cache->failures.at("/d/bad.pdf").refused_for_good());
    EXPECT_TRUE(refused_unchanged(cache->failures, "/d/bad.pdf", st));
    // The refused document keeps its entry, only without a vector, so it remains known.
    EXPECT_EQ(cache->entries.at("/d/bad.pdf").embedding, std::nullopt);

    struct stat changed = st;
    // Only the size differs, 8 against 7, with the same modification time; that is enough for the
    // file to count as changed.
    changed.st_size = 8;
    EXPECT_FALSE(refused_unchanged(cache->failures, "/d/bad.pdf", changed));
    refused(changed);
    // The count restarts with the new version: after reaching the limit on the old file, the first
    // refusal of the changed one gives 1 and not one more.
    EXPECT_EQ(cache->failures.at("/d/bad.pdf").attempts, 1U);

    // A failure that may pass is an outage while nothing succeeds after it.
    DirEntry other;
    other.path = "/d/other.pdf";
    EXPECT_TRUE(common::block_on(store_embedded(*cache, EmbeddedEntry{other, "Embedding error down"}, {})));
    // The earlier refusals neither hide the outage nor supply its reason; the reason reported
    // comes from the failure that may pass.
    ASSERT_TRUE(endpoint_outage(*cache).has_value());
    EXPECT_EQ(endpoint_outage(*cache)->reason, "Embedding error down");
}

}  // namespace
}  // namespace profile_sync
