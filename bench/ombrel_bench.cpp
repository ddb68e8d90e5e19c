// Cost of citation analysis on papers of growing length, and of the inputs that used to backtrack.
#include <benchmark/benchmark.h>

#include <string>

#include "ombrel/mappers/apa_mapper.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace {

// A paper of about `kib` KiB of running text without a citation, then one narrative citation and a reference
// list: the worst case for finding the first citation, since every earlier word is a possible start.
std::string apa_paper(std::size_t kib) {
    std::string text;
    while (text.size() < kib * 1024) {
        text +=
            "The results of the second trial show that the effect holds across groups and sites\n"
            "and that it grows with the dose given over the weeks of the study, as expected.\n";
    }
    text += "This agrees with what Smith and Jones (2020) reported.\n\nReferences\n";
    for (int i = 0; i < 40; ++i) {
        text += "Other, A" + std::to_string(i) + ". (1999). A title of some length. Journal, 1, 1-2.\n";
    }
    text += "Smith, J., & Jones, K. (2020). A title. J, 1, 1-2.\n";
    return text;
}

void BM_ApaPaper(benchmark::State& state) {
    const std::string text = apa_paper(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const auto map = ombrel::select_citation_mapper(text);
        benchmark::DoNotOptimize(ombrel::find_citation_reference(map, text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApaPaper)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// The narrative citation found by trying every position, for comparison with the paper above.
void BM_NarrativePlainSearch(benchmark::State& state) {
    const std::string text = apa_paper(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ombrel::mappers::apa_citation_info(ombrel::mappers::apa_narrative_regex(), text));
    }
}
BENCHMARK(BM_NarrativePlainSearch)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// An APA citation left open before a run of spaces.
void BM_OpenCitation(benchmark::State& state) {
    const std::string text =
        "(Smith, 2020" + std::string(static_cast<std::size_t>(state.range(0)), ' ') + "x";
    for (auto _ : state) {
        benchmark::DoNotOptimize(ombrel::mappers::apa_find_reference(text, "Smith, J. (2020). T.\n"));
    }
}
BENCHMARK(BM_OpenCitation)->Arg(40)->Arg(4000)->Unit(benchmark::kMicrosecond);

// A heading and then one run of `kib` KiB of comma-separated numbers, which is matched as a single AMA
// citation; its reference is an ordinary paper of the same size (BM_ApaPaper/1024).
void BM_AmaNumberRun(benchmark::State& state) {
    std::string text = "References\n";
    while (text.size() < static_cast<std::size_t>(state.range(0)) * 1024) {
        text += "1,2,3,4,5,6,7,8,9,";
    }
    for (auto _ : state) {
        const auto map = ombrel::select_citation_mapper(text);
        benchmark::DoNotOptimize(ombrel::find_citation_reference(map, text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AmaNumberRun)->Arg(900)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
