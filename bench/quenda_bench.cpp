// The document pipeline on the generated 50-page two-column paper, in pages per second, beside the bare
// MuPDF structured-text pass over the same file (and, in scripts/quenda-bench-compare, beside
// `mutool draw -q -F stext -o /dev/null`). Then the pipeline without a layout model on 300 pages of it,
// beside `mutool draw -q -F stext -o /dev/null` on the same file in the same run: without a model no page is
// rendered, so the two differ by the parsing and merging alone. Last, the whole `quenda` program without a
// model on each of the 12 largest PDFs of the system's documentation (/usr/share/doc, .pdf.gz unpacked into
// the build cache), its tree written to /dev/null as mutool's text is, the two run in turn; then the median
// over the files of mutool's time over quenda's (the speed ratio, at least 1.0 when quenda is as fast).
// Last, the same program beside mutool on generated PDFs of 2,500 to 20,000 short pages, whose pages hang
// from a balanced page tree or from its root alone.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fs.hpp"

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

namespace fs = std::filesystem;

constexpr std::size_t kDebianPdfs = 12;

// FILE.gz unpacked into DIR, once.
std::optional<fs::path> unpacked(const fs::path& file, const fs::path& dir) {
    const fs::path target = dir / file.stem();
    std::error_code ec;
    if (fs::exists(target, ec))
        return target;
    gzFile in = gzopen(file.c_str(), "rb");
    if (in == nullptr)
        return std::nullopt;
    const fs::path partial = target.string() + ".part";
    std::ofstream out(partial, std::ios::binary);
    char buffer[1 << 16];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        out.write(buffer, n);
    const bool good = n == 0 && gzclose(in) == Z_OK && out.good();
    out.close();
    if (!good || (fs::rename(partial, target, ec), ec)) {
        fs::remove(partial, ec);
        return std::nullopt;
    }
    return target;
}

