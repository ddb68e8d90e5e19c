/*
 * Drives the profile service from folder scan to classification answer, with a hand-moved clock, a
 * faked embedding endpoint and a temporary state folder. Some tests call the service directly and
 * seed its entry and profile maps by hand; others go through the HTTP router or pull items from
 * its streams. A call that waits on the clock needs someone to move it: the test either spawns the
 * call and advances the clock itself, or keeps a Ticker alive while it blocks. Scans fill the
 * queue, but a folder's profile appears only if the service's tasks were started, and several
 * tests leave them off on purpose to see the waiting, the retries and the time limit.
 */
#include "profile_sync/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "manual_ticker.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/queue.hpp"
#include "server/router.hpp"
#include "server/state.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/scripted_http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using namespace std::chrono_literals;
using testing::StartsWith;

// A service on a manual clock, its embeddings from the fake on a cache of its own.
struct Fixture {
    test_support::TempDir tmp;
    common::ManualClock clock;
    test_support::OpenAiFake fake;
    model_hub::EmbeddingCache cache;
    std::shared_ptr<Service> service;

    // While set, the embedding endpoint refuses connections.
    std::atomic<bool> down{false};
    const int refused = test_support::refused_port();

    // The service is made in the constructor body, after all members are initialised, because its
    // embed callback reads cache, fake, down and refused through this. For the same reason the
    // fixture has to outlive each service made from it.
    Fixture() { service = make_service(); }

    // A service on this fixture's state folder, clock and endpoint: a restart when made again.
    std::shared_ptr<Service> make_service() {
        ServiceOptions options;
        options.clock = &clock;
        options.state_dir = [dir = tmp.path()] { return tl::expected<std::filesystem::path, Error>(dir); };
        options.sources.text = [](std::filesystem::path path) {
            return document_text(std::move(path), DocumentSource{});
        };
        // The address is chosen on each call, so a test can start or end an outage under a running
        // service by flipping down. A failed call is turned into Error::Kind::Embedding, which the
        // tests later recognise by the text "Embedding error ".
        options.sources.embed = [this](std::string text,
                                       bool use_local) -> Task<tl::expected<Vector, Error>> {
            model_hub::EmbeddingEndpoint endpoint{
                down ? "http://127.0.0.1:" + std::to_string(refused) : fake.url(), "k", "m"};
            model_hub::CallOptions call;
            auto v =
                co_await model_hub::compute_text_embedding(cache, std::move(endpoint), std::move(text),
                                                           use_local, std::move(call), "profile_sync::queue");
            if (!v) {
                co_return tl::unexpected(Error{Error::Kind::Embedding, v.error().text});
            }
            co_return std::move(*v);
        };
        return std::make_shared<Service>(std::make_shared<std::atomic<bool>>(false), std::move(options));
    }
};

using Ticker = ManualTicker;

// Matches on the start of the message, so a prefix such as "refresh " plus a path counts the scans
// of that path, and also of paths that begin with it.
std::size_t count(const common::log::Capture& capture, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) {
        n += r.message.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

// Folders that already have an embedding and a profile are answered from the maps at once. Nobody
// advances the clock here, so a call that slept on it would keep block_on waiting.
TEST(TargetRefresh, EmptyAndSettledListsNeedNoSleep) {
    Fixture f;
    EXPECT_TRUE(common::block_on(f.service->get_dir_embeddings({})).empty());
    const auto cache = f.service->instance().cache();
    for (const char* name : {"a", "b"}) {
        std::filesystem::create_directory(f.tmp.path() / name);
        const std::string key = path_key(f.tmp.path() / name);
        cache->entries[key].embedding = Vector{1.0F};
        // Folder a gets the vector {2} and folder b gets {3}, so the answer shows which folder
        // each result came from.
        cache->profiles[key] = DirProfile{key, {{std::string(name) == "a" ? 2.0F : 3.0F}}};
    }
    // The request names b, missing and a in that order. Two results come back, {3} and then {2}:
    // the order of the request is kept, and a folder that does not exist is left out without
    // shifting or failing the rest.
    auto candidates = common::block_on(
        f.service->get_dir_embeddings({f.tmp.path() / "b", f.tmp.path() / "missing", f.tmp.path() / "a"}));
    ASSERT_EQ(candidates.size(), 2U);
    EXPECT_EQ(candidates[0].vectors, (std::vector<Vector>{{3.0F}}));
    EXPECT_EQ(candidates[1].vectors, (std::vector<Vector>{{2.0F}}));
    EXPECT_EQ(f.clock.now(), common::Clock::time_point{});
}

// A plain file stands in the place of a folder, so each scan of it fails. The failed scans run at
// 0 s, 1 s and 2 s, one per pass, without the 25 s pause that follows a scan that worked; after
// the third the folder is given up.
TEST(TargetRefresh, FailedScansCountOnConsecutivePasses) {
    Fixture f;
    std::ofstream(f.tmp.path() / "file") << "x";
    common::log::Capture capture("info");
    // Spawned rather than blocked on, because the call sleeps on the manual clock and this thread
    // has to advance it.
    auto handle = common::spawn(f.service->get_dir_embeddings({f.tmp.path() / "file"}));
    // Three attempts have two sleeps between them, hence two rounds. Waiting for the sleeper first
    // matters: an advance made before the call sleeps would be counted from the wrong moment.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(f.clock.wait_for_sleepers(1));
        f.clock.advance(1s);
    }
    EXPECT_TRUE(handle.get().empty());
    EXPECT_EQ(f.clock.now(), common::Clock::time_point{} + 2s);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(capture.contains(
            common::log::Level::error, "profile_sync::sync",
            "Failed to refresh directory (attempt " + std::to_string(attempt) + "): Not a directory"));
    }
    EXPECT_TRUE(capture.contains(
        common::log::Level::warn, "profile_sync::sync",
        "Max retries reached for directory: " + (f.tmp.path() / "file").string() + ", giving up"));
}

