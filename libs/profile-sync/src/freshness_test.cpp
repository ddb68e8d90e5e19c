// Folder profiles made from the documents on disk now: documents added while the program was closed or
// while nothing watched, an embedding endpoint that stops for a while, files arriving while a watch
// request scans, and folders and files moved while watched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "manual_ticker.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/service.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/scripted_http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using namespace std::chrono_literals;

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Texts on gardening, invoices and notes embed as three orthogonal vectors; other texts as the fake's own.
const Vector kGarden{0, 1, 0, 0, 0, 0, 0, 0};
const Vector kInvoice{1, 0, 0, 0, 0, 0, 0, 0};
const Vector kNotes{0, 0, 0, 0, 0, 0, 0, 1};

struct Snapshot {
    EntryMap entries;
    ProfileMap profiles;
    std::map<std::string, std::uint64_t> stale;
    FailureMap failures;
};

// A started service over real folders, its document text the file's content, its embeddings from a
// loopback fake with no cache in between, so that each embedding is one request. While `down` is set the
// endpoint refuses connections.
struct Library {
    test_support::TempDir tmp;
    std::filesystem::path state = tmp.path() / "state";
    std::filesystem::path home = tmp.path() / "home";
    common::ManualClock clock;
    test_support::OpenAiFake fake;
    const int refused = test_support::refused_port();
    std::atomic<bool> down{false};
    std::atomic<std::size_t> refused_calls{0};
    std::shared_ptr<Service> service;

    Library() {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(home);
        fake.embed_texts_containing("garden", kGarden);
        fake.embed_texts_containing("invoice", kInvoice);
        fake.embed_texts_containing("notes", kNotes);
    }

    ServiceOptions options() {
        ServiceOptions options;
        options.clock = &clock;
        options.state_dir = [dir = state] { return tl::expected<std::filesystem::path, Error>(dir); };
        options.sources.text = [](std::filesystem::path path) -> Task<tl::expected<std::string, Error>> {
            std::ifstream in(path);
            co_return std::string(std::istreambuf_iterator<char>(in), {});
        };
        options.sources.embed = [this](std::string text, bool flag) -> Task<tl::expected<Vector, Error>> {
            const bool refuse = down;
            refused_calls += refuse ? 1 : 0;
            model_hub::EmbeddingCache none;
            model_hub::EmbeddingEndpoint endpoint{
                refuse ? "http://127.0.0.1:" + std::to_string(refused) : fake.url(), "k", "m"};
            auto v = co_await model_hub::compute_text_embedding(none, std::move(endpoint), std::move(text),
                                                                flag, {}, "profile_sync::queue");
            if (!v) {
                co_return tl::unexpected(Error{Error::Kind::Embedding, v.error().text, v.error().permanent});
            }
            co_return std::move(*v);
        };
        return options;
    }

    void start() {
        service = std::make_shared<Service>(std::make_shared<std::atomic<bool>>(false), options());
        common::block_on(service->load_sync_state());
        service->start();
    }
    void stop() {
        ManualTicker ticker(clock);
        common::block_on(service->stop());
    }

    Snapshot snapshot() {
        const auto cache = service->instance().cache();
        return common::block_on([&]() -> Task<Snapshot> {
            auto entries = co_await cache->entries_lock.read();
            auto profiles = co_await cache->profiles_lock.read();
            co_return Snapshot{cache->entries, cache->profiles, cache->stale, cache->failures};
        });
    }
    std::size_t requests() const { return fake.raw_requests().size(); }

    // The folder of `target` that a sort gives the file, "failed" when the sort fails.
    std::string classify(const std::filesystem::path& file, const std::filesystem::path& target) {
        ManualTicker ticker(clock);
        auto best = common::block_on(service->find_best_dirs({file}, target.string()));
        return best ? best->at(path_key(file)) : std::string("failed");
    }

