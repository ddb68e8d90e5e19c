// The best-folder match of one 1024-value embedding against 100 and 10,000 folders of three random unit
// vectors (300 and 30,000 vectors), beside the plain per-pair cosine loop and numpy on the same vectors.
// Before timing, 10^5 random pairs are checked to score bit for bit as the plain loop does.
// Also the directory refresh of a tree of 10,000 files (100 folders of 100 pdf, docx and txt files, warm
// cache) beside GNU find listing the same tree two levels deep, how long the refresh holds the queue's lock,
// and the whole way of a watched folder of 1,000 files to every entry embedded and every folder profiled,
// with an embedding endpoint on loopback that answers at once. And 2,000 documents copied into a watched
// folder until all are embedded and the folder profiled, beside the same texts embedded one by one against
// the same loopback endpoint. And the store at its largest: 1,000,000 documents of 1,024 values (and
// 300,000 of 3,072) saved to embedding.bin and loaded again, with the time and the peak memory of each,
// beside a plain read of the same file into memory. A summary after the table sets each figure beside its
// reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/async/clock.hpp"
#include "common/async/runtime.hpp"
#include "common/process.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/profiles.hpp"
#include "profile_sync/queue.hpp"
#include "profile_sync/service.hpp"
#include "profile_sync/state.hpp"
#include "test_support/openai_fake.hpp"

namespace {

namespace ps = profile_sync;
constexpr std::size_t kDim = 1024;
constexpr std::size_t kFiles = 16;

ps::Vector random_unit(std::mt19937& random) {
    std::normal_distribution<float> normal(0.0F, 1.0F);
    ps::Vector v(kDim);
    float norm = 0.0F;
    for (float& x : v) {
        x = normal(random);
        norm += x * x;
    }
    for (float& x : v) {
        x /= std::sqrt(norm);
    }
    return v;
}

struct Data {
    std::vector<ps::DirectoryCandidate> candidates;
    std::vector<ps::Vector> files;
    std::unique_ptr<ps::MatchIndex> index;
};

const Data& data(std::size_t folders) {
    static std::map<std::size_t, Data> all;
    auto [it, added] = all.try_emplace(folders);
    if (added) {
        std::mt19937 random(static_cast<unsigned>(folders));
        for (std::size_t f = 0; f < folders; ++f) {
            ps::DirectoryCandidate c{"/target/folder" + std::to_string(f), {}};
            for (int v = 0; v < 3; ++v) {
                c.vectors.push_back(random_unit(random));
            }
            it->second.candidates.push_back(std::move(c));
        }
        for (std::size_t i = 0; i < kFiles; ++i) {
            it->second.files.push_back(random_unit(random));
        }
        it->second.index = std::make_unique<ps::MatchIndex>(it->second.candidates);
    }
    return it->second;
}

// 10^5 random (file, vector) pairs must score exactly as the plain loop does, or nothing is timed.
bool scores_match_the_plain_loop() {
    const Data& d = data(10000);
    std::mt19937 random(99);
    std::size_t checked = 0;
    while (checked < 100000) {
        const ps::Vector file = random_unit(random);
        const std::vector<float> scores = d.index->scores(file);
        for (int k = 0; k < 25000; ++k, ++checked) {
            const std::size_t s = random() % scores.size();
            const float plain = ps::cosine_similarity(file, d.candidates[s / 3].vectors[s % 3]);
            if (std::bit_cast<std::uint32_t>(plain) != std::bit_cast<std::uint32_t>(scores[s])) {
                std::fprintf(stderr, "score %zu differs: %.9g against %.9g\n", s, scores[s], plain);
                return false;
            }
        }
    }
    return true;
}

void BM_BestDirectoryMatch(benchmark::State& state) {
    const Data& d = data(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ps::best_directory_match(d.files[i++ % kFiles], *d.index));
    }
    state.counters["vectors"] = static_cast<double>(d.index->vector_count());
}

