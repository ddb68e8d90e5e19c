#include "profile_sync/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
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

    Fixture() {
        ServiceOptions options;
        options.clock = &clock;
        options.state_dir = [dir = tmp.path()] { return tl::expected<std::filesystem::path, Error>(dir); };
        options.sources.text = [](std::filesystem::path path) {
            return document_text(std::move(path), DocumentSource{});
        };
        options.sources.embed = [this](std::string text,
                                       bool use_local) -> Task<tl::expected<Vector, Error>> {
            model_hub::EmbeddingEndpoint endpoint{fake.url(), "k", "m"};
            model_hub::CallOptions call;
            auto v =
                co_await model_hub::compute_text_embedding(cache, std::move(endpoint), std::move(text),
                                                           use_local, std::move(call), "profile_sync::queue");
            if (!v) {
                co_return tl::unexpected(Error{Error::Kind::Embedding, v.error().text});
            }
            co_return std::move(*v);
        };
        service = std::make_shared<Service>(std::make_shared<std::atomic<bool>>(false), std::move(options));
    }
};

using Ticker = ManualTicker;

std::size_t count(const common::log::Capture& capture, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) {
        n += r.message.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

TEST(TargetRefresh, EmptyAndSettledListsNeedNoSleep) {
    Fixture f;
    EXPECT_TRUE(common::block_on(f.service->get_dir_embeddings({})).empty());
    const auto cache = f.service->instance().cache();
    for (const char* name : {"a", "b"}) {
        std::filesystem::create_directory(f.tmp.path() / name);
        const std::string key = path_key(f.tmp.path() / name);
        cache->entries[key].embedding = Vector{1.0F};
        cache->profiles[key] = DirProfile{key, {{std::string(name) == "a" ? 2.0F : 3.0F}}};
    }
    auto candidates = common::block_on(
        f.service->get_dir_embeddings({f.tmp.path() / "b", f.tmp.path() / "missing", f.tmp.path() / "a"}));
    ASSERT_EQ(candidates.size(), 2U);
    EXPECT_EQ(candidates[0].vectors, (std::vector<Vector>{{3.0F}}));
    EXPECT_EQ(candidates[1].vectors, (std::vector<Vector>{{2.0F}}));
    EXPECT_EQ(f.clock.now(), common::Clock::time_point{});
}

TEST(TargetRefresh, FailedScansCountOnConsecutivePasses) {
    Fixture f;
    std::ofstream(f.tmp.path() / "file") << "x";
    common::log::Capture capture("info");
    auto handle = common::spawn(f.service->get_dir_embeddings({f.tmp.path() / "file"}));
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
    auto pass_after = [&](common::Clock::duration d) {
        EXPECT_TRUE(f.clock.wait_for_sleepers(1));
        f.clock.advance(d);
        EXPECT_TRUE(f.clock.wait_for_sleepers(1));
        return count(capture, scan);
    };
    EXPECT_EQ(pass_after(24001ms), 1U);  // pass at 24.001 s
    EXPECT_EQ(pass_after(1s), 2U);       // 25.001 s after the scan at 0
    EXPECT_EQ(pass_after(24s), 2U);      // 49.001 s
    EXPECT_EQ(pass_after(1s), 2U);       // exactly 25 s after the scan at 25.001 s
    EXPECT_EQ(pass_after(1s), 3U);
    EXPECT_EQ(pass_after(600s - 51001ms), 4U);  // a pass exactly 600 s after the start still runs
    EXPECT_EQ(count(capture, "Total timeout reached"), 0U);
    f.clock.advance(1s);
    EXPECT_TRUE(handle.get().empty());
    EXPECT_EQ(count(capture, "Total timeout reached, stopping refresh attempts"), 1U);

    Fixture g;
    std::filesystem::create_directory(g.tmp.path() / "d");
    auto late = common::spawn(g.service->get_dir_embeddings({g.tmp.path() / "d"}));
    EXPECT_TRUE(g.clock.wait_for_sleepers(1));
    g.clock.advance(599001ms);  // a pass at 599.001 s
    EXPECT_TRUE(g.clock.wait_for_sleepers(1));
    g.clock.advance(1s);  // 600.001 s: no further pass
    EXPECT_TRUE(late.get().empty());
}

void write_docx(const std::filesystem::path& to, const char* fixture) {
    std::filesystem::copy_file(std::filesystem::path(PROFILE_SYNC_FIXTURES) / fixture, to);
}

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

    auto state = server::ServerState::create(conf::ServerMode::Local, false, [&](server::UseLocalEmbedding) {
        return tl::expected<std::shared_ptr<server::ProfileSyncService>, Error>(f.service);
    });
    ASSERT_TRUE(state.has_value());
    state->start_profile_sync();
    common::http::Router router =
        server::build_backend_router(server::RouterSettings{"/file", "/profile", 100}, {});
    router.with_state(*state);

    const nlohmann::json request = {
        {"files", {(inbox / "a.docx").string(), (inbox / "b.docx").string(), (inbox / "gone.docx").string()}},
        {"target", target.string()}};
    long status = 0;
    nlohmann::json answer;
    {
        Ticker ticker(f.clock);
        answer = call(router, "POST", "/file/cached/categorize", request.dump(), &status);
    }
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["message"], "Classify Success");
    EXPECT_EQ(answer["data"], (nlohmann::json{{(inbox / "a.docx").string(), (target / "invoices").string()},
                                              {(inbox / "b.docx").string(), (target / "recipes").string()}}));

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

