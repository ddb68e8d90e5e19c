// The paragraph-merging stage on a generated 50-page paper of parser-like text blocks: two columns of
// about 28 lines each per page, a running header, a footnote and a page number, and one page in Chinese.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quenda/paragraph.hpp"
#include "quenda/pipeline.hpp"
#include "stages/stages.hpp"

namespace {

constexpr int kPages = 50;

// Builds a block holding one unrotated line, on a 612 by 792 page with the origin at the top,
// since callers raise y to move down.
quenda::Paragraph line(std::string text, float x0, float y0, float x1, float y1, int page,
                       float size = 10.0F) {
    quenda::Paragraph p;
    p.positions.bboxes = {{x0, y0, x1, y1}};
    p.positions.page_nos = {page};
    p.positions.page_width = 612.0F;
    p.positions.page_height = 792.0F;
    // Half the box height: a 10-unit body line gives 5, the 8-unit footnote 4.
    p.positions.height_hint = (y1 - y0) / 2.0F;
    quenda::TextLine t;
    t.text = std::move(text);
    t.font_name = "ABCDEF+Times-Roman";
    t.font_size = size;
    t.rotation = 0.0F;
    p.lines = {t};
    return p;
}

std::vector<quenda::Paragraph> paper() {
    std::vector<quenda::Paragraph> out;
    const std::string latin = "the method carries the running text of the column on to the next line of it";
    const std::string chinese = "本文介绍一种新的段落合并方法，并给出实验结果与分析";
    for (int page = 0; page < kPages; ++page) {
        // Page index 25 takes the Chinese text in both columns; its header and footnote stay
        // English.
        const std::string& words = page == kPages / 2 ? chinese : latin;
        out.push_back(line("Proceedings of a Conference on Documents", 150, 30, 462, 40, page, 8.0F));
        for (int column = 0; column < 2; ++column) {
            const float x0 = column == 0 ? 72.0F : 312.0F;
            float y = 70;
            for (int k = 0; k < 28; ++k) {
                const bool ends = k % 5 == 4;
                // Full lines span 72 to 300 and 312 to 540, leaving a 12-unit gutter.
                out.push_back(
                    line(words + (ends ? "." : ""), x0, y, x0 + (ends ? 150.0F : 228.0F), y + 10, page));
                y += ends ? 24.0F : 12.0F;
            }
        }
        out.push_back(line("1Corresponding author at the institute", 72, 730, 300, 738, page, 7.0F));
        out.push_back(line(std::to_string(page + 1), 300, 760, 312, 770, page));
    }
    return out;
}

void BM_MergeStagePerPage(benchmark::State& state) {
    const auto source = paper();
    const auto stage = quenda::stages::make_merge_paragraph_stage();
    for (auto _ : state) {
        // Each iteration fills a fresh context off the clock, so no run starts from an earlier
        // run's result. The context's destruction still falls inside the timed part.
        state.PauseTiming();
        quenda::PipelineContext context;
        quenda::wrap_paragraph_copies(source, context.paragraphs);
        state.ResumeTiming();
        auto ran = stage->run(context);
        benchmark::DoNotOptimize(ran);
        benchmark::DoNotOptimize(context.paragraphs.data());
    }
    // Pages per second; the time per page is its inverse.
    state.counters["pages"] =
        benchmark::Counter(static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MergeStagePerPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