// The 12 largest PDFs below /usr/share/doc, by their unpacked size, each once.
const std::vector<fs::path>& debian_pdfs() {
    static const std::vector<fs::path> files = [] {
        const fs::path cache =
            common::fs::cache_home().value_or(fs::temp_directory_path()) / "tessary-build" / "debian-pdfs";
        std::error_code ec;
        fs::create_directories(cache, ec);
        std::map<fs::path, std::uintmax_t> sizes;
        for (fs::recursive_directory_iterator it("/usr/share/doc", ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::optional<fs::path> file;
            if (name.ends_with(".pdf"))
                file = it->path();
            else if (name.ends_with(".pdf.gz"))
                file = unpacked(it->path(), cache);
            std::error_code e;
            const fs::path real = file ? fs::canonical(*file, e) : fs::path();
            if (file && !e && fs::is_regular_file(real, e))
                sizes.emplace(real, fs::file_size(real, e));
        }
        std::vector<std::pair<std::uintmax_t, fs::path>> by_size;
        for (const auto& [path, size] : sizes)
            by_size.emplace_back(size, path);
        std::sort(by_size.rbegin(), by_size.rend());
        std::vector<fs::path> out;
        for (std::size_t k = 0; k < std::min(kDebianPdfs, by_size.size()); ++k)
            out.push_back(by_size[k].second);
        return out;
    }();
    return files;
}

double seconds_of(const common::process::Command& command) {
    const auto start = std::chrono::steady_clock::now();
    auto child = common::process::spawn(command);
    auto status = child ? child->wait() : tl::unexpected(child.error());
    if (!status || !status->success())
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// mutool's median time over quenda's, per file, for the closing median.
std::map<std::string, double>& speed_ratios() {
    static std::map<std::string, double> ratios;
    return ratios;
}

// Each iteration runs both programs on the file, in turns (the order changes every iteration, so that a
// change of machine load falls on both alike); the benchmark's time is quenda's. The answer is mutool's
// median time over quenda's, or nothing when either failed.
std::optional<double> quenda_beside_mutool(benchmark::State& state, const fs::path& pdf) {
    common::process::Command quenda(QUENDA_BIN);
    quenda.args({"-i", pdf.string()})
        .env("QUENDA_MODE", "LOCAL")
        .env("LAYOUT_MODEL_PATH", "/nonexistent/layout-model")
        .set_stdout(common::process::Stdio::null())
        .set_stderr(common::process::Stdio::null());
    common::process::Command mutool("mutool");
    mutool.args({"draw", "-q", "-F", "stext", "-o", "/dev/null", pdf.string()})
        .set_stdout(common::process::Stdio::null())
        .set_stderr(common::process::Stdio::null());
    std::vector<double> quenda_times;
    std::vector<double> mutool_times;
    bool quenda_first = true;
    for (auto _ : state) {
        double q = 0;
        double m = 0;
        if (quenda_first) {
            q = seconds_of(quenda);
            m = seconds_of(mutool);
        } else {
            m = seconds_of(mutool);
            q = seconds_of(quenda);
        }
        quenda_first = !quenda_first;
        if (q < 0 || m < 0) {
            state.SkipWithError(q < 0 ? "quenda failed" : "mutool failed");
            return std::nullopt;
        }
        state.SetIterationTime(q);
        quenda_times.push_back(q);
        mutool_times.push_back(m);
    }
    const double q = median(quenda_times);
    const double m = median(mutool_times);
    state.counters["quenda_ms"] = q * 1000;
    state.counters["mutool_ms"] = m * 1000;
    state.counters["speed_ratio"] = m / q;
    return m / q;
}

void BM_DebianPdf(benchmark::State& state, const fs::path& pdf) {
    if (auto ratio = quenda_beside_mutool(state, pdf))
        speed_ratios()[pdf.filename().string()] = *ratio;
}

// The generated PDFs of short pages (built beside the fixtures), with a balanced page tree or a flat one:
// the time must grow with the pages as mutool's does, quenda within twice mutool's time (a speed ratio of
// at least 0.5) at every size.
void BM_ShortPages(benchmark::State& state, const std::string& name, int pages) {
    const fs::path pdf = fs::path(QUENDA_LONG_PDFS) / name;
    if (!fs::exists(pdf)) {
        state.SkipWithError("no generated PDF: build the quenda_long_pdfs target");
        return;
    }
    if (quenda_beside_mutool(state, pdf)) {
        state.counters["pages"] = pages;
        state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    }
}

// The median over the files of the speed ratios above, with the machine's core count.
void BM_DebianPdfsMedianSpeedRatio(benchmark::State& state) {
    for (auto _ : state) {
    }
    std::vector<double> ratios;
    for (const auto& [name, ratio] : speed_ratios())
        ratios.push_back(ratio);
    if (ratios.size() != debian_pdfs().size() || ratios.empty()) {
        state.SkipWithError("not every file was measured");
        return;
    }
    state.counters["files"] = static_cast<double>(ratios.size());
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    state.counters["median_speed_ratio"] = median(ratios);
}

void register_program_runs() {
    const int rounds = std::getenv("QUENDA_BENCH_ROUNDS") ? std::atoi(std::getenv("QUENDA_BENCH_ROUNDS")) : 7;
    for (const auto& pdf : debian_pdfs()) {
        benchmark::RegisterBenchmark(("BM_DebianPdf/" + pdf.filename().string()).c_str(), BM_DebianPdf, pdf)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(std::max(1, rounds));
    }
    benchmark::RegisterBenchmark("BM_DebianPdfsMedianSpeedRatio", BM_DebianPdfsMedianSpeedRatio)
        ->Iterations(1);
    // Half a minute and more a round at the largest size: three rounds at most.
    for (const char* tree : {"", "flat-"}) {
        for (const int pages : {QUENDA_LONG_PAGES}) {
            const std::string name = "short-" + std::string(tree) + std::to_string(pages) + ".pdf";
            benchmark::RegisterBenchmark(("BM_ShortPages/" + name).c_str(), BM_ShortPages, name, pages)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(std::clamp(rounds, 1, 3));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the bridge loads the library from here rather than from beside the bench.
    setenv("HOLLIN_LIB", HOLLIN_DIR, 0);
    benchmark::Initialize(&argc, argv);
    register_program_runs();
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
