// Text extraction from a 200-page text PDF: the product's capped read, and every page through the same
// MuPDF layer and Markdown converter, to set beside `mutool draw -F txt` and `pdftotext` on the same file
// (scripts/carrisk-bench-compare).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "carrisk/carrisk.hpp"
#include "markdown.hpp"
#include "tessary_mupdf/mupdf_wrapper.hpp"

namespace {

const std::vector<std::uint8_t>& bench_pdf() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(CARRISK_FIXTURES "/bench200.pdf", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// What `carrisk` and the desktop program do: at most 10 pages, stopping past 1999 bytes.
void BM_DispatchPdf(benchmark::State& state) {
    const auto& bytes = bench_pdf();
    for (auto _ : state) {
        auto text = carrisk::dispatch_document(bytes, "pdf");
        if (!text) {
            state.SkipWithError(text.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(text->data());
    }
}
BENCHMARK(BM_DispatchPdf)->Unit(benchmark::kMillisecond);

// Every page: open, structured text as XHTML, style blocks removed, Markdown; the whole file as mutool reads
// it.
void BM_AllPagesToMarkdown(benchmark::State& state) {
    const auto& bytes = bench_pdf();
    std::size_t pages = 0;
    for (auto _ : state) {
        auto doc = mupdf::open_pdf(bytes);
        if (!doc) {
            state.SkipWithError(doc.error().to_string().c_str());
            return;
        }
        const int count = mupdf::count_pages(*doc).value_or(0);
        std::string text;
        for (int i = 0; i < count; ++i) {
            auto page = mupdf::load_page(*doc, i);
            if (!page)
                continue;
            auto xhtml = [&] {
                std::lock_guard lock(mupdf::lock());
                return mupdf::page_xhtml(*page);
            }();
            if (xhtml)
                text += carrisk::markdown::from_html(carrisk::markdown::remove_style_blocks(*xhtml));
        }
        pages = static_cast<std::size_t>(count);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["pages_per_s"] = benchmark::Counter(
        static_cast<double>(pages) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllPagesToMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
