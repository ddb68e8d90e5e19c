// The document pipeline on the generated 50-page two-column paper, in pages per second, beside the bare
// MuPDF structured-text pass over the same file (and, in scripts/quenda-bench-compare, beside
// `mutool draw -q -F stext -o /dev/null`). The layout stage is whatever the build has: a pass-through until
// the layout model lands.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "quenda/pipeline.hpp"
#include "tessary_mupdf/mupdf_wrapper.hpp"

namespace {

const std::vector<std::uint8_t>& paper() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(QUENDA_FIXTURES "/paper.pdf", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
    }();
    return bytes;
}

constexpr double kPages = 50;

void pages_per_second(benchmark::State& state) {
    state.counters["pages_per_s"] =
        benchmark::Counter(kPages * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Pipeline(benchmark::State& state) {
    for (auto _ : state) {
        auto tree = quenda::execute_pipeline(paper(), hollin_sys::DocType::Pdf);
        if (!tree) {
            state.SkipWithError(tree.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(tree->tree.data());
    }
    pages_per_second(state);
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference in the same run: open, then every page's structured text and its lines.
void BM_MupdfStext(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = mupdf::open_pdf(paper());
        if (!doc) {
            state.SkipWithError(doc.error().to_string().c_str());
            return;
        }
        const int count = mupdf::count_pages(*doc).value_or(0);
        std::size_t lines = 0;
        for (int i = 0; i < count; ++i) {
            auto page = mupdf::load_page(*doc, i);
            auto text = page ? mupdf::text_page(*page, 0) : tl::unexpected(page.error());
            auto walked = text ? mupdf::stext_lines(*text) : tl::unexpected(text.error());
            lines += walked ? walked->size() : 0;
        }
        benchmark::DoNotOptimize(lines);
    }
    pages_per_second(state);
}
BENCHMARK(BM_MupdfStext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the bridge loads the library from here rather than from beside the bench.
    setenv("HOLLIN_LIB", HOLLIN_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