TEST(TargetRefresh, RescansAfterTwentyFiveSecondsAndStopsAfterSixHundred) {
    // A folder whose profile never comes (no tasks run): scanned again only when more than 25 s passed.
    Fixture f;
    std::filesystem::create_directory(f.tmp.path() / "d");
    common::log::Capture capture("info");
    auto handle = common::spawn(f.service->get_dir_embeddings({f.tmp.path() / "d"}));
    const std::string scan = "refresh " + (f.tmp.path() / "d").string();
    // Runs one pass and returns the number of scans logged so far. The second wait holds until the
    // call sleeps again, which means that the pass woken by the advance is over and its log line,
    // if there is one, can be counted.
    auto pass_after = [&](common::Clock::duration d) {
        EXPECT_TRUE(f.clock.wait_for_sleepers(1));
        f.clock.advance(d);
        EXPECT_TRUE(f.clock.wait_for_sleepers(1));
        return count(capture, scan);
    };
    // The odd millisecond puts the passes on either side of the limit. The scans fall at 0 s,
    // 25.001 s, 51.001 s and 600 s; the pass at 50.001 s is exactly 25 s after the second scan and
    // does not scan, so the comparison is strictly greater.
    EXPECT_EQ(pass_after(24001ms), 1U);  // pass at 24.001 s
    EXPECT_EQ(pass_after(1s), 2U);       // 25.001 s after the scan at 0
    EXPECT_EQ(pass_after(24s), 2U);      // 49.001 s
    EXPECT_EQ(pass_after(1s), 2U);       // exactly 25 s after the scan at 25.001 s
    EXPECT_EQ(pass_after(1s), 3U);
    EXPECT_EQ(pass_after(600s - 51001ms), 4U);  // a pass exactly 600 s after the start still runs
    EXPECT_EQ(count(capture, "Total timeout reached"), 0U);
    // This moves the clock to 601 s, past the limit, so the call ends with an empty result and
    // logs the timeout once.
    f.clock.advance(1s);
    EXPECT_TRUE(handle.get().empty());
    EXPECT_EQ(count(capture, "Total timeout reached, stopping refresh attempts"), 1U);

    // A second fixture starts again at zero to reach the limit from just below. The pass at
    // 599.001 s still sleeps its second, and the wake at 600.001 s is over the limit, so the call
    // returns; a further pass would sleep again and late.get() would not come back.
    Fixture g;
    std::filesystem::create_directory(g.tmp.path() / "d");
    auto late = common::spawn(g.service->get_dir_embeddings({g.tmp.path() / "d"}));
    EXPECT_TRUE(g.clock.wait_for_sleepers(1));
    g.clock.advance(599001ms);  // a pass at 599.001 s
    EXPECT_TRUE(g.clock.wait_for_sleepers(1));
    g.clock.advance(1s);  // 600.001 s: no further pass
    EXPECT_TRUE(late.get().empty());
}

// The parent folder of the destination must exist and the destination must not: copy_file without
// options throws when the target is already there, so a setup that runs twice in one folder fails
// loudly.
void write_docx(const std::filesystem::path& to, const char* fixture) {
    std::filesystem::copy_file(std::filesystem::path(PROFILE_SYNC_FIXTURES) / fixture, to);
}

// Sends a request straight into the router, without a socket, and blocks until the response is
// there. It works for responses whose body is a complete JSON string; for another kind of body
// std::get throws. Routes that wait on the manual clock need a Ticker running around the call.
nlohmann::json call(common::http::Router& router, const std::string& method, const std::string& target,
                    const std::string& body, long* status = nullptr) {
    auto request = common::http::Request::from_target(method, target);
    request.headers.set("content-type", "application/json");
    request.body = body;
    auto response = common::block_on(router.call(std::move(request)));
    if (status) {
        *status = response.status;
    }
    return nlohmann::json::parse(std::get<std::string>(response.body));
}

