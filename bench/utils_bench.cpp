// Token counting throughput of each carried tokenizer on a mixed 1 MiB text: the token-count test corpus
// (prose, code, many scripts, emoji, added tokens, runs of spaces and digits) repeated; and the first use of
// each kind, its loading included. The reference implementation runs on the same text before and after
// these figures (scripts/tokenizers/reference-throughput.js, under node), and the run ends with a table that
// sets its faster run beside ours. --no_reference leaves the reference out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr double kThroughputTarget = 15.0;
constexpr double kFirstUseTargetMs = 200.0;

struct Figures {
    double mib_per_s = 0;
    double tokens = -1;
    double first_use_ms = -1;
};

// Keeps the figures of the runs while the console shows them as usual.
class Collector : public benchmark::ConsoleReporter {
  public:
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            for (const char* kind : kKinds) {
                if (name.rfind(std::string("first_use/") + kind + "/", 0) == 0) {
                    figures[kind].first_use_ms = run.GetAdjustedRealTime();
                } else if (name == std::string("count_tokens/") + kind) {
                    if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
                        figures[kind].mib_per_s = it->second.value / (1024.0 * 1024.0);
                    if (const auto it = run.counters.find("tokens"); it != run.counters.end())
                        figures[kind].tokens = it->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Figures> figures;
};

// The reference's lines, "kind\t<bytes> bytes\t<n> tokens\tmedian <ms> ms\t<x> MiB/s\tload <ms> ms", by kind.
std::map<std::string, Figures> run_reference() {
    std::map<std::string, Figures> out;
    const std::string command = std::string("node '") + TESSARY_SOURCE_DIR +
                                "/scripts/tokenizers/reference-throughput.js' '" + TESSARY_NPM_DIR + "' '" +
                                TESSARY_TOKENIZERS_DIR + "' '" + TESSARY_UTILS_TESTDATA +
                                "/corpus.txt' 10 2>&1";
    std::printf("reference: %s\n", command.c_str());
    std::fflush(stdout);
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) {
        std::printf("reference: cannot be started\n");
        return out;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::printf("reference: %s", line);
        char kind[16];
        double bytes = 0, tokens = 0, median = 0, mib = 0, load = 0;
        if (std::sscanf(line, "%15s %lf bytes %lf tokens median %lf ms %lf MiB/s load %lf ms", kind, &bytes,
                        &tokens, &median, &mib, &load) == 6) {
            out[kind] = Figures{mib, tokens, load};
        }
    }
    return out;
}

void print_comparison(const std::map<std::string, Figures>& ours, const std::map<std::string, Figures>& ref) {
    std::printf("\n%u cores\n", std::thread::hardware_concurrency());
    std::printf("%-7s %12s %12s %8s %10s %12s %12s %14s %14s\n", "kind", "ours MiB/s", "ref MiB/s", "ratio",
                "target", "ours tokens", "ref tokens", "first use ms", "ref load ms");
    for (const char* kind : kKinds) {
        const auto o = ours.find(kind);
        const auto r = ref.find(kind);
        if (o == ours.end())
            continue;
        const Figures& a = o->second;
        if (r == ref.end()) {
            std::printf("%-7s %12.2f %12s %8s %10s %12.0f %12s %14.1f %14s\n", kind, a.mib_per_s, "-", "-",
                        "-", a.tokens, "-", a.first_use_ms, "-");
            continue;
        }
        const Figures& b = r->second;
        const double ratio = b.mib_per_s > 0 ? a.mib_per_s / b.mib_per_s : 0;
        std::printf("%-7s %12.2f %12.2f %7.1fx %9.0fx %12.0f %12.0f %14.1f %14.1f  %s%s%s\n", kind,
                    a.mib_per_s, b.mib_per_s, ratio, kThroughputTarget, a.tokens, b.tokens, a.first_use_ms,
                    b.first_use_ms, ratio >= kThroughputTarget ? "throughput met" : "throughput NOT met",
                    a.tokens == b.tokens ? ", same count" : ", COUNTS DIFFER",
                    a.first_use_ms >= 0 && a.first_use_ms <= kFirstUseTargetMs ? ", first use met"
                                                                               : ", first use NOT met");
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool reference = true;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_reference") == 0) {
            reference = false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The reference before and after, so that a change of the machine's load counts in its favour; before,
    // also so that this process has loaded nothing ahead of its first-use figures.
    auto ref = reference ? run_reference() : std::map<std::string, Figures>{};
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    if (reference) {
        for (const auto& [kind, after] : run_reference()) {
            auto& best = ref[kind];
            if (after.mib_per_s > best.mib_per_s)
                best.mib_per_s = after.mib_per_s;
            if (best.first_use_ms < 0 || (after.first_use_ms >= 0 && after.first_use_ms < best.first_use_ms))
                best.first_use_ms = after.first_use_ms;
            best.tokens = after.tokens;
        }
    }
    print_comparison(collector.figures, ref);
    return 0;
}