TEST(Streams, EmbedDirsOfAnEmptyFolderGivesOneItemAndClassifyOneItemPerFile) {
    Fixture f;
    std::filesystem::create_directory(f.tmp.path() / "empty");
    auto stream = common::block_on(f.service->embedding_dir_stream(f.tmp.path() / "empty"));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(common::block_on((*stream)()),
              (nlohmann::json{{"event", "classifyProcess"}, {"data", {{"src", 0}, {"total", 0}}}}));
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
    if (!watched) {
        EXPECT_EQ(watched.error().kind, Error::Kind::Watcher);
    }
    auto refused = common::block_on(f.service->watch_folder((f.tmp.path() / "none").string()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Error::Kind::NotDir);
    common::block_on(f.service->unwatch_folder((f.tmp.path() / "w").string() + "/"));
    EXPECT_TRUE(common::block_on(f.service->sync_folders()).empty());
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

TEST(LockOrder, RefreshPassesProfileTaskAndWritersFinishTogether) {
    Fixture f;
    const auto target = f.tmp.path() / "t";
    std::filesystem::create_directories(target / "d");
    const std::string d = path_key(target / "d");
    const auto cache = f.service->instance().cache();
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
                auto guard = co_await cache->entries_lock.write();
                DirEntry folder;
                folder.path = target / ("new" + std::to_string(i));
                folder.type = EntryType::Directory;
                folder.embedding = Vector{2.0F};
                cache->entries[path_key(folder.path)] = folder;
            }
            std::vector<std::filesystem::path> files{f.tmp.path() / "a.pdf"};
            co_await f.service->add_files_to_cache(std::move(files));
        }
    });
    EXPECT_EQ(readers.get(), 300U);
    writers.get();
    common::block_on(f.service->stop());
}

}  // namespace
}  // namespace profile_sync

namespace profile_sync {
namespace {

TEST(Service, SaveAndCategorisationFinishWhileAnEmbeddingNeverAnswers) {
    test_support::TempDir tmp;
    common::ManualClock clock;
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
    cache->entries[path_key(tmp.path() / "known.pdf")].embedding = Vector{1.0F, 0.1F};
    service->start();
    ASSERT_TRUE(
        common::block_on(refresh_dir_cache(*service->instance().queue(), tmp.path() / "w")).has_value());
    {
        Ticker ticker(clock);
        for (int i = 0; i < 2000 && !waiting->load(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(waiting->load());
        EXPECT_TRUE(common::block_on(service->save_sync_state()).has_value());
        auto best = common::block_on(service->find_best_dirs({tmp.path() / "known.pdf"}, target.string()));
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(best->at(path_key(tmp.path() / "known.pdf")), d);
        released->store(true);
        release->notify_one();
        common::block_on(service->stop());
    }
}

}  // namespace
}  // namespace profile_sync