    // Polls `done` with the clock moving on by `step` every 5 ms of real time.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds step = 100ms,
                    std::chrono::seconds limit = 60s) {
        ManualTicker ticker(clock, step);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Whether the folder's profile is made from all its children on disk now: its entry lists them, each is
// embedded, and its profile is not waiting to be computed again.
bool settled(const Snapshot& s, const std::filesystem::path& dir) {
    const std::string key = path_key(dir);
    auto entry = s.entries.find(key);
    if (entry == s.entries.end() || !entry->second.children || !s.profiles.contains(key) ||
        s.stale.contains(key)) {
        return false;
    }
    std::set<std::string> listed, on_disk;
    for (const auto& [path, type] : *entry->second.children) {
        listed.insert(path_key(path));
    }
    for (const auto& child : std::filesystem::directory_iterator(dir)) {
        on_disk.insert(path_key(child.path()));
    }
    return listed == on_disk && std::all_of(on_disk.begin(), on_disk.end(), [&](const std::string& child) {
               auto it = s.entries.find(child);
               return it != s.entries.end() && it->second.embedding;
           });
}

bool has_vector_like(const DirProfile& profile, const Vector& v) {
    return std::any_of(profile.vectors.begin(), profile.vectors.end(),
                       [&](const Vector& p) { return cosine_similarity(p, v) > 0.99F; });
}

TEST(Freshness, DocumentsAddedWhileClosedJoinTheirFolderAndItsProfile) {
    Library l;
    const auto target = l.home / "T";
    const auto gardening = target / "gardening";
    const auto deep = target / "archive" / "deep";  // below the two levels a scan of the target reads
    write(gardening / "notes.pdf", "notes of a meeting");
    write(target / "invoices" / "march.pdf", "invoice for march");
    write(target / "invoices" / "april.pdf", "invoice for april");
    write(deep / "old.pdf", "notes kept");
    l.start();
    ASSERT_TRUE(common::block_on(l.service->watch_folder(target.string())).has_value());
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        return settled(s, gardening) && settled(s, target / "invoices") && settled(s, deep);
    }));
    ASSERT_TRUE(common::block_on(l.service->save_sync_state()).has_value());
    l.stop();

    // While the program is closed (or killed before it saves again), documents arrive.
    for (const char* name : {"tomato.pdf", "roses.pdf", "soil.pdf"}) {
        write(gardening / name, std::string("garden notes on ") + name);
        write(deep / name, std::string("garden notes on ") + name);
    }
    l.start();
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        return settled(s, gardening) && settled(s, deep);
    }));
    const auto s = l.snapshot();
    for (const auto& dir : {gardening, deep}) {
        EXPECT_EQ(s.entries.at(path_key(dir)).children->size(), 4U) << dir;
        EXPECT_TRUE(has_vector_like(s.profiles.at(path_key(dir)), kGarden)) << dir;
    }
    write(l.home / "inbox" / "lettuce.pdf", "garden lettuce");
    std::optional<tl::expected<server::BestDirs, Error>> best;
    {
        ManualTicker ticker(l.clock);
        best =
            common::block_on(l.service->find_best_dirs({l.home / "inbox" / "lettuce.pdf"}, target.string()));
    }
    ASSERT_TRUE(best && best->has_value());
    EXPECT_EQ((*best)->at(path_key(l.home / "inbox" / "lettuce.pdf")), path_key(gardening));
    l.stop();
}

TEST(Freshness, ATargetClassifiedAgainSeesTheDocumentsAddedSinceWithoutAWatch) {
    Library l;
    const auto target = l.home / "T";
    write(target / "gardening" / "notes.pdf", "notes of a meeting");
    write(target / "invoices" / "march.pdf", "invoice for march");
    write(l.home / "inbox" / "may.pdf", "invoice for may");
    write(l.home / "inbox" / "lettuce.pdf", "garden lettuce");
    l.start();
    auto classify = [&](const char* file) { return l.classify(l.home / "inbox" / file, target); };
    EXPECT_EQ(classify("may.pdf"), path_key(target / "invoices"));
    write(target / "gardening" / "tomato.pdf", "garden tomato");
    write(target / "gardening" / "roses.pdf", "garden roses");
    EXPECT_EQ(classify("lettuce.pdf"), path_key(target / "gardening"));
    l.stop();
}

TEST(Freshness, AnOutageIsWaitedOutWithBackOffAndEveryDocumentEmbeddedOnceTheEndpointIsBack) {
    Library l;
    const auto target = l.home / "T";
    std::vector<std::filesystem::path> folders;
    for (int f = 0; f < 8; ++f) {
        folders.push_back(target / ("folder" + std::to_string(f)));
        for (int d = 0; d < 50; ++d) {
            write(folders.back() / ("doc" + std::to_string(d) + ".pdf"),
                  "document " + std::to_string(d) + " of folder " + std::to_string(f));
        }
    }
    folders.push_back(target);
    l.start();
    ASSERT_TRUE(common::block_on(l.service->watch_folder(target.string())).has_value());
    std::optional<common::Clock::time_point> stopped, back;
    auto all_settled = [&] {
        auto s = l.snapshot();
        return std::all_of(folders.begin(), folders.end(), [&](const auto& dir) { return settled(s, dir); });
    };
    ASSERT_TRUE(l.wait_until(
        [&] {
            if (!stopped && l.requests() >= 120) {
                stopped = l.clock.now();
                l.down = true;
            }
            if (stopped && !back && l.clock.now() - *stopped >= 30s) {
                back = l.clock.now();
                l.down = false;
            }
            return back && all_settled();
        },
        20ms, 120s));
    // Every document has its vector and every folder a profile made from all its children, within a minute
    // of the endpoint's return and without a restart; meanwhile the endpoint was asked a few times, not
    // once for each of the 280 documents still waiting.
    EXPECT_LT(l.clock.now() - *back, 60s);
    EXPECT_GT(l.refused_calls, 0U);
    EXPECT_LT(l.refused_calls, 20U);
    const auto s = l.snapshot();
    EXPECT_TRUE(s.failures.empty());
    l.stop();
}

