// Text extraction from a 200-page text PDF: the product's capped read, and every page through the same
// MuPDF layer and Markdown converter, to set beside `mutool draw -F txt` and `pdftotext` on the same file
// (scripts/carrisk-bench-compare). Then the peak memory of the `carrisk` program on one very large picture,
// beside the most it may take: twice the picture's pixels plus 300 MiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "carrisk/carrisk.hpp"
#include "markdown.hpp"
#include "tessary_mupdf/mupdf_shim.h"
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

// A white RGB picture of SIDE x SIDE pixels with rows of dark blocks where a page has its lines, written
// into the temporary directory.
std::filesystem::path big_picture(unsigned side) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("carrisk-bench-" + std::to_string(::getpid()) + "-" + std::to_string(side) + ".png");
    std::vector<unsigned char> pixels(std::size_t{side} * side * 3, 255);
    for (unsigned y = side / 20; y + side / 20 < side; y += side / 40) {
        for (unsigned x = side / 20; x + side / 20 < side; x += side / 60) {
            for (unsigned dy = 0; dy < side / 80; ++dy) {
                auto* row = pixels.data() + (std::size_t{y + dy} * side + x) * 3;
                std::fill(row, row + std::size_t{side / 90} * 3, 20);
            }
        }
    }
    char err[256] = {0};
    if (cr_png_write(path.c_str(), pixels.data(), side, side, 3, 8, err, sizeof err) != 0)
        return {};
    return path;
}

// `carrisk` run on the picture as a user runs it; its peak resident size comes from the kernel's account of
// the ended child.
void BM_CarriskLargePicturePeak(benchmark::State& state) {
    const auto side = static_cast<unsigned>(state.range(0));
    const auto picture = big_picture(side);
    struct RemoveAtEnd {
        std::filesystem::path path;
        ~RemoveAtEnd() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } remove_at_end{picture};
    if (picture.empty()) {
        state.SkipWithError("cannot write the picture");
        return;
    }
    const double pixels_mib = static_cast<double>(side) * side * 3 / (1 << 20);
    double peak_mib = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string exe = CARRISK_EXE;
        std::string file = picture.string();
        char* argv[] = {exe.data(), file.data(), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            state.SkipWithError("cannot start carrisk");
            return;
        }
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("carrisk failed on the picture");
            return;
        }
        peak_mib = std::max(peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);  // given in KiB
    }
    state.counters["pixels_MiB"] = pixels_mib;
    state.counters["peak_MiB"] = peak_mib;
    state.counters["allowed_MiB"] = 2 * pixels_mib + 300;
}
BENCHMARK(BM_CarriskLargePicturePeak)->Arg(12000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
