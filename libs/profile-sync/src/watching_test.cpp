// The service following real folders: the watcher's changes, the scan at start, the work saved when the
// program ends in the middle of it, and the model the stored embeddings come from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/async/sync.hpp"
#include "common/log.hpp"
#include "manual_ticker.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/codec.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/service.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using namespace std::chrono_literals;

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// text can be read back as soon as this returns.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

using Ticker = ManualTicker;

// A service on a manual clock whose document text is the file's content and whose embeddings come from a
// loopback fake, or from a second one while the use-local flag is set; the two name different models.
struct Watching {
    // Declared first because the two paths after it are built from it, and destroyed last, after
    // the service that works in those folders.
    test_support::TempDir tmp;
    std::filesystem::path state = tmp.path() / "state";
    std::filesystem::path home = tmp.path() / "home";
    common::ManualClock clock;
    test_support::OpenAiFake remote;
    test_support::OpenAiFake local;
    model_hub::EmbeddingCache cache;
    // Shared with the service, so a test can switch models while the service runs.
    server::UseLocalEmbedding use_local = std::make_shared<std::atomic<bool>>(false);
    // Runs ahead of every embedding when set. A test uses it to hold one text back or to note
    // which texts are embedded.
    std::function<Task<void>(const std::string&)> before_embedding;
    std::mutex mutex;
    std::vector<DirEntry> queued;
    // Declared last so that this reference to the service is dropped first: the callbacks in its
    // options point into the members above.
    std::shared_ptr<Service> service;

    Watching() {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(home);
        // The two endpoints answer with different vectors, so a stored vector tells which one made
        // it: {1, 0, 0} is the remote one, {0, 1, 0} the local one.
        remote.embed_texts_containing("", {1.0F, 0.0F, 0.0F});
        local.embed_texts_containing("", {0.0F, 1.0F, 0.0F});
    }

    ServiceOptions options() {
        ServiceOptions options;
        options.clock = &clock;
        options.state_dir = [dir = state] { return tl::expected<std::filesystem::path, Error>(dir); };
        // The path is taken by value because a coroutine can outlive the caller's argument. A file
        // that cannot be opened gives an empty text, not an error.
        options.sources.text = [](std::filesystem::path path) -> Task<tl::expected<std::string, Error>> {
            std::ifstream in(path);
            co_return std::string(std::istreambuf_iterator<char>(in), {});
        };
        options.sources.embed = [this](std::string text, bool flag) -> Task<tl::expected<Vector, Error>> {
            // Comes before the call that is given the embedding cache, so the hook sees a text
            // even if its vector is already cached.
            if (before_embedding) {
                co_await before_embedding(text);
            }
            model_hub::EmbeddingEndpoint endpoint{flag ? local.url() : remote.url(), "k", "m"};
            model_hub::CallOptions call;
            auto v = co_await model_hub::compute_text_embedding(cache, std::move(endpoint), std::move(text),
                                                                flag, std::move(call), "profile_sync::queue");
            if (!v) {
                co_return tl::unexpected(Error{Error::Kind::Embedding, v.error().text});
            }
            co_return std::move(*v);
        };
        // The endpoint's address serves as the model's name. Switching the flag therefore changes
        // the name, which the service can compare with the one its stored vectors came from.
        options.sources.model = [this](bool flag) { return flag ? local.url() : remote.url(); };
        options.on_queued = [this](const DirEntry& entry) {
            std::lock_guard lock(mutex);
            queued.push_back(entry);
        };
        return options;
    }

    // A new service over the state directory, loaded and started.
    void start() {
        // A fresh service each time, so a second start() behaves like a restart of the program:
        // what it knows of the folders comes from the state directory. Loading must come before
        // start(), so that the service starts with the saved entries and queue.
        service = std::make_shared<Service>(use_local, options());
        common::block_on(service->load_sync_state());
        service->start();
    }
    void stop() {
        // Keeps the manual clock moving while the service shuts down; work that waits for a tick
        // could otherwise hold the stop back.
        Ticker ticker(clock);
        common::block_on(service->stop());
    }