TEST(Freshness, FilesArrivingWhileAWatchRequestScansAllReachTheState) {
    Library l;
    const auto target = l.home / "T";
    for (int f = 0; f < 300; ++f) {
        std::filesystem::create_directories(target / ("sub" + std::to_string(f)));
    }
    l.start();
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            write(target / ("new" + std::to_string(i) + ".pdf"), "notes number " + std::to_string(i));
            ++written;
            std::this_thread::sleep_for(2ms);
        }
    });
    while (written == 0) {
        std::this_thread::yield();
    }
    auto watched = common::block_on(l.service->watch_folder(target.string()));
    writer.join();
    ASSERT_TRUE(watched.has_value());
    EXPECT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        for (int i = 0; i < 100; ++i) {
            auto it = s.entries.find(path_key(target / ("new" + std::to_string(i) + ".pdf")));
            if (it == s.entries.end() || !it->second.embedding) {
                return false;
            }
        }
        return true;
    }));
    l.stop();
}

TEST(Freshness, FoldersAndFilesMovedWhileWatchedKeepTheProfilesAndTheirEmbeddings) {
    Library l;
    const auto target = l.home / "T";
    for (const char* folder : {"B", "C"}) {
        for (int d = 0; d < 500; ++d) {
            write(target / folder / ("doc" + std::to_string(d) + ".pdf"),
                  std::string("document ") + std::to_string(d) + " of " + folder);
        }
    }
    l.start();
    ASSERT_TRUE(common::block_on(l.service->watch_folder(target.string())).has_value());
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        return settled(s, target / "B") && settled(s, target / "C") && settled(s, target);
    }));

    const auto inside = target / "C" / "B-inside";
    const std::size_t before_move = l.requests();
    std::filesystem::rename(target / "B", inside);
    bool kept = true;  // C and the root have a profile at every look
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        kept = kept && s.profiles.contains(path_key(target)) && s.profiles.contains(path_key(target / "C"));
        return !s.entries.contains(path_key(target / "B" / "doc0.pdf")) && settled(s, inside) &&
               settled(s, target / "C") && settled(s, target);
    }));
    EXPECT_TRUE(kept);
    // One request: the moved folder's new name.
    EXPECT_LE(l.requests() - before_move, 1U);

    const std::size_t before_renames = l.requests();
    for (int d = 0; d < 500; ++d) {
        std::filesystem::rename(target / "C" / ("doc" + std::to_string(d) + ".pdf"),
                                target / "C" / ("renamed" + std::to_string(d) + ".pdf"));
    }
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        kept = kept && s.profiles.contains(path_key(target / "C"));
        return settled(s, target / "C");
    }));
    EXPECT_TRUE(kept);
    // The renames send nothing, however the watcher's reads of its buffer cut them.
    EXPECT_EQ(l.requests(), before_renames);
    l.stop();
}

// Sets the file's modification time `ago` before now: a copy restored with its old time, or a write within
// the time's resolution.
void set_time_back(const std::filesystem::path& path, std::chrono::seconds ago) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - ago);
}

std::size_t requests_containing(const Library& l, const std::string& part) {
    const auto raw = l.fake.raw_requests();
    return static_cast<std::size_t>(std::count_if(
        raw.begin(), raw.end(), [&](const auto& r) { return r.body.find(part) != std::string::npos; }));
}