TEST(Routes, CachedCategorizeSortsNewFilesByTopic) {
    Fixture f;
    // The two topics point along different axes. The dot product of the invoice and the recipe
    // vector is 0.1, while each with itself gives 1.01, so the right folder wins by a wide margin.
    // The onion variant still leans to the recipe axis: 1.0 with the recipe vector against 0.2
    // with the invoice one.
    f.fake.embed_texts_containing("Invoice", {1.0F, 0.1F, 0.0F, 0.0F});
    f.fake.embed_texts_containing("Recipe for onion", {0.1F, 1.0F, 0.0F, 0.0F});
    f.fake.embed_texts_containing("Recipe", {0.0F, 1.0F, 0.1F, 0.0F});
    const auto target = f.tmp.path() / "target";
    std::filesystem::create_directories(target / "invoices");
    std::filesystem::create_directories(target / "recipes");
    write_docx(target / "invoices" / "march.docx", "invoice-march.docx");
    write_docx(target / "invoices" / "april.docx", "invoice-april.docx");
    write_docx(target / "recipes" / "soup.docx", "recipe-soup.docx");
    write_docx(target / "recipes" / "bread.docx", "recipe-bread.docx");
    const auto inbox = f.tmp.path() / "inbox";
    std::filesystem::create_directory(inbox);
    write_docx(inbox / "a.docx", "invoice-new.docx");
    write_docx(inbox / "b.docx", "recipe-new.docx");

    // The factory hands out the fixture's service, so the routes work on the manual clock and the
    // fake endpoint.
    auto state = server::ServerState::create(conf::ServerMode::Local, false, [&](server::UseLocalEmbedding) {
        return tl::expected<std::shared_ptr<server::ProfileSyncService>, Error>(f.service);
    });
    ASSERT_TRUE(state.has_value());
    state->start_profile_sync();
    common::http::Router router =
        server::build_backend_router(server::RouterSettings{"/file", "/profile", 100}, {});
    router.with_state(*state);

    // The third file, gone.docx, does not exist. The expected answer has no key for it, and the
    // request as a whole still succeeds.
    const nlohmann::json request = {
        {"files", {(inbox / "a.docx").string(), (inbox / "b.docx").string(), (inbox / "gone.docx").string()}},
        {"target", target.string()}};
    long status = 0;
    nlohmann::json answer;
    {
        // The call blocks this thread while the folders are being prepared, so the ticker has to
        // move the clock meanwhile. Its scope ends with the call.
        Ticker ticker(f.clock);
        answer = call(router, "POST", "/file/cached/categorize", request.dump(), &status);
    }
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["message"], "Classify Success");
    EXPECT_EQ(answer["data"], (nlohmann::json{{(inbox / "a.docx").string(), (target / "invoices").string()},
                                              {(inbox / "b.docx").string(), (target / "recipes").string()}}));
    // Other spellings of the target and of a file name the same folders and keys.
    {
        Ticker ticker(f.clock);
        answer =
            call(router, "POST", "/file/cached/categorize",
                 nlohmann::json{{"files", {inbox.string() + "//b.docx"}}, {"target", target.string() + "/./"}}
                     .dump(),
                 &status);
    }
    EXPECT_EQ(answer["data"], (nlohmann::json{{(inbox / "b.docx").string(), (target / "recipes").string()}}))
        << answer.dump();

    // A file is given as the target. No ticker runs here, so the error has to come back without a
    // sleep on the clock.
    answer =
        call(router, "POST", "/file/cached/categorize",
             nlohmann::json{{"files", {(inbox / "a.docx").string()}}, {"target", (inbox / "a.docx").string()}}
                 .dump(),
             &status);
    EXPECT_EQ(status, 500);
    EXPECT_THAT(answer["message"].get<std::string>(), StartsWith("IO error "));

    {
        Ticker ticker(f.clock);
        common::block_on(state->stop_profile_sync());
    }
}

// The service's tasks are never started. An empty folder has nothing to wait for, the folder x is
// seeded as already prepared, and the embedding of the file to classify is computed within the
// stream call itself, not by the queue.
TEST(Streams, EmbedDirsOfAnEmptyFolderGivesOneItemAndClassifyOneItemPerFile) {
    Fixture f;
    std::filesystem::create_directory(f.tmp.path() / "empty");
    auto stream = common::block_on(f.service->embedding_dir_stream(f.tmp.path() / "empty"));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(common::block_on((*stream)()),
              (nlohmann::json{{"event", "classifyProcess"}, {"data", {{"src", 0}, {"total", 0}}}}));
    // An empty optional marks the end of a stream; the loops that collect items rely on it.
    EXPECT_EQ(common::block_on((*stream)()), std::nullopt);

    const auto target = f.tmp.path() / "target";
    std::filesystem::create_directories(target / "x");
    const std::string x = path_key(target / "x");
    const auto cache = f.service->instance().cache();
    cache->entries[x].embedding = Vector{1.0F, 0.0F};
    cache->profiles[x] = DirProfile{x, {{1.0F, 0.0F}}};
    const auto file = f.tmp.path() / "Invoices";  // a folder is embedded from its name
    std::filesystem::create_directory(file);
    f.fake.embed_texts_containing("Invoices", {1.0F, 0.5F});
    // Two paths are asked for and one exists. The result is one progress item, 1 of 1 folders
    // ready, and one classify item; the path that is gone produces no item at all.
    auto classify = common::block_on(f.service->find_best_dir_stream({file, f.tmp.path() / "gone"}, target));
    ASSERT_TRUE(classify.has_value());
    std::vector<nlohmann::json> items;
    while (auto item = common::block_on((*classify)())) {
        items.push_back(*item);
    }
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0], (nlohmann::json{{"event", "classifyProcess"}, {"data", {{"src", 1}, {"total", 1}}}}));
    EXPECT_EQ(items[1]["event"], "classify");
    EXPECT_EQ(items[1]["data"]["target"], x);

    auto missing = common::block_on(f.service->embedding_dir_stream(f.tmp.path() / "missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Not a directory");
}

