// Token counting throughput of each carried tokenizer on a mixed 1 MiB text: the token-count test corpus
// (prose, code, many scripts, emoji, added tokens, runs of spaces and digits) repeated; and the first use of
// each kind, its loading included. The run ends with our encodings of the text and the reference
// implementation's (scripts/tokenizers/reference-throughput.js under node) taken in turn, and a table of the
// medians of both with their ratio, the counts and the first-use times. --no_reference leaves the reference
// out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/tokens.hpp"

namespace {

const std::string& mixed_text() {
    static const std::string text = [] {
        std::ifstream in(std::string(TESSARY_UTILS_TESTDATA) + "/corpus.txt", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string corpus = bytes.str();
        std::string out;
        while (!corpus.empty() && out.size() < (1U << 20))
            out += corpus;
        return out;
    }();
    return text;
}

// The first count of a kind in the process, which loads its definition: registered ahead of the throughput
// figures, which load it first otherwise.
void first_use(benchmark::State& state, utils::TokenizerKind kind) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::count_tokens("a short title", kind));
    }
}
BENCHMARK_CAPTURE(first_use, qwen25, utils::TokenizerKind::Qwen25)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(first_use, qwen3, utils::TokenizerKind::Qwen3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(first_use, bgem3, utils::TokenizerKind::BgeM3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void count_tokens(benchmark::State& state, utils::TokenizerKind kind) {
    const std::string& text = mixed_text();
    benchmark::DoNotOptimize(utils::count_tokens("load", kind));  // loading is not part of the figure
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = utils::count_tokens(text, kind);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

BENCHMARK_CAPTURE(count_tokens, qwen25, utils::TokenizerKind::Qwen25)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count_tokens, qwen3, utils::TokenizerKind::Qwen3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count_tokens, bgem3, utils::TokenizerKind::BgeM3)->Unit(benchmark::kMillisecond);

constexpr const char* kKinds[] = {"qwen25", "qwen3", "bgem3"};
constexpr utils::TokenizerKind kKindValues[] = {utils::TokenizerKind::Qwen25, utils::TokenizerKind::Qwen3,
                                                utils::TokenizerKind::BgeM3};
constexpr double kThroughputTarget = 15.0;
constexpr double kFirstUseTargetMs = 200.0;
constexpr int kRounds = 11;

// Keeps the first-use times of the runs while the console shows them as usual.
class Collector : public benchmark::ConsoleReporter {
  public:
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            for (const char* kind : kKinds) {
                if (run.benchmark_name().rfind(std::string("first_use/") + kind + "/", 0) == 0)
                    first_use_ms[kind] = run.GetAdjustedRealTime();
                if (run.benchmark_name() == std::string("count_tokens/") + kind)
                    counted.insert(kind);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> first_use_ms;
    std::set<std::string> counted;  // the kinds whose throughput ran, which are then compared
};

// The reference under node, encoding the same text once per request (reference-throughput.js --serve).
class Reference {
  public:
    bool start() {
        const std::string script =
            std::string(TESSARY_SOURCE_DIR) + "/scripts/tokenizers/reference-throughput.js";
        const std::string corpus = std::string(TESSARY_UTILS_TESTDATA) + "/corpus.txt";
        std::vector<std::string> args = {"node", script,   TESSARY_NPM_DIR, TESSARY_TOKENIZERS_DIR,
                                         corpus, "--serve"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0)
            return false;
        if (pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        if (rc != 0 || from_ == nullptr) {
            pid_ = -1;
            return false;
        }
        char line[256];
        while (std::fgets(line, sizeof line, from_) != nullptr) {
            char kind[16];
            double ms = 0;
            if (std::sscanf(line, "load %15s %lf", kind, &ms) == 2)
                load_ms[kind] = ms;
            if (std::strncmp(line, "ready ", 6) == 0)
                return true;
        }
        return false;
    }

    // The time of one encoding in milliseconds and its token count.
    std::optional<std::pair<double, double>> encode(const char* kind) {
        const std::string request = std::string(kind) + "\n";
        if (write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return std::nullopt;
        char line[256];
        char answered[16];
        double ms = 0, tokens = 0;
        if (std::fgets(line, sizeof line, from_) == nullptr ||
            std::sscanf(line, "%15s %lf %lf", answered, &ms, &tokens) != 3 ||
            std::strcmp(answered, kind) != 0) {
            return std::nullopt;
        }
        return std::pair{ms, tokens};
    }

    ~Reference() {
        if (to_ >= 0)
            ::close(to_);
        if (from_ != nullptr)
            std::fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    std::map<std::string, double> load_ms;

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

std::string load_average() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Our encodings and the reference's of the same text in turn, after one of each as a warm-up, the order
// changing from round to round; the medians of both, side by side.
void compare(Reference* reference, const Collector& runs) {
    const auto& first_use_ms = runs.first_use_ms;
    const std::string& text = mixed_text();
    const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    const auto ours = [&](utils::TokenizerKind kind, std::size_t& tokens) {
        const auto start = std::chrono::steady_clock::now();
        tokens = utils::count_tokens(text, kind);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::printf("\n%u cores; load %s; %d rounds each, ours and the reference's in turn\n",
                std::thread::hardware_concurrency(), load_average().c_str(), kRounds);
    std::printf("%-7s %11s %11s %7s %7s %12s %12s %13s %12s\n", "kind", "ours MiB/s", "ref MiB/s", "ratio",
                "target", "ours tokens", "ref tokens", "first use ms", "ref load ms");
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        const char* kind = kKinds[k];
        if (runs.counted.count(kind) == 0) {
            // Filtered out: only the first use, if that ran.
            if (const auto first = first_use_ms.find(kind); first != first_use_ms.end()) {
                std::printf("%-7s %11s %11s %7s %7s %12s %12s %13.1f %12s\n", kind, "-", "-", "-", "-", "-",
                            "-", first->second, "-");
            }
            continue;
        }
        std::size_t tokens = 0;
        std::vector<double> ours_ms, ref_ms;
        double ref_tokens = -1;
        bool ref_ok = reference != nullptr;
        (void)ours(kKindValues[k], tokens);
        if (ref_ok)
            ref_ok = reference->encode(kind).has_value();
        for (int round = 0; round < kRounds; ++round) {
            const auto run_reference = [&] {
                if (!ref_ok)
                    return;
                const auto answer = reference->encode(kind);
                ref_ok = answer.has_value();
                if (ref_ok) {
                    ref_ms.push_back(answer->first);
                    ref_tokens = answer->second;
                }
            };
            if (round % 2 == 1)
                run_reference();
            ours_ms.push_back(ours(kKindValues[k], tokens));
            if (round % 2 == 0)
                run_reference();
        }
        const double ours_rate = mib / (median(ours_ms) / 1000.0);
        const auto first = first_use_ms.find(kind);
        const double first_ms = first == first_use_ms.end() ? -1 : first->second;
        char first_text[32] = "-";
        if (first_ms >= 0)
            std::snprintf(first_text, sizeof first_text, "%.1f", first_ms);
        if (!ref_ok || ref_ms.empty()) {
            std::printf("%-7s %11.2f %11s %7s %7s %12zu %12s %13s %12s\n", kind, ours_rate, "-", "-", "-",
                        tokens, "-", first_text, "-");
            continue;
        }
        const double ref_rate = mib / (median(ref_ms) / 1000.0);
        const double ratio = ours_rate / ref_rate;
        const auto ref_load = reference->load_ms.find(kind);
        std::printf("%-7s %11.2f %11.2f %6.1fx %6.0fx %12zu %12.0f %13s %12.1f  %s, %s, %s\n", kind,
                    ours_rate, ref_rate, ratio, kThroughputTarget, tokens, ref_tokens, first_text,
                    ref_load == reference->load_ms.end() ? -1.0 : ref_load->second,
                    ratio >= kThroughputTarget ? "throughput met" : "throughput NOT met",
                    static_cast<double>(tokens) == ref_tokens ? "same count" : "COUNTS DIFFER",
                    first_ms >= 0 && first_ms <= kFirstUseTargetMs ? "first use met" : "first use NOT met");
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool with_reference = true;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_reference") == 0) {
            with_reference = false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // A reference that ends early makes the next request fail, not this program.
    std::signal(SIGPIPE, SIG_IGN);
    // The reference loads before anything here does, so that it takes no time from the first-use figures.
    std::optional<Reference> reference;
    if (with_reference) {
        reference.emplace();
        if (!reference->start()) {
            std::printf("the reference (node, the npm package tokenizers) cannot be started\n");
            reference.reset();
        }
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    compare(reference ? &*reference : nullptr, collector);
    return 0;
}