// A new document that arrives under the name of one sorted before is sorted by its own text, also when it
// has the old one's size and an older time.
TEST(Freshness, AnOverwrittenDocumentAtASortedPathIsClassifiedByItsNewText) {
    Library l;
    const auto target = l.home / "T";
    write(target / "gardening" / "notes.pdf", "garden notes");
    write(target / "invoices" / "march.pdf", "invoice for march");
    const auto scan = l.home / "downloads" / "scan.pdf";
    write(scan, "invoice for june");
    l.start();
    EXPECT_EQ(l.classify(scan, target), path_key(target / "invoices"));
    const std::size_t before = l.requests();
    EXPECT_EQ(l.classify(scan, target), path_key(target / "invoices"));
    EXPECT_EQ(l.requests(), before);  // unchanged: the stored vector serves

    write(scan, "garden for june");  // another size
    EXPECT_EQ(l.classify(scan, target), path_key(target / "gardening"));
    write(scan, "invoice for may");  // the same size, written an hour "earlier"
    set_time_back(scan, 3600s);
    EXPECT_EQ(l.classify(scan, target), path_key(target / "invoices"));
    l.stop();
}

// A watched document rewritten while the program was closed, with the same size and its old time put back,
// has its vector and its folder's profile made from the new text after one start.
TEST(Freshness, AWatchedDocumentChangedWhileClosedIsEmbeddedAgainAtTheNextStart) {
    Library l;
    const auto target = l.home / "T";
    const auto mixed = target / "mixed";
    write(mixed / "one.pdf", "invoice for march");
    write(mixed / "two.pdf", "invoice for april");
    l.start();
    ASSERT_TRUE(common::block_on(l.service->watch_folder(target.string())).has_value());
    ASSERT_TRUE(l.wait_until([&] { return settled(l.snapshot(), mixed); }));
    EXPECT_FALSE(has_vector_like(l.snapshot().profiles.at(path_key(mixed)), kGarden));
    ASSERT_TRUE(common::block_on(l.service->save_sync_state()).has_value());
    l.stop();

    const auto before = std::filesystem::last_write_time(mixed / "one.pdf");
    write(mixed / "one.pdf", "garden for march");
    std::filesystem::last_write_time(mixed / "one.pdf", before - 10s);
    l.start();
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        auto one = s.entries.find(path_key(mixed / "one.pdf"));
        return settled(s, mixed) && one != s.entries.end() && one->second.embedding == kGarden &&
               has_vector_like(s.profiles.at(path_key(mixed)), kGarden);
    }));
    l.stop();
}

// A document saved as editors do (written aside, renamed over the old one) in a folder that is moved
// right after, while watched: the document at its new path has the new text's vector in the same run, and
// nothing is left under the old path.
TEST(Freshness, ADocumentReplacedAndItsFolderMovedRightAfterIsEmbeddedAnew) {
    Library l;
    const auto target = l.home / "T";
    write(target / "A" / "doc.pdf", "invoice for march");
    write(target / "A" / "other.pdf", "invoice for april");
    l.start();
    ASSERT_TRUE(common::block_on(l.service->watch_folder(target.string())).has_value());
    ASSERT_TRUE(
        l.wait_until([&] { return settled(l.snapshot(), target / "A") && settled(l.snapshot(), target); }));

    write(target / "A" / "doc.pdf.part", "garden notes for march");
    std::filesystem::rename(target / "A" / "doc.pdf.part", target / "A" / "doc.pdf");
    std::filesystem::rename(target / "A", target / "B");
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        auto doc = s.entries.find(path_key(target / "B" / "doc.pdf"));
        return settled(s, target / "B") && settled(s, target) && doc != s.entries.end() &&
               doc->second.embedding == kGarden &&
               has_vector_like(s.profiles.at(path_key(target / "B")), kGarden);
    }));
    const auto s = l.snapshot();
    for (const auto& [key, entry] : s.entries) {
        EXPECT_FALSE(key.starts_with(path_key(target / "A"))) << key;
    }
    EXPECT_FALSE(s.profiles.contains(path_key(target / "A")));
    l.stop();
}

// Documents and folders deleted while the program was closed, watched or only classified once, leave no
// entry, no place in a folder's list and no profile after the next start.
TEST(Freshness, DocumentsDeletedWhileClosedLeaveNoEntryChildOrProfile) {
    Library l;
    const auto target = l.home / "T";
    const auto folder = target / "F";
    write(folder / "one.pdf", "invoice for march");
    write(folder / "two.pdf", "invoice for april");
    write(folder / "sub" / "deep.pdf", "garden notes");
    const auto downloaded = l.home / "downloads" / "scan.pdf";
    write(downloaded, "invoice for june");
    l.start();
    ASSERT_TRUE(common::block_on(l.service->watch_folder(target.string())).has_value());
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        return settled(s, folder) && settled(s, folder / "sub");
    }));
    EXPECT_NE(l.classify(downloaded, folder), "failed");
    ASSERT_TRUE(l.snapshot().entries.contains(path_key(downloaded)));
    ASSERT_TRUE(common::block_on(l.service->save_sync_state()).has_value());
    l.stop();

    std::filesystem::remove(folder / "one.pdf");
    std::filesystem::remove_all(folder / "sub");
    std::filesystem::remove(downloaded);
    l.start();
    const std::vector<std::filesystem::path> gone = {folder / "one.pdf", folder / "sub",
                                                     folder / "sub" / "deep.pdf", downloaded};
    ASSERT_TRUE(l.wait_until([&] {
        auto s = l.snapshot();
        return settled(s, folder) && std::none_of(gone.begin(), gone.end(), [&](const auto& path) {
                   return s.entries.contains(path_key(path)) || s.profiles.contains(path_key(path));
               });
    }));
    const auto s = l.snapshot();
    const auto& children = *s.entries.at(path_key(folder)).children;
    ASSERT_EQ(children.size(), 1U);
    EXPECT_EQ(children.front().first, folder / "two.pdf");
    l.stop();
}

