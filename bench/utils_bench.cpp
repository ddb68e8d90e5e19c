// Token counting throughput of each carried tokenizer on a mixed 1 MiB text: the token-count test corpus
// (prose, code, many scripts, emoji, added tokens, runs of spaces and digits) repeated. The script
// scripts/tokenizers/reference-throughput.js measures the reference implementation on the same text.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