    EntryMap entries() {
        // Copies the map under its read lock, so the caller can examine it while the service goes
        // on changing its own. The local pointer keeps the cache alive across the wait for the
        // lock.
        const auto cache = service->instance().cache();
        return common::block_on([&]() -> Task<EntryMap> {
            auto guard = co_await cache->entries_lock.read();
            co_return cache->entries;
        });
    }
    // Waits (the clock moving on) until the entry map satisfies `done`.
    bool wait_for(const std::function<bool(const EntryMap&)>& done, std::chrono::seconds limit = 20s) {
        Ticker ticker(clock);
        // The limit is real time, while the service lives on the manual clock that the ticker
        // moves. False means the limit passed, which some tests use to show that something does
        // not happen.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done(entries())) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The folder W in the home folder, with these files and their texts.
    std::filesystem::path folder(std::initializer_list<std::pair<const char*, const char*>> files) {
        const auto dir = home / "W";
        std::filesystem::create_directories(dir);
        for (const auto& [name, text] : files) {
            write(dir / name, text);
        }
        return dir;
    }
    bool has(const std::filesystem::path& path) {
        // The key is worked out once and copied into the check, which may be run many times within
        // the 20 s.
        return wait_for([key = path_key(path)](const EntryMap& m) { return m.contains(key); });
    }
};

bool any_key_below(const EntryMap& entries, const std::filesystem::path& dir) {
    // The slash keeps siblings apart: for a folder /home/W the prefix /home/W/ does not match
    // /home/W2/new.pdf. The folder's own key has no slash at its end and is compared separately.
    const std::string prefix = path_key(dir) + "/";
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
        return e.first == path_key(dir) || e.first.starts_with(prefix);
    });
}

TEST(Watching, RenamesAndFoldersMovedInAreLearnedAndLinksAreLeftAlone) {
    Watching w;
    const auto dir = w.folder({{"a.docx", "letter"}});
    std::filesystem::create_directories(w.home / "sibling");
    write(w.home / "sibling" / "other.pdf", "other");
    common::log::Capture capture("profile_sync::monitor=debug,profile_sync::sync=info");
    w.start();
    ASSERT_TRUE(common::block_on(w.service->watch_folder(dir.string())).has_value());
    // The file has to be stored before it is renamed, or the later check that its old key
    // disappears would prove nothing.
    ASSERT_TRUE(w.has(dir / "a.docx"));

    std::filesystem::create_directory_symlink(w.home / "sibling", dir / "sibling");
    // A link to the folder that holds it. Following it would lead back into the same folder again
    // and again.
    std::filesystem::create_directory_symlink(".", dir / "self");
    // The .part name is not supported, so report.pdf has to be learned from the rename, as when a
    // browser finishes a download.
    write(dir / "report.pdf.part", "download");
    std::filesystem::rename(dir / "report.pdf.part", dir / "report.pdf");
    std::filesystem::rename(dir / "a.docx", dir / "b.docx");
    std::filesystem::create_directories(w.home / "2024.01");
    write(w.home / "2024.01" / "march.pdf", "march");
    // The folder comes in complete, with no separate event for march.pdf, so the service has to
    // look inside to find it.
    std::filesystem::rename(w.home / "2024.01", dir / "2024.01");

    ASSERT_TRUE(w.has(dir / "report.pdf"));
    ASSERT_TRUE(w.has(dir / "b.docx"));
    ASSERT_TRUE(w.has(dir / "2024.01" / "march.pdf"));
    ASSERT_TRUE(w.wait_for([&](const EntryMap& m) { return !m.contains(path_key(dir / "a.docx")); }));
    const auto entries = w.entries();
    EXPECT_FALSE(any_key_below(entries, dir / "self"));
    EXPECT_FALSE(any_key_below(entries, dir / "sibling"));
    EXPECT_FALSE(entries.contains(path_key(dir / "report.pdf.part")));
    {
        // The map shows only what was stored in the end. This also catches a link that was queued
        // and dropped later.
        std::lock_guard lock(w.mutex);
        for (const auto& entry : w.queued) {
            EXPECT_NE(entry.path, dir / "self");
            EXPECT_NE(entry.path, dir / "sibling");
        }
    }
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::monitor",
                                 "Skipping symbolic link: " + (dir / "self").string()));
    EXPECT_TRUE(capture.contains(common::log::Level::info, "profile_sync::monitor",
                                 "Starting monitor processing loop"));
    const auto records = capture.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.target == "profile_sync::monitor" && r.message.starts_with("Processing raw event: ");
    }));
    w.stop();
}