// A document of an unwatched target deleted between two sorts: the second sort's scan forgets it.
TEST(Freshness, ADocumentDeletedBetweenTwoSortsIsForgottenByTheSecond) {
    Library l;
    const auto target = l.home / "T";
    write(target / "invoices" / "march.pdf", "invoice for march");
    write(target / "invoices" / "april.pdf", "invoice for april");
    write(target / "gardening" / "notes.pdf", "garden notes");
    const auto may = l.home / "inbox" / "may.pdf";
    write(may, "invoice for may");
    l.start();
    EXPECT_EQ(l.classify(may, target), path_key(target / "invoices"));
    ASSERT_TRUE(l.snapshot().entries.contains(path_key(target / "invoices" / "april.pdf")));
    std::filesystem::remove(target / "invoices" / "april.pdf");
    EXPECT_EQ(l.classify(may, target), path_key(target / "invoices"));
    const auto s = l.snapshot();
    EXPECT_FALSE(s.entries.contains(path_key(target / "invoices" / "april.pdf")));
    EXPECT_EQ(s.entries.at(path_key(target / "invoices")).children->size(), 1U);
    l.stop();
}

// A document the endpoint refuses (400) is sent three times at most, is named with the reason when its
// target is prepared, and its folder is profiled from its other documents and counted ready.
TEST(Freshness, ARefusedDocumentIsSentAtMostThreeTimesAndItsFolderProfiledFromTheRest) {
    Library l;
    l.fake.refuse_texts_containing(
        "poison", test_support::OpenAiFake::error_reply(400, "input is not valid", "invalid_request_error"));
    const auto target = l.home / "T";
    write(target / "mixed" / "march.pdf", "invoice for march");
    write(target / "mixed" / "april.pdf", "invoice for april");
    write(target / "mixed" / "bad.pdf", "poison text");
    write(target / "garden" / "notes.pdf", "garden notes");
    l.start();
    std::vector<nlohmann::json> items;
    {
        ManualTicker ticker(l.clock);
        auto stream = common::block_on(l.service->embedding_dir_stream(target));
        ASSERT_TRUE(stream.has_value());
        while (auto item = common::block_on((*stream)())) {
            items.push_back(*item);
        }
    }
    std::vector<nlohmann::json> failed;
    std::copy_if(items.begin(), items.end(), std::back_inserter(failed),
                 [](const auto& item) { return item["event"] != "classifyProcess"; });
    ASSERT_EQ(failed.size(), 1U) << nlohmann::json(items).dump();
    EXPECT_EQ(failed[0]["event"], "docFailed");
    EXPECT_EQ(failed[0]["data"]["file"], (target / "mixed" / "bad.pdf").string());
    EXPECT_THAT(failed[0]["data"]["reason"].get<std::string>(), testing::HasSubstr("input is not valid"));
    EXPECT_EQ(items.back(),
              (nlohmann::json{{"event", "classifyProcess"}, {"data", {{"src", 2}, {"total", 2}}}}));
    auto s = l.snapshot();
    EXPECT_TRUE(has_vector_like(s.profiles.at(path_key(target / "mixed")), kInvoice));
    EXPECT_EQ(s.entries.at(path_key(target / "mixed" / "bad.pdf")).embedding, std::nullopt);
    EXPECT_LE(requests_containing(l, "poison"), 3U);

    // Neither the background retries of the next minutes nor a sort of the document ask again.
    const std::size_t sent = requests_containing(l, "poison");
    l.wait_until([] { return false; }, 1000ms, 3s);
    EXPECT_EQ(l.classify(target / "mixed" / "bad.pdf", target), "");
    EXPECT_EQ(requests_containing(l, "poison"), sent);
    l.stop();
}

}  // namespace
}  // namespace profile_sync