// The Part's own loop: one cosine similarity per pair, the first strictly best kept.
void BM_PlainLoop(benchmark::State& state) {
    const Data& d = data(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const ps::Vector& file = d.files[i++ % kFiles];
        ps::Match best;
        for (const auto& c : d.candidates) {
            for (const auto& v : c.vectors) {
                const float score = ps::cosine_similarity(file, v);
                if (score > best.score) {
                    best = {c.name, score};
                }
            }
        }
        benchmark::DoNotOptimize(best);
    }
}

void write_floats(const std::string& path, const std::vector<const ps::Vector*>& rows) {
    std::ofstream out(path, std::ios::binary);
    for (const auto* row : rows) {
        out.write(reinterpret_cast<const char*>(row->data()),
                  static_cast<std::streamsize>(row->size() * sizeof(float)));
    }
}

// numpy on the same vectors, timed inside Python; the figure is its mean time per file.
void BM_Numpy(benchmark::State& state) {
    const Data& d = data(static_cast<std::size_t>(state.range(0)));
    char dir_template[] = "/tmp/profile-sync-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (!dir) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::vector<const ps::Vector*> rows;
    for (const auto& c : d.candidates) {
        for (const auto& v : c.vectors) {
            rows.push_back(&v);
        }
    }
    std::vector<const ps::Vector*> files;
    for (const auto& f : d.files) {
        files.push_back(&f);
    }
    const std::string vectors = std::string(dir) + "/vectors.f32";
    const std::string file_rows = std::string(dir) + "/files.f32";
    write_floats(vectors, rows);
    write_floats(file_rows, files);
    const std::string repeats = rows.size() > 1000 ? "20" : "2000";
    auto run = common::process::output(
        common::process::Command("/usr/bin/python3")
            .args({TESSARY_BENCH_DIR "/match_numpy.py", vectors, std::to_string(rows.size()),
                   std::to_string(kDim), file_rows, std::to_string(kFiles), repeats}));
    std::remove(vectors.c_str());
    std::remove(file_rows.c_str());
    ::rmdir(dir);
    if (!run || !run->status.success()) {
        state.SkipWithError("python3 with numpy did not run");
        return;
    }
    const double seconds = std::strtod(run->stdout_text.c_str(), nullptr);
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
}

// The generated tree, made once and removed at exit.
const std::filesystem::path& refresh_tree() {
    static const struct Tree {
        std::filesystem::path root;
        Tree() {
            char dir_template[] = "/tmp/profile-sync-tree-XXXXXX";
            root = ::mkdtemp(dir_template);
            const char* kinds[] = {"pdf", "docx", "txt"};
            for (int f = 0; f < 100; ++f) {
                const auto folder = root / ("folder" + std::to_string(f));
                std::filesystem::create_directory(folder);
                for (int i = 0; i < 100; ++i) {
                    std::ofstream(folder / ("file" + std::to_string(i) + "." + kinds[i % 3])) << "x";
                }
            }
        }
        ~Tree() { std::filesystem::remove_all(root); }
    } tree;
    return tree.root;
}

void BM_RefreshDirCache(benchmark::State& state) {
    const auto& root = refresh_tree();
    std::size_t queued = 0;
    for (auto _ : state) {
        ps::EmbeddingQueue queue;
        auto done = common::block_on(ps::refresh_dir_cache(queue, root));
        if (!done) {
            state.SkipWithError("refresh failed");
            return;
        }
        queued = queue.entries.size();
    }
    state.counters["entries"] = static_cast<double>(queued);
}

void BM_GnuFind(benchmark::State& state) {
    const auto& root = refresh_tree();
    for (auto _ : state) {
        auto child =
            common::process::spawn(common::process::Command("find")
                                       .args({root.string(), "-maxdepth", "2", "-printf", "%y %T@ %p\n"})
                                       .set_stdout(common::process::Stdio::null()));
        if (!child || !child->wait()) {
            state.SkipWithError("find did not run");
            return;
        }
    }
}