TEST(Watching, ARootMovedAwayIsForgottenAndNothingIsStoredUnderItsOldPath) {
    Watching w;
    const auto dir = w.folder({{"first.pdf", "first"}});
    common::log::Capture capture("warn");
    w.start();
    ASSERT_TRUE(common::block_on(w.service->watch_folder(dir.string())).has_value());
    // Makes sure there is an entry to drop before the folder moves.
    ASSERT_TRUE(w.has(dir / "first.pdf"));
    std::filesystem::rename(dir, w.home / "W2");
    ASSERT_TRUE(w.wait_for([&](const EntryMap& m) { return !any_key_below(m, dir); }));
    write(w.home / "W2" / "new.pdf", "new");
    // Real time for the watcher to deliver an event for the new file, if it wrongly still followed
    // the folder.
    std::this_thread::sleep_for(500ms);
    // Expected to run to its 2 s limit. The clock moves on during the wait, so a change wrongly
    // queued under the old path would have its chance to be stored.
    EXPECT_FALSE(w.wait_for([&](const EntryMap& m) { return any_key_below(m, dir); }, 2s));
    EXPECT_TRUE(common::block_on(w.service->sync_folders()).empty());
    EXPECT_TRUE(capture.contains(
        common::log::Level::warn, "profile_sync::monitor",
        "Watched folder " + dir.string() + " was moved away: no longer watched, its entries dropped"));
    w.stop();
}