TEST(Service, WatchQueuesAndListsTheFolderAndUnwatchComparesComponents) {
    Fixture f;
    std::filesystem::create_directory(f.tmp.path() / "w");
    auto watched = common::block_on(f.service->watch_folder((f.tmp.path() / "w").string()));
    EXPECT_EQ(common::block_on(f.service->sync_folders()),
              std::vector<std::filesystem::path>{f.tmp.path() / "w"});
    EXPECT_EQ(f.service->instance().queue()->entries.size(), 2U);
    // Setting up the file watcher may fail on some machines, and the test accepts that one kind of
    // error. The folder must be listed and queued either way, which is why the checks above do not
    // depend on the result.
    if (!watched) {
        EXPECT_EQ(watched.error().kind, Error::Kind::Watcher);
    }
    auto refused = common::block_on(f.service->watch_folder((f.tmp.path() / "none").string()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Error::Kind::NotDir);
    // As std::filesystem paths, "w/" and "w" are not equal, since the first ends in an empty
    // component. Comparing the raw paths would leave the folder in the list.
    common::block_on(f.service->unwatch_folder((f.tmp.path() / "w").string() + "/"));
    EXPECT_TRUE(common::block_on(f.service->sync_folders()).empty());
}

TEST(Service, EverySpellingOfAWatchedFolderIsOneFolder) {
    Fixture f;
    const auto t = f.tmp.path() / "T";
    std::filesystem::create_directory(t);
    std::ofstream(t / "a.pdf") << "x";
    // The three spellings differ as strings and as paths. If one were taken for a new folder, the
    // list would hold more than one entry and the queue would hold the file and the folder again.
    for (const std::string& spelling : {t.string(), t.string() + "/", t.string() + "/./"}) {
        (void)common::block_on(f.service->watch_folder(spelling));
    }
    EXPECT_EQ(common::block_on(f.service->sync_folders()), std::vector<std::filesystem::path>{t});
    std::vector<std::string> queued;
    for (const auto& e : f.service->instance().queue()->entries) {
        if (!e.is_separator()) {
            queued.push_back(e.path.string());
        }
    }
    // The file comes before the folder that contains it, and each appears once although the folder
    // was watched three times.
    EXPECT_EQ(queued, (std::vector<std::string>{(t / "a.pdf").string(), t.string()}));
    common::block_on(f.service->unwatch_folder(t.string() + "//."));
    EXPECT_TRUE(common::block_on(f.service->sync_folders()).empty());
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

// Looks for a deadlock: tasks that take the entry and profile locks in opposite orders would stop
// each other. Such a fault shows as a test that never ends at one of the get() calls, not as a
// failed check.
TEST(LockOrder, RefreshPassesProfileTaskAndWritersFinishTogether) {
    Fixture f;
    const auto target = f.tmp.path() / "t";
    std::filesystem::create_directories(target / "d");
    const std::string d = path_key(target / "d");
    const auto cache = f.service->instance().cache();
    // The maps are filled without the lock, which is fine only because start() has not been called
    // and nobody else uses them yet.
    cache->entries[d].embedding = Vector{1.0F};
    cache->entries[d].type = EntryType::Directory;
    cache->entries[d].path = target / "d";
    cache->profiles[d] = DirProfile{d, {{1.0F}}};
    std::ofstream(f.tmp.path() / "a.pdf") << "x";
    f.service->start();
    Ticker ticker(f.clock);
    // Readers of both maps (entries, then profiles), the profile task (entries read, profiles written) and
    // writers of the entry map, each many rounds at once.
    auto readers = common::spawn([&]() -> Task<std::size_t> {
        std::size_t found = 0;
        for (int i = 0; i < 300; ++i) {
            std::vector<std::filesystem::path> dirs{target / "d"};
            found += (co_await f.service->get_dir_embeddings(std::move(dirs))).size();
        }
        co_return found;
    });
    auto writers = common::spawn([&]() -> Task<void> {
        for (int i = 0; i < 300; ++i) {
            {
                // The guard lives in its own block so that the write lock is released before
                // add_files_to_cache is awaited. Holding it across that call could block the call
                // on its own caller.
                auto guard = co_await cache->entries_lock.write();
                DirEntry folder;
                folder.path = target / ("new" + std::to_string(i));
                folder.type = EntryType::Directory;
                // Each round adds a folder with an embedding but no profile, so the set of folders
                // lacking a profile keeps growing while the readers run.
                folder.embedding = Vector{2.0F};
                cache->entries[path_key(folder.path)] = folder;
            }
            std::vector<std::filesystem::path> files{f.tmp.path() / "a.pdf"};
            co_await f.service->add_files_to_cache(std::move(files));
        }
    });
    // Each of the 300 rounds asks for one prepared folder and must find it, so the sum is exactly
    // 300; a round that missed the folder would lower it.
    EXPECT_EQ(readers.get(), 300U);
    writers.get();
    common::block_on(f.service->stop());
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

// Builds its own service instead of using Fixture, because the embed callback has to hang until
// the test releases it. Saving and classifying must both finish during that time, so neither may
// wait for the queue's current embedding or for a lock held across it.
TEST(Service, SaveAndCategorisationFinishWhileAnEmbeddingNeverAnswers) {
    test_support::TempDir tmp;
    common::ManualClock clock;
    // The callback takes copies of these shared pointers, so they stay valid for as long as the
    // service keeps the callback, whichever is destroyed first.
    auto release = std::make_shared<common::Notify>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    // Once released, later embeddings (the queue may hold more than one entry) answer at once, so the stop
    // does not wait on an entry that would never end.
    auto released = std::make_shared<std::atomic<bool>>(false);
    ServiceOptions options;
    options.clock = &clock;
    options.state_dir = [dir = tmp.path()] { return tl::expected<std::filesystem::path, Error>(dir); };
    options.sources.text = [](std::filesystem::path) -> Task<tl::expected<std::string, Error>> {
        co_return "text";
    };
    options.sources.embed = [release, waiting, released](std::string,
                                                         bool) -> Task<tl::expected<Vector, Error>> {
        waiting->store(true);
        if (!released->load()) {
            co_await release->notified();
        }
        co_return tl::unexpected(Error{Error::Kind::Embedding, "released"});
    };
    auto service = std::make_shared<Service>(std::make_shared<std::atomic<bool>>(false), std::move(options));
    const auto target = tmp.path() / "t";
    std::filesystem::create_directories(target / "d");
    std::filesystem::create_directories(tmp.path() / "w");
    std::ofstream(tmp.path() / "w" / "slow.pdf") << "x";
    std::ofstream(tmp.path() / "known.pdf") << "x";
    const auto cache = service->instance().cache();
    const std::string d = path_key(target / "d");
    cache->entries[d].embedding = Vector{1.0F, 0.0F};
    cache->profiles[d] = DirProfile{d, {{1.0F, 0.0F}}};
    // The file to classify already has a vector close to that of folder d. Classifying it
    // therefore needs no new embedding, which would hang just like the queue's.
    cache->entries[path_key(tmp.path() / "known.pdf")].embedding = Vector{1.0F, 0.1F};
    service->start();
    ASSERT_TRUE(
        common::block_on(refresh_dir_cache(*service->instance().queue(), tmp.path() / "w")).has_value());
    {
        Ticker ticker(clock);
        // Waits in real time, at most 2000 times 5 ms or about 10 s, until the queue is really
        // inside the embed callback. Without this the save and the classification could run before
        // anything hangs and prove nothing.
        for (int i = 0; i < 2000 && !waiting->load(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(waiting->load());
        EXPECT_TRUE(common::block_on(service->save_sync_state()).has_value());
        auto best = common::block_on(service->find_best_dirs({tmp.path() / "known.pdf"}, target.string()));
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(best->at(path_key(tmp.path() / "known.pdf")), d);
        // The flag is set before the notification. notify_one wakes one waiter, so an embedding
        // that began after it and still read false would wait for a second notification that never
        // comes, and stop() with it.
        released->store(true);
        release->notify_one();
        common::block_on(service->stop());
    }
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

// Two topic folders of two documents each, and one new document per topic.
struct Topics {
    std::filesystem::path target;
    std::filesystem::path inbox;

    // The constructor writes into the fixture's folder and sets the fake's answers, so make it
    // once per fixture and before the first embedding is asked for. The inbox lies beside the
    // target, so preparing the target does not embed the new documents.
    explicit Topics(Fixture& f) : target(f.tmp.path() / "target"), inbox(f.tmp.path() / "inbox") {
        f.fake.embed_texts_containing("Invoice", {1.0F, 0.1F, 0.0F, 0.0F});
        f.fake.embed_texts_containing("Recipe", {0.0F, 1.0F, 0.1F, 0.0F});
        std::filesystem::create_directories(target / "invoices");
        std::filesystem::create_directories(target / "recipes");
        std::filesystem::create_directories(inbox);
        write_docx(target / "invoices" / "march.docx", "invoice-march.docx");
        write_docx(target / "invoices" / "april.docx", "invoice-april.docx");
        write_docx(target / "recipes" / "soup.docx", "recipe-soup.docx");
        write_docx(target / "recipes" / "bread.docx", "recipe-bread.docx");
        write_docx(inbox / "a.docx", "invoice-new.docx");
        write_docx(inbox / "b.docx", "recipe-new.docx");
    }
};

// Pulls until the stream ends and leaves it used up. It blocks the calling thread, so a stream
// that sleeps on the manual clock needs a running Ticker.
std::vector<nlohmann::json> drain(server::ItemStream& stream) {
    std::vector<nlohmann::json> items;
    while (auto item = common::block_on(stream())) {
        items.push_back(*item);
    }
    return items;
}

TEST(Streams, EmbedDirsReportsTheFoldersThatCannotBePreparedAndCompletesOnceTheEndpointIsBack) {
    Fixture f;
    Topics t(f);
    f.down = true;
    f.service->start();
    // Held by pointer so that the test can later replace it with one of another pace.
    auto ticker = std::make_unique<Ticker>(f.clock);
    auto stream = common::block_on(f.service->embedding_dir_stream(t.target));
    ASSERT_TRUE(stream.has_value());
    const auto start = f.clock.now();
    auto items = drain(*stream);
    // Three attempts a folder, each one scan and the failures of the embeddings after it, spaced by the
    // back-off: seconds, not the ten-minute limit.
    EXPECT_LT(f.clock.now() - start, 60s);
    std::map<std::string, std::string> failed;
    for (const auto& item : items) {
        if (item["event"] == "dirFailed") {
            failed[item["data"]["dir"]] = item["data"]["reason"];
        }
    }
    ASSERT_EQ(failed.size(), 2U) << nlohmann::json(items).dump();
    for (const char* name : {"invoices", "recipes"}) {
        EXPECT_THAT(failed[(t.target / name).string()], StartsWith("Embedding error ")) << name;
    }
    // The final progress item says 2 of 2 although both folders failed: src counts the folders
    // that are finished with, not the ones that succeeded.
    EXPECT_EQ(items.back(),
              (nlohmann::json{{"event", "classifyProcess"}, {"data", {{"src", 2}, {"total", 2}}}}));
    const auto cache = f.service->instance().cache();
    EXPECT_TRUE(cache->profiles.empty());
    for (const auto& [key, entry] : cache->entries) {
        EXPECT_EQ(entry.embedding, std::nullopt) << key;  // no zeros stored in place of a vector
    }

    // With the endpoint back, the outage before it still counts for a folder none of whose children has
    // been embedded 2 s after its scan (kOutageAttemptGap): the clock runs at the real time's pace here, not
    // twenty times faster, so that a loaded machine embeds the first of them within those 2 s.
    ticker.reset();
    ticker = std::make_unique<Ticker>(f.clock, std::chrono::milliseconds(5));
    f.down = false;
    stream = common::block_on(f.service->embedding_dir_stream(t.target));
    ASSERT_TRUE(stream.has_value());
    items = drain(*stream);
    for (const auto& item : items) {
        EXPECT_NE(item["event"], "dirFailed") << item.dump();
    }
    EXPECT_EQ(items.back(),
              (nlohmann::json{{"event", "classifyProcess"}, {"data", {{"src", 2}, {"total", 2}}}}));
    // Both documents of a folder are on the same topic, and they end up as a single vector in its
    // profile.
    EXPECT_EQ(cache->profiles.at(path_key(t.target / "invoices")).vectors.size(), 1U);
    EXPECT_EQ(cache->profiles.at(path_key(t.target / "recipes")).vectors.size(), 1U);
    common::block_on(f.service->stop());
}

// A failed embedding must not be remembered as the file's result. The first request reports the
// error with an empty target; the second, with the endpoint back, has to embed the file again and
// find the right folder.
TEST(Streams, AFileWhoseEmbeddingFailsIsClassifiedAgainNextTime) {
    Fixture f;
    Topics t(f);
    f.service->start();
    Ticker ticker(f.clock);
    // The folders are prepared; then the endpoint goes away for the file.
    auto prepared = common::block_on(f.service->embedding_dir_stream(t.target));
    ASSERT_TRUE(prepared.has_value());
    drain(*prepared);
    common::log::Capture capture("info");
    f.down = true;
    auto stream = common::block_on(f.service->find_best_dir_stream({t.inbox / "a.docx"}, t.target));
    ASSERT_TRUE(stream.has_value());
    auto items = drain(*stream);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back()["data"]["src"], (t.inbox / "a.docx").string());
    EXPECT_EQ(items.back()["data"]["target"], "");
    EXPECT_THAT(items.back()["data"]["error"].get<std::string>(), StartsWith("Embedding error "));
    const std::string a = (t.inbox / "a.docx").string();
    EXPECT_TRUE(capture.contains(common::log::Level::info, "profile_sync::sync", "add file " + a));
    // This line is logged even though the embedding failed, so in the log it means that the
    // attempt is over, not that there is a vector.
    EXPECT_TRUE(capture.contains(common::log::Level::info, "profile_sync::sync",
                                 "add file " + a + ", embedding computed done"));

    // The same file is listed twice in one request. Each mention gets its own classify item, and
    // progress items may come first, so the last two items are compared. The second mention is
    // served from the entry that the first one made.
    f.down = false;
    stream =
        common::block_on(f.service->find_best_dir_stream({t.inbox / "a.docx", t.inbox / "a.docx"}, t.target));
    ASSERT_TRUE(stream.has_value());
    items = drain(*stream);
    ASSERT_GE(items.size(), 2U);
    for (const auto& item : {items[items.size() - 2], items.back()}) {
        EXPECT_EQ(item,
                  (nlohmann::json{{"event", "classify"},
                                  {"data", {{"src", a}, {"target", (t.target / "invoices").string()}}}}));
    }
    // The second time the file is known.
    EXPECT_TRUE(capture.contains(common::log::Level::info, "profile_sync::sync",
                                 "file " + a + " is cached, will not compute"));
    common::block_on(f.service->stop());
}

TEST(Streams, AFolderStillWaitingAtTheTimeLimitIsReportedAsFailed) {
    Fixture f;  // no tasks run: the folder's profile never comes
    std::filesystem::create_directories(f.tmp.path() / "t" / "d");
    auto stream = common::block_on(f.service->embedding_dir_stream(f.tmp.path() / "t"));
    ASSERT_TRUE(stream.has_value());
    // The stream is read in a spawned task because this thread has to move the clock; drain would
    // block here for good.
    auto items = common::spawn([&]() -> Task<std::vector<nlohmann::json>> {
        std::vector<nlohmann::json> out;
        while (auto item = co_await (*stream)()) {
            out.push_back(*item);
        }
        co_return out;
    });
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    // A single jump from 0 s to 601 s passes the 600 s limit. The folder then ends as dirFailed,
    // with the wait itself as the reason, and no further progress item follows.
    f.clock.advance(601s);
    EXPECT_EQ(items.get(), (std::vector<nlohmann::json>{
                               {{"event", "classifyProcess"}, {"data", {{"src", 0}, {"total", 1}}}},
                               {{"event", "dirFailed"},
                                {"data",
                                 {{"dir", (f.tmp.path() / "t" / "d").string()},
                                  {"reason", "the folder had no profile after 600 seconds"}}}}}));
}

// With no sub-folder to choose from, the file still gets its own item after the progress item,
// with an empty target and the reason. The service is not started and the clock never moves, so
// the answer must not depend on either.
TEST(Streams, WithoutAnyPreparedFolderEachFileTellsWhy) {
    Fixture f;
    Topics t(f);
    std::filesystem::create_directory(f.tmp.path() / "bare");
    auto stream =
        common::block_on(f.service->find_best_dir_stream({t.inbox / "a.docx"}, f.tmp.path() / "bare"));
    ASSERT_TRUE(stream.has_value());
    auto items = drain(*stream);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[1]["data"]["target"], "");
    EXPECT_EQ(items[1]["data"]["error"], "the target folder has no sub-folders");
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

// The backend's routes over a started service.
struct Backend {
    server::ServerState state;
    common::http::Router router;

    explicit Backend(std::shared_ptr<Service> service)
        : state(*server::ServerState::create(
              conf::ServerMode::Local, false,
              [service](server::UseLocalEmbedding) {
                  return tl::expected<std::shared_ptr<server::ProfileSyncService>, Error>(service);
              })),
          router(server::build_backend_router(server::RouterSettings{"/file", "/profile", 100}, {})) {
        router.with_state(state);
    }

    // Returns the answer's data, an object from file path to chosen folder. The status is checked
    // with EXPECT, so a failed request is recorded and the caller still gets a value to compare.
    nlohmann::json categorize(const Topics& t) {
        const nlohmann::json request = {
            {"files", {(t.inbox / "a.docx").string(), (t.inbox / "b.docx").string()}},
            {"target", t.target.string()}};
        long status = 0;
        auto answer = call(router, "POST", "/file/cached/categorize", request.dump(), &status);
        EXPECT_EQ(status, 200) << answer.dump();
        return answer["data"];
    }
};

// Gives the expected answer and sorts nothing. nlohmann::json reads a list of pairs that each
// begin with a string as an object, so this is a map from file to folder and the order of the
// pairs does not matter.
nlohmann::json sorted(const Topics& t) {
    return {{(t.inbox / "a.docx").string(), (t.target / "invoices").string()},
            {(t.inbox / "b.docx").string(), (t.target / "recipes").string()}};
}

TEST(Routes, CachedCategorizeAfterAnOutageAnswersTheRightFoldersWithoutAndAfterARestart) {
    const nlohmann::json unsorted = nlohmann::json::object();
    // Each round builds its own fixture, so the restart round does not profit from embeddings or
    // state files of the round before.
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "without a restart");
        Fixture f;
        Topics t(f);
        Ticker ticker(f.clock);
        f.down = true;
        auto service = f.service;
        Backend backend(service);
        backend.state.start_profile_sync();
        // During the outage both files are present in the answer with an empty folder name, unlike
        // a file that does not exist, which is left out.
        const nlohmann::json none = {{(t.inbox / "a.docx").string(), ""},
                                     {(t.inbox / "b.docx").string(), ""}};
        EXPECT_EQ(backend.categorize(t), none);
        // The old service saves and then stops before a new one is made on the same state folder.
        // What it saved includes the failures of the outage, and these must not keep the new
        // service from embedding again.
        if (restart) {
            ASSERT_TRUE(common::block_on(backend.state.save_server_state()).has_value());
            common::block_on(backend.state.stop_profile_sync());
            service = f.make_service();
        }
        f.down = false;
        Backend again(service);
        // Only the new service is loaded and started, and in that order, so its tasks begin with
        // the saved entries. Without a restart the second backend wraps the service that is
        // already running.
        if (restart) {
            common::block_on(again.state.load_server_state());
            again.state.start_profile_sync();
        }
        EXPECT_EQ(again.categorize(t), sorted(t));
        common::block_on(again.state.stop_profile_sync());
    }
}

TEST(Routes, ZeroVectorsOfAnOlderStateAreEmbeddedAgain) {
    Fixture f;
    Topics t(f);
    // An older run stored 1024 zeros for every embedding of the invoices folder that failed, and a profile of
    // zeros made from them; the recipes folder was embedded.
    EntryMap entries;
    ProfileMap profiles;
    // Writes one entry as a saved state would hold it. A folder's children are read from disk, so
    // the documents must already be there, and the entry is stored under path_key, the key the
    // service looks it up by.
    auto put = [&](const std::filesystem::path& path, EntryType type, Vector embedding) {
        DirEntry e;
        e.name = file_name_key(path);
        e.path = path;
        e.type = type;
        e.embedding = std::move(embedding);
        if (type == EntryType::Directory) {
            e.children.emplace();
            for (const auto& child : std::filesystem::directory_iterator(path)) {
                e.children->emplace_back(child.path(), EntryType::File);
            }
        }
        entries[path_key(path)] = e;
    };
    const Vector zeros(1024, 0.0F);
    const Vector recipe{0.0F, 1.0F, 0.1F, 0.0F};
    put(t.target / "invoices", EntryType::Directory, zeros);
    put(t.target / "invoices" / "march.docx", EntryType::File, zeros);
    put(t.target / "invoices" / "april.docx", EntryType::File, zeros);
    put(t.target / "recipes", EntryType::Directory, recipe);
    put(t.target / "recipes" / "soup.docx", EntryType::File, recipe);
    put(t.target / "recipes" / "bread.docx", EntryType::File, recipe);
    put(t.inbox / "a.docx", EntryType::File, zeros);
    profiles[path_key(t.target / "invoices")] = DirProfile{path_key(t.target / "invoices"), {zeros}};
    profiles[path_key(t.target / "recipes")] = DirProfile{path_key(t.target / "recipes"), {recipe}};
    // The state is placed where the service's state_dir points and is written in binary mode, so
    // that no byte is changed on platforms that translate line ends.
    std::ofstream(f.tmp.path() / kEmbeddingFile, std::ios::binary) << *encode_cache(entries, profiles);

    Ticker ticker(f.clock);
    Backend backend(f.service);
    common::block_on(backend.state.load_server_state());
    const auto cache = f.service->instance().cache();
    // Loading keeps the entry but drops its zero vector, so at() still finds the file and it can
    // be embedded again. The invoices profile made of zeros is removed, while the recipes profile,
    // which holds real values, stays and need not be rebuilt.
    EXPECT_EQ(cache->entries.at(path_key(t.inbox / "a.docx")).embedding, std::nullopt);
    EXPECT_FALSE(cache->profiles.contains(path_key(t.target / "invoices")));
    EXPECT_TRUE(cache->profiles.contains(path_key(t.target / "recipes")));
    backend.state.start_profile_sync();
    EXPECT_EQ(backend.categorize(t), sorted(t));
    // The folder counts as prepared once its profile is back; its own entry, in the scan's last layer, may
    // still wait in the queue.
    for (int i = 0; i < 2000; ++i) {
        auto guard = common::block_on(cache->entries_lock.read());
        if (cache->entries.at(path_key(t.target / "invoices")).embedding) {
            break;
        }
        // The read lock is released before the sleep; otherwise the queue could not write the very
        // embedding this loop waits for. On the break the guard releases it at the end of its
        // scope.
        guard.unlock();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(common::block_on(backend.state.save_server_state()).has_value());
    common::block_on(backend.state.stop_profile_sync());
    std::ifstream in(f.tmp.path() / kEmbeddingFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto saved = decode_cache(as_bytes(bytes));
    ASSERT_TRUE(saved.has_value());
    // Checks each saved entry, not just the invoices: none may lack a vector, and none may hold
    // the old zeros, or the next load would start from the same state again.
    for (const auto& [key, entry] : saved->value.first) {
        ASSERT_TRUE(entry.embedding.has_value()) << key;
        EXPECT_NE(*entry.embedding, zeros) << key;
    }
}

}  // namespace
}  // namespace profile_sync
