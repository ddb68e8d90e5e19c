// The best-folder match of one 1024-value embedding against 100 and 10,000 folders of three random unit
// vectors (300 and 30,000 vectors), beside the plain per-pair cosine loop and numpy on the same vectors.
// Before timing, 10^5 random pairs are checked to score bit for bit as the plain loop does.
// Also the directory refresh of a tree of 10,000 files (100 folders of 100 pdf, docx and txt files, warm
// cache) beside GNU find listing the same tree two levels deep.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "common/async/runtime.hpp"
#include "common/process.hpp"
#include "profile_sync/profiles.hpp"
#include "profile_sync/queue.hpp"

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

BENCHMARK(BM_RefreshDirCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GnuFind)->Unit(benchmark::kMillisecond)->UseRealTime();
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