// The save comes while a scan's chunk is half embedded and a watched change waits for its tick; the next
// start finds both, and a file added while the program was not running.
TEST(Watching, WorkUnfinishedAtTheSaveIsDoneAfterTheNextStart) {
    Watching w;
    const auto dir = w.folder({{"one.pdf", "one"}, {"two.pdf", "two"}, {"three.pdf", "three"}});
    auto release = std::make_shared<common::Notify>();
    auto held = std::make_shared<std::atomic<bool>>(false);
    w.before_embedding = [release, held](const std::string& text) -> Task<void> {
        // The exchange lets just the first embedding of this text be held; when the same file is
        // embedded again after the restart, it passes.
        if (text.starts_with("two") && !held->exchange(true)) {
            co_await release->notified();
        }
    };
    w.start();
    ASSERT_TRUE(common::block_on(w.service->watch_folder(dir.string())).has_value());
    {
        // The clock moves only inside this block, for at most 2000 rounds of 5 ms, or about 10 s.
        // Once the text is held the ticker goes, and no further tick can take up the change made
        // below.
        Ticker ticker(w.clock);
        for (int i = 0; i < 2000 && !held->load(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(held->load());
    // The clock stands: the change waits among the monitor's events.
    write(dir / "four.pdf", "four");
    // Real time for the watcher to notice the file and hand it over, since the manual clock has no
    // part in that.
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(common::block_on(w.service->save_sync_state()).has_value());

    std::string bytes;
    {
        std::ifstream in(w.state / "queue.bin", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto saved = decode_queue(as_bytes(bytes));
    ASSERT_TRUE(saved.has_value());
    std::vector<std::string> names;
    for (const auto& entry : saved->value) {
        // Separators are shown as a bar, so the layers of the queue can be read from the list.
        names.push_back(entry.is_separator() ? "|" : entry.name);
    }
    // The chunk in progress from the entry being embedded on, the folder's layer, then the new file.
    ASSERT_GE(names.size(), 6U);
    EXPECT_EQ(names.back(), "|");
    EXPECT_EQ(names[names.size() - 2], "four.pdf");
    // The held entry is still being worked on and must be saved once, neither lost nor written a
    // second time.
    EXPECT_EQ(std::count(names.begin(), names.end(), "two.pdf"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "W"), 1);
    EXPECT_EQ(saved->value[names.size() - 2].event_kind.kind, SyncEventKind::CrateFile);

    w.before_embedding = {};
    // Lets the held embedding finish before the stop, which might otherwise wait for it.
    release->notify_one();
    w.stop();
    // A file comes while nothing runs.
    write(dir / "five.pdf", "five");
    w.start();
    // Each name reaches the map by its own way: two.pdf and four.pdf come from the saved queue,
    // while five.pdf is in no saved file and has to be found by the scan at start.
    for (const char* name : {"one.pdf", "two.pdf", "three.pdf", "four.pdf", "five.pdf"}) {
        EXPECT_TRUE(w.has(dir / name)) << name;
    }
    EXPECT_TRUE(w.has(dir));
    w.stop();
}

// While the program is closed, one stored file is deleted and one written to: at the next start the first
// leaves the map and the second is embedded again, and the file nobody touched is not.
TEST(Watching, FilesRemovedOrWrittenWhileNotWatchedAreFollowedAtTheNextStart) {
    Watching w;
    const auto dir = w.folder({{"a.pdf", "alpha"}, {"b.pdf", "beta"}, {"c.pdf", "gamma"}});
    const std::string a = path_key(dir / "a.pdf");
    const std::string b = path_key(dir / "b.pdf");
    const std::string c = path_key(dir / "c.pdf");
    w.start();
    ASSERT_TRUE(common::block_on(w.service->watch_folder(dir.string())).has_value());
    ASSERT_TRUE(w.wait_for([&](const EntryMap& m) {
        const std::array keys{a, b, c};
        return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
            auto it = m.find(key);
            // An entry can be in the map without its vector. Saving at that point would give a
            // reason to embed the file again and spoil the count at the end.
            return it != m.end() && it->second.embedding;
        });
    }));
    ASSERT_TRUE(common::block_on(w.service->save_sync_state()).has_value());
    w.stop();

    std::filesystem::remove(dir / "a.pdf");
    write(dir / "b.pdf", "beta, written while closed");
    // Sets the time an hour ahead, so it differs from the stored one even if the file system keeps
    // coarse times or the test runs fast.
    std::filesystem::last_write_time(dir / "b.pdf", std::filesystem::file_time_type::clock::now() + 1h);
    auto embedded = std::make_shared<std::vector<std::string>>();
    auto embedded_mutex = std::make_shared<std::mutex>();
    w.before_embedding = [embedded, embedded_mutex](const std::string& text) -> Task<void> {
        // The hook can run away from the test thread, so the list has its own lock. It is not held
        // across a suspension, as this coroutine has none.
        std::lock_guard lock(*embedded_mutex);
        embedded->push_back(text);
        co_return;
    };
    w.start();
    EXPECT_TRUE(w.wait_for([&](const EntryMap& m) {
        std::lock_guard lock(*embedded_mutex);
        // The stored entry for b already had a vector before the restart, so a vector alone proves
        // nothing; the new text must also have been embedded, and exactly once.
        return !m.contains(a) && m.contains(b) && m.at(b).embedding &&
               std::count(embedded->begin(), embedded->end(), "beta, written while closed") == 1;
    }));
    EXPECT_TRUE(w.wait_for([&](const EntryMap& m) { return m.contains(c) && m.at(c).embedding; }));
    w.stop();
    // Counted only after the stop, so a late embedding of the untouched file would be seen as
    // well.
    std::lock_guard lock(*embedded_mutex);
    EXPECT_EQ(std::count(embedded->begin(), embedded->end(), "gamma"), 0);
}

// Saves while a large folder is embedded as fast as the endpoint answers: every file is in the saved map or
// in the saved queue, whichever moment the save copies them at.
TEST(Watching, EverySaveHoldsEachFileInTheMapOrTheQueue) {
    Watching w;
    const auto dir = w.folder({});
    for (int i = 0; i < 400; ++i) {
        write(dir / ("f" + std::to_string(i) + ".pdf"), "file " + std::to_string(i));
    }
    w.start();
    ASSERT_TRUE(common::block_on(w.service->watch_folder(dir.string())).has_value());
    auto read = [&](const char* name) {
        std::ifstream in(w.state / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Keeps the clock moving through all the saves, so files go from the queue to the map while
    // the state is being copied.
    ManualTicker ticker(w.clock);
    std::size_t stored = 0;
    // Ends once the saved map holds as many paths as there are files, or after 20 saves, so a slow
    // machine does not keep it running.
    for (int save = 0; save < 20 && stored < 400; ++save) {
        ASSERT_TRUE(common::block_on(w.service->save_sync_state()).has_value());
        const std::string cache_bytes = read("embedding.bin");
        const std::string queue_bytes = read("queue.bin");
        auto maps = decode_cache(as_bytes(cache_bytes));
        auto queue = decode_queue(as_bytes(queue_bytes));
        ASSERT_TRUE(maps.has_value() && queue.has_value());
        std::set<std::filesystem::path> seen;
        for (const auto& [key, entry] : maps->value.first) {
            seen.insert(entry.path);
        }
        // Taken before the queue's paths are added, so it counts what is in the map alone. A path
        // found in both is harmless: the set keeps it once, and the check below asks only that
        // none is missing.
        stored = seen.size();
        for (const auto& entry : queue->value) {
            seen.insert(entry.path);
        }
        for (int i = 0; i < 400; ++i) {
            EXPECT_TRUE(seen.contains(dir / ("f" + std::to_string(i) + ".pdf")))
                << "save " << save << ", file " << i;
        }
    }
    w.stop();
}

TEST(Watching, AnotherModelReplacesTheStoredVectorsAtOnceAndAtTheNextStart) {
    Watching w;
    const auto dir = w.folder({{"a.pdf", "alpha"}});
    const std::string key = path_key(dir / "a.pdf");
    auto vector_is = [&](Vector expected) {
        return w.wait_for([&](const EntryMap& m) {
            auto it = m.find(key);
            // An entry without a vector compares unequal, so this also waits out the time between
            // dropping the old vector and storing the new one.
            return it != m.end() && it->second.embedding == expected;
        });
    };
    common::log::Capture capture("info");
    w.start();
    ASSERT_TRUE(common::block_on(w.service->watch_folder(dir.string())).has_value());
    ASSERT_TRUE(vector_is({1.0F, 0.0F, 0.0F}));
    // No restart here: the running service has to notice the switch by itself.
    w.use_local->store(true);  // what the server state's set_use_local_embedding does
    EXPECT_TRUE(vector_is({0.0F, 1.0F, 0.0F}));
    EXPECT_TRUE(capture.contains(common::log::Level::info, "profile_sync::sync",
                                 "Embedding model changed from " + w.remote.url() + " to " + w.local.url() +
                                     ": stored embeddings dropped, watched folders rescanned"));
    ASSERT_TRUE(common::block_on(w.service->save_sync_state()).has_value());
    w.stop();

    // Switched while no service runs. The saved vectors came from the local model, so the next
    // start has to find the difference from the saved state alone.
    w.use_local->store(false);
    w.start();
    EXPECT_TRUE(vector_is({1.0F, 0.0F, 0.0F}));
    w.stop();
}

}  // namespace
}  // namespace profile_sync
