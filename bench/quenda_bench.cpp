// The document pipeline on the generated 50-page two-column paper, in pages per second, beside the bare
// MuPDF structured-text pass over the same file (and, in scripts/quenda-bench-compare, beside
// `mutool draw -q -F stext -o /dev/null`). Then the pipeline without a layout model on 300 pages of it,
// beside `mutool draw -q -F stext -o /dev/null` on the same file in the same run: without a model no page is
// rendered, so the two differ by the parsing and merging alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "quenda/layout_model.hpp"
#include "quenda/pipeline.hpp"
#include "tessary_mupdf/mupdf_wrapper.hpp"

namespace {

std::vector<std::uint8_t> read_fixture(const char* name) {
    std::ifstream in(std::string(QUENDA_FIXTURES "/") + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<std::uint8_t>& paper() {
    static const std::vector<std::uint8_t> bytes = read_fixture("paper.pdf");
    return bytes;
}

constexpr double kPages = 50;

void pages_per_second(benchmark::State& state, double pages = kPages) {
    state.counters["pages_per_s"] =
        benchmark::Counter(pages * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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

constexpr double kLongPages = 300;

void BM_PipelineWithoutModel300(benchmark::State& state) {
    quenda::yolo::set_model_override("/nonexistent/layout-model");
    static const std::vector<std::uint8_t> bytes = read_fixture("paper300.pdf");
    for (auto _ : state) {
        auto tree = quenda::execute_pipeline(bytes, hollin_sys::DocType::Pdf);
        if (!tree) {
            state.SkipWithError(tree.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(tree->tree.data());
    }
    quenda::yolo::set_model_override(std::nullopt);
    pages_per_second(state, kLongPages);
}
BENCHMARK(BM_PipelineWithoutModel300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: MuPDF's own program writing the structured text of the same 300 pages.
void BM_MutoolStext300(benchmark::State& state) {
    common::process::Command mutool("mutool");
    mutool.args({"draw", "-q", "-F", "stext", "-o", "/dev/null", QUENDA_FIXTURES "/paper300.pdf"});
    for (auto _ : state) {
        auto done = common::process::output(mutool);
        if (!done || !done->status.success()) {
            state.SkipWithError("mutool draw failed");
            return;
        }
    }
    pages_per_second(state, kLongPages);
}
BENCHMARK(BM_MutoolStext300)->Unit(benchmark::kMillisecond)->UseRealTime();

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