// How long the refresh holds the queue's lock: a probe thread takes the lock whenever it is free and times
// each stretch in which it is not. Nothing else locks this queue, so the stretch is the refresh's append.
void BM_RefreshQueueLockHold(benchmark::State& state) {
    const auto& root = refresh_tree();
    std::vector<double> holds;
    for (auto _ : state) {
        ps::EmbeddingQueue queue;
        std::atomic<bool> done{false};
        double longest = 0;
        std::thread probe([&] {
            std::optional<std::chrono::steady_clock::time_point> taken;
            while (!done.load(std::memory_order_relaxed)) {
                const bool free = queue.mutex.try_lock().has_value();
                const auto now = std::chrono::steady_clock::now();
                if (!free && !taken) {
                    taken = now;
                } else if (free && taken) {
                    longest =
                        std::max(longest, std::chrono::duration<double, std::micro>(now - *taken).count());
                    taken.reset();
                }
            }
        });
        auto refreshed = common::block_on(ps::refresh_dir_cache(queue, root));
        // The append is over once the refresh returns; the probe needs one more look to close the stretch.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done = true;
        probe.join();
        if (!refreshed) {
            state.SkipWithError("refresh failed");
            return;
        }
        holds.push_back(longest);
    }
    std::sort(holds.begin(), holds.end());
    state.counters["hold_us_median"] = holds[holds.size() / 2];
    state.counters["hold_us_max"] = holds.back();
}

// 10 folders of 100 pdf and docx files, each with a text of its own, made once and removed at exit.
const std::filesystem::path& watch_tree() {
    static const struct Tree {
        std::filesystem::path root;
        Tree() {
            char dir_template[] = "/tmp/profile-sync-watch-XXXXXX";
            root = ::mkdtemp(dir_template);
            for (int f = 0; f < 10; ++f) {
                const auto folder = root / ("topic" + std::to_string(f));
                std::filesystem::create_directory(folder);
                for (int i = 0; i < 100; ++i) {
                    std::ofstream(folder / ("doc" + std::to_string(i) + (i % 2 ? ".pdf" : ".docx")))
                        << "document " << f << "-" << i;
                }
            }
        }
        ~Tree() { std::filesystem::remove_all(root); }
    } tree;
    return tree.root;
}
constexpr std::size_t kWatchEntries = 1000 + 10 + 1;
constexpr std::size_t kWatchFolders = 10 + 1;

// The service's tasks that sleep on its clock between passes: monitor, embedding and profile.
constexpr std::size_t kClockTasks = 3;

// From watch_folder until every entry of the tree is stored and every folder has its profile. The service
// runs as the program runs it, with its state in a fresh folder, the document text read straight from the
// file and the embeddings from the loopback fake through the model hub's client on a fresh cache. Arg 0:
// a manual clock, moved on by one second as soon as every clock-driven task waits on it, so the figure is
// the work without the passes' waits; arg 1: the real clock, waits included.
void BM_WatchToProfiled(benchmark::State& state) {
    const bool real_time = state.range(0) == 1;
    const auto& root = watch_tree();
    test_support::OpenAiFake fake;
    for (auto _ : state) {
        char dir_template[] = "/tmp/profile-sync-state-XXXXXX";
        const std::filesystem::path state_dir = ::mkdtemp(dir_template);
        common::ManualClock manual;
        model_hub::EmbeddingCache cache;
        std::mutex mutex;
        std::condition_variable progress;
        std::size_t stored = 0;
        std::size_t profiled = 0;
        ps::ServiceOptions options;
        options.clock = real_time ? &common::real_clock() : &manual;
        options.state_dir = [state_dir] { return tl::expected<std::filesystem::path, ps::Error>(state_dir); };
        options.sources.text =
            [](std::filesystem::path path) -> ps::Task<tl::expected<std::string, ps::Error>> {
            std::ifstream in(path);
            co_return std::string(std::istreambuf_iterator<char>(in), {});
        };
        options.sources.embed = [&](std::string text,
                                    bool use_local) -> ps::Task<tl::expected<ps::Vector, ps::Error>> {
            // Named, not braced in the call: a temporary in a co_await argument is destroyed twice by GCC 12.
            model_hub::EmbeddingEndpoint endpoint{fake.url(), "k", "m"};
            model_hub::CallOptions call;
            auto v =
                co_await model_hub::compute_text_embedding(cache, std::move(endpoint), std::move(text),
                                                           use_local, std::move(call), "profile_sync::queue");
            if (!v) {
                co_return tl::unexpected(ps::Error{ps::Error::Kind::Embedding, v.error().text});
            }
            co_return std::move(*v);
        };
        options.on_stored = [&](const ps::DirEntry&) {
            std::lock_guard lock(mutex);
            ++stored;
            progress.notify_all();
        };
        options.on_profile = [&](const std::string&, const ps::DirProfile&) {
            std::lock_guard lock(mutex);
            ++profiled;
            progress.notify_all();
        };
        auto service =
            std::make_shared<ps::Service>(std::make_shared<std::atomic<bool>>(false), std::move(options));
        service->start();
        auto finished = [&] { return stored >= kWatchEntries && profiled >= kWatchFolders; };
        std::atomic<bool> stopping{false};
        std::atomic<bool> draining{false};
        // Moves the manual clock on whenever every clock-driven task waits for it; while the service stops,
        // at once, since the stop waits for the tasks' next pass.
        std::thread ticker;
        if (!real_time) {
            ticker = std::thread([&] {
                while (!stopping) {
                    if (draining) {
                        manual.advance(std::chrono::seconds(1));
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    } else if (manual.wait_for_sleepers(kClockTasks, std::chrono::milliseconds(20))) {
                        manual.advance(std::chrono::seconds(1));
                    }
                }
            });
        }
        const auto start = std::chrono::steady_clock::now();
        auto watched = common::block_on(service->watch_folder(root.string()));
        bool complete = false;
        {
            std::unique_lock lock(mutex);
            complete = progress.wait_for(lock, std::chrono::seconds(120), finished);
        }
        const auto end = std::chrono::steady_clock::now();
        draining = true;
        common::block_on(service->stop());
        stopping = true;
        if (ticker.joinable()) {
            ticker.join();
        }
        service.reset();
        std::filesystem::remove_all(state_dir);
        if (!watched || !complete) {
            state.SkipWithError(!watched ? "watch_folder failed"
                                         : "not every entry stored and profiled in 120 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["entries"] = static_cast<double>(kWatchEntries);
    state.counters["folders"] = static_cast<double>(kWatchFolders);
}

constexpr std::size_t kCopied = 2000;

// 2,000 documents with a text of their own, made once outside any watched folder and removed at exit.
const std::filesystem::path& copy_source() {
    static const struct Source {
        std::filesystem::path root;
        Source() {
            char dir_template[] = "/tmp/profile-sync-copy-XXXXXX";
            root = ::mkdtemp(dir_template);
            for (std::size_t i = 0; i < kCopied; ++i) {
                std::ofstream(root / ("doc" + std::to_string(i) + (i % 2 ? ".pdf" : ".docx")))
                    << "copied document number " << i << " about topic " << i % 7;
            }
        }
        ~Source() { std::filesystem::remove_all(root); }
    } source;
    return source.root;
}

// The loopback embedding endpoint of the copy figures: one 1024-value vector of its own per text, answered
// after `delay` (0: at once; a small local model takes some milliseconds).
void answer_embeddings_after(test_support::OpenAiFake& fake, std::chrono::milliseconds delay) {
    fake.server().on("POST", ".*/embeddings", [delay](const test_support::RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        std::string text;
        if (body.is_object() && body.contains("input")) {
            text = body["input"].is_array() ? body["input"][0].dump() : body["input"].dump();
        }
        return test_support::Reply(200, test_support::OpenAiFake::embeddings_body(
                                            {test_support::OpenAiFake::vector_for(text, kDim)}))
            .after(delay);
    });
}

ps::EmbeddingSources plain_sources(test_support::OpenAiFake& fake, model_hub::EmbeddingCache& cache) {
    ps::EmbeddingSources sources;
    sources.text = [](std::filesystem::path path) -> ps::Task<tl::expected<std::string, ps::Error>> {
        std::ifstream in(path);
        co_return std::string(std::istreambuf_iterator<char>(in), {});
    };
    sources.embed = [&fake, &cache](std::string text,
                                    bool use_local) -> ps::Task<tl::expected<ps::Vector, ps::Error>> {
        // Named, not braced in the call: a temporary in a co_await argument is destroyed twice by GCC 12.
        model_hub::EmbeddingEndpoint endpoint{fake.url(), "k", "m"};
        model_hub::CallOptions call;
        auto v = co_await model_hub::compute_text_embedding(
            cache, std::move(endpoint), std::move(text), use_local, std::move(call), "profile_sync::queue");
        if (!v) {
            co_return tl::unexpected(ps::Error{ps::Error::Kind::Embedding, v.error().text});
        }
        co_return std::move(*v);
    };
    return sources;
}

// The reference of the copy figure: the 2,000 documents' texts embedded one after the other, straight
// through the same client, cache and loopback endpoint. Arg: the endpoint's delay in milliseconds.
void BM_EmbedOneByOne(benchmark::State& state) {
    const auto& source = copy_source();
    test_support::OpenAiFake fake;
    answer_embeddings_after(fake, std::chrono::milliseconds(state.range(0)));
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
        files.push_back(entry.path());
    }
    for (auto _ : state) {
        model_hub::EmbeddingCache cache;
        const auto sources = plain_sources(fake, cache);
        const bool all = common::block_on([&]() -> ps::Task<bool> {
            for (const auto& file : files) {
                auto text = co_await sources.text(file);
                if (!text || !co_await sources.embed(std::move(*text), false)) {
                    co_return false;
                }
            }
            co_return true;
        });
        if (!all) {
            state.SkipWithError("an embedding failed");
            return;
        }
    }
}

// 2,000 documents copied into a watched folder, from the first copy until every one is stored and the
// folder's profile was computed after the last of them; the service runs on the real clock, as the program
// runs it. Arg: the endpoint's delay in milliseconds.
void BM_CopyIntoWatched(benchmark::State& state) {
    const auto& source = copy_source();
    test_support::OpenAiFake fake;
    answer_embeddings_after(fake, std::chrono::milliseconds(state.range(0)));
    for (auto _ : state) {
        char dir_template[] = "/tmp/profile-sync-copied-XXXXXX";
        const std::filesystem::path work = ::mkdtemp(dir_template);
        const auto watched = work / "W";
        std::filesystem::create_directories(watched);
        std::filesystem::create_directories(work / "state");
        model_hub::EmbeddingCache cache;
        std::mutex mutex;
        std::condition_variable progress;
        std::size_t stored = 0;
        bool profiled_after_last = false;
        const std::string folder_key = ps::path_key(watched);
        ps::ServiceOptions options;
        options.state_dir = [dir = work / "state"] {
            return tl::expected<std::filesystem::path, ps::Error>(dir);
        };
        options.sources = plain_sources(fake, cache);
        options.on_stored = [&](const ps::DirEntry& entry) {
            if (entry.type == ps::EntryType::File) {
                std::lock_guard lock(mutex);
                ++stored;
                profiled_after_last = false;
                progress.notify_all();
            }
        };
        options.on_profile = [&](const std::string& key, const ps::DirProfile&) {
            std::lock_guard lock(mutex);
            if (key == folder_key && stored >= kCopied) {
                profiled_after_last = true;
                progress.notify_all();
            }
        };
        auto service =
            std::make_shared<ps::Service>(std::make_shared<std::atomic<bool>>(false), std::move(options));
        service->start();
        const bool watching = common::block_on(service->watch_folder(watched.string())).has_value();
        // The empty folder's own entry and profile come first, as they would for a folder watched earlier.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto start = std::chrono::steady_clock::now();
        for (const auto& entry : std::filesystem::directory_iterator(source)) {
            std::filesystem::copy_file(entry.path(), watched / entry.path().filename());
        }
        bool complete = false;
        {
            std::unique_lock lock(mutex);
            complete = progress.wait_for(lock, std::chrono::seconds(600),
                                         [&] { return stored >= kCopied && profiled_after_last; });
        }
        const auto end = std::chrono::steady_clock::now();
        common::block_on(service->stop());
        service.reset();
        std::filesystem::remove_all(work);
        if (!watching || !complete) {
            state.SkipWithError(!watching ? "watch_folder failed" : "not all stored and profiled in 600 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// ---- the store at its largest ----

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
    }
    return -1;
}

// Gives freed memory back to the system, so that what the process holds is what it uses, and starts the
// peak anew there.
void reset_peak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::filesystem::path store_dir() {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
               ("profile_sync_bench_store_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

ps::ProfileSync store_instance(const std::filesystem::path& dir) {
    return ps::ProfileSync::create(std::make_shared<std::atomic<bool>>(false),
                                   [dir] { return tl::expected<std::filesystem::path, ps::Error>(dir); });
}

// `documents` files of `dim` values in folders of 1,000, each folder with a profile of three vectors.
void fill_store(ps::ProfileCache& cache, std::size_t documents, std::size_t dim) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
    for (std::size_t i = 0; i < documents; ++i) {
        ps::DirEntry e;
        const std::string folder = "/home/user/Documents/library/folder" + std::to_string(i / 1000);
        e.name = "document number " + std::to_string(i) + ".pdf";
        e.path = folder + "/" + e.name;
        ps::Vector v(dim, static_cast<float>(i % 97) / 97.0F);
        v[i % dim] = 1.0F;
        e.embedding = std::move(v);
        e.modified = when;
        e.type = ps::EntryType::File;
        e.event_kind = {ps::SyncEventKind::Refresh, {}};
        cache.entries.emplace(e.path.native(), std::move(e));
        if (i % 1000 == 999) {
            cache.profiles.emplace(folder,
                                   ps::DirProfile{folder, std::vector<ps::Vector>(3, ps::Vector(dim, 0.5F))});
        }
    }
}

void remove_store(const std::filesystem::path& dir) {
    if (!std::getenv("TESSARY_KEEP_TEST_FILES")) {
        std::filesystem::remove_all(dir);
    }
}

const std::filesystem::path& store_of(std::size_t documents, std::size_t dim) {
    static std::map<std::pair<std::size_t, std::size_t>, std::filesystem::path> dirs;
    auto [it, added] = dirs.try_emplace({documents, dim});
    if (added) {
        it->second = store_dir() / (std::to_string(documents) + "x" + std::to_string(dim));
        std::filesystem::create_directories(it->second);
    }
    return it->second;
}

// The save of a store built in memory; the peak counts what the save holds beside the store.
void BM_StoreSave(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const auto dim = static_cast<std::size_t>(state.range(1));
    const auto& dir = store_of(documents, dim);
    for (auto _ : state) {
        state.PauseTiming();
        double extra = 0;
        {
            auto sync = store_instance(dir);
            fill_store(*sync.cache(), documents, dim);
            reset_peak();
            const double held = status_mib("VmRSS");
            state.ResumeTiming();
            auto saved = common::block_on(sync.save_sync_state());
            state.PauseTiming();
            if (!saved) {
                state.SkipWithError(saved.error().to_string().c_str());
                return;
            }
            extra = status_mib("VmHWM") - held;
            state.counters["store_mib"] = held;
        }
        state.counters["peak_beside_store_mib"] = extra;
        state.counters["file_mib"] =
            static_cast<double>(std::filesystem::file_size(dir / ps::kEmbeddingFile)) / 1048576.0;
        state.ResumeTiming();
    }
}

// A start's load of the file BM_StoreSave wrote: the peak is all the load holds.
void BM_StoreLoad(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const auto& dir = store_of(documents, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        reset_peak();
        const double before = status_mib("VmRSS");
        std::size_t loaded = 0;
        {
            auto sync = store_instance(dir);
            auto report = common::block_on(sync.load_sync_state());
            if (!report || report->embedding.outcome != ps::FileLoad::Outcome::Loaded) {
                state.SkipWithError(report ? report->embedding.text.c_str()
                                           : report.error().to_string().c_str());
                return;
            }
            loaded = report->embedding.entries;
            state.counters["peak_mib"] = status_mib("VmHWM") - before;
            state.PauseTiming();
        }
        state.ResumeTiming();
        if (loaded != documents) {
            state.SkipWithError("the load did not give every document back");
            return;
        }
    }
}

// The reference: the same file read into memory whole, as a load before decoding read it.
void BM_StorePlainRead(benchmark::State& state) {
    const auto& dir =
        store_of(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        reset_peak();
        const double before = status_mib("VmRSS");
        auto bytes = common::fs::read_file(dir / ps::kEmbeddingFile, ps::kEmbeddingLimit);
        if (!bytes) {
            state.SkipWithError(common::fs::to_string(bytes.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(bytes->data());
        state.counters["peak_mib"] = status_mib("VmHWM") - before;
    }
    remove_store(dir);
}

// Keeps the real time per iteration of every run, so that the summary can set figures beside references.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OutputOptions(OO_Tabular)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                seconds_[run.benchmark_name()].push_back(run.real_accumulated_time /
                                                         static_cast<double>(run.iterations));
                counters_[run.benchmark_name()] = run.counters;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median over repetitions, in milliseconds; nothing when the benchmark did not run.
    std::optional<double> ms(const std::string& name) const {
        auto it = seconds_.find(name);
        if (it == seconds_.end()) {
            return std::nullopt;
        }
        std::vector<double> all = it->second;
        std::sort(all.begin(), all.end());
        return all[all.size() / 2] * 1000.0;
    }
    std::optional<double> counter(const std::string& name, const std::string& key) const {
        auto it = counters_.find(name);
        if (it == counters_.end() || !it->second.contains(key)) {
            return std::nullopt;
        }
        return it->second.at(key).value;
    }

  private:
    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, benchmark::UserCounters> counters_;
};

void print_summary(const SummaryReporter& report) {
    double load[1] = {0};
    const int loads = ::getloadavg(load, 1);
    std::printf("\nSummary (%u cores, load average %.2f)\n", std::thread::hardware_concurrency(),
                loads == 1 ? load[0] : -1.0);
    const auto refresh = report.ms("BM_RefreshDirCache/real_time");
    const auto find = report.ms("BM_GnuFind/real_time");
    if (refresh && find) {
        std::printf(
            "refresh of 10,000 files: %.1f ms; reference GNU find -maxdepth 2 -printf: %.1f ms; "
            "ratio %.2f (target at most 2.00): %s\n",
            *refresh, *find, *refresh / *find, *refresh <= 2 * *find ? "met" : "NOT MET");
    }
    const auto median = report.counter("BM_RefreshQueueLockHold/real_time", "hold_us_median");
    const auto longest = report.counter("BM_RefreshQueueLockHold/real_time", "hold_us_max");
    if (median && longest && refresh) {
        std::printf(
            "queue lock held by one refresh: median %.0f us, longest %.0f us (%.1f%% of the refresh)\n",
            *median, *longest, *median / (*refresh * 10.0));
    }
    for (const char* delay : {"0", "5"}) {
        const auto one_by_one =
            report.ms(std::string("BM_EmbedOneByOne/") + delay + "/iterations:1/real_time");
        const auto copied =
            report.ms(std::string("BM_CopyIntoWatched/") + delay + "/iterations:1/manual_time");
        if (one_by_one && copied) {
            std::printf(
                "2,000 documents copied into a watched folder to all embedded and the folder profiled, "
                "endpoint answering after %s ms: %.0f ms; reference the same texts embedded one by one: %.0f "
                "ms; ratio %.2f (target at most 3.00): %s\n",
                delay, *copied, *one_by_one, *copied / *one_by_one,
                *copied <= 3 * *one_by_one ? "met" : "NOT MET");
        }
    }
    for (const char* store : {"1000000/1024", "300000/1024", "300000/3072"}) {
        const std::string tail = std::string("/") + store + "/iterations:1/real_time";
        const auto save = report.ms("BM_StoreSave" + tail);
        const auto load = report.ms("BM_StoreLoad" + tail);
        const auto read = report.ms("BM_StorePlainRead" + tail);
        if (save && load && read) {
            std::printf(
                "store of %s documents/values (embedding.bin %.0f MiB, %.0f MiB in memory): save %.0f ms "
                "holding %.0f MiB beside the store; load %.0f ms, peak %.0f MiB; reference a plain read of "
                "the file: %.0f ms, peak %.0f MiB; load/read peak %.2f (target below 2.00, the file not "
                "held twice): %s\n",
                store, report.counter("BM_StoreSave" + tail, "file_mib").value_or(-1),
                report.counter("BM_StoreSave" + tail, "store_mib").value_or(-1), *save,
                report.counter("BM_StoreSave" + tail, "peak_beside_store_mib").value_or(-1), *load,
                report.counter("BM_StoreLoad" + tail, "peak_mib").value_or(-1), *read,
                report.counter("BM_StorePlainRead" + tail, "peak_mib").value_or(-1),
                report.counter("BM_StoreLoad" + tail, "peak_mib").value_or(0) /
                    report.counter("BM_StorePlainRead" + tail, "peak_mib").value_or(1),
                report.counter("BM_StoreLoad" + tail, "peak_mib").value_or(0) <
                        2 * report.counter("BM_StorePlainRead" + tail, "peak_mib").value_or(0)
                    ? "met"
                    : "NOT MET");
        }
    }
    const auto manual = report.ms("BM_WatchToProfiled/0/iterations:1/manual_time");
    const auto real = report.ms("BM_WatchToProfiled/1/iterations:1/manual_time");
    if (manual || real) {
        std::printf(
            "watch_folder of 1,000 files to all embedded and profiled (no target): manual clock %.0f ms, "
            "real clock %.0f ms\n",
            manual.value_or(-1), real.value_or(-1));
    }
}

BENCHMARK(BM_RefreshDirCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GnuFind)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshQueueLockHold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchToProfiled)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbedOneByOne)->Arg(0)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyIntoWatched)->Arg(0)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Each store is saved, loaded and read in this order, one after the other; the plain read removes it.
BENCHMARK(BM_StoreSave)->Args({1000000, 1024})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoad)->Args({1000000, 1024})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePlainRead)
    ->Args({1000000, 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The size of a user's store seen in the field: 300,000 documents of 1,024 values.
BENCHMARK(BM_StoreSave)->Args({300000, 1024})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoad)->Args({300000, 1024})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePlainRead)
    ->Args({300000, 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSave)->Args({300000, 3072})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoad)->Args({300000, 3072})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePlainRead)
    ->Args({300000, 3072})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BestDirectoryMatch)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoop)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Numpy)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!scores_match_the_plain_loop()) {
        return 1;
    }
    std::fprintf(stderr, "100000 random pairs score bit for bit as the plain loop\n");
    benchmark::Initialize(&argc, argv);
    SummaryReporter report;
    benchmark::RunSpecifiedBenchmarks(&report);
    print_summary(report);
    benchmark::Shutdown();
    return 0;
}
