// The layout model on ONNX Runtime: (a) one session run on a prepared 1×3×1600×1600 tensor, to compare with
// scripts/layout-bench-node on the same model and tensor; (b) the whole per-page path on a 1786×2526 page;
// (c) a batch of 10 pages on the worker pool, one session per worker, with one intra-op thread per session
// and, for comparison, with ONNX Runtime's default thread count.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "quenda/layout_model.hpp"
#include "quenda/onnx_session.hpp"

namespace {

const std::string kModel = QUENDA_BENCH_MODEL;
constexpr std::int64_t kSide = 1600;

std::vector<float> prepared_tensor() {
    std::vector<float> data(3 * kSide * kSide);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<float>(i % 251) / 255.0f;
    }
    return data;
}

quenda::image::RgbImage page_image() {
    quenda::image::RgbImage img{1786, 2526, {}};
    img.pixels.resize(1786ull * 2526 * 3);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        img.pixels[i] = static_cast<std::uint8_t>((i * 7) % 256);
    }
    return img;
}

quenda::onnx::Session make_session(std::optional<int> threads) {
    auto s = quenda::onnx::Session::create(kModel, quenda::onnx::SessionOptions{threads});
    if (!s) {
        std::fprintf(stderr, "session: %s\n", s.error().message.c_str());
        std::abort();
    }
    return std::move(*s);
}

const std::vector<std::int64_t> kShape = {1, 3, kSide, kSide};

void run_once(quenda::onnx::Session& session, std::vector<float>& data) {
    auto out = session.run("images", data, kShape, {"output0"});
    if (!out || !out->front()) {
        std::abort();
    }
    benchmark::DoNotOptimize(out->front()->data.data());
}

// 0 stands for ONNX Runtime's default thread count.
std::optional<int> threads_of(std::int64_t arg) {
    return arg == 0 ? std::nullopt : std::optional<int>(static_cast<int>(arg));
}

void BM_SessionRun(benchmark::State& state) {
    auto session = make_session(threads_of(state.range(0)));
    auto data = prepared_tensor();
    run_once(session, data);  // warm-up
    for (auto _ : state) {
        run_once(session, data);
    }
}
BENCHMARK(BM_SessionRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-page path with the given session: letterbox, plane fill, run, decode, suppression.
std::size_t page_path(quenda::onnx::Session& session, const quenda::image::RgbImage& page) {
    auto tensor = quenda::yolo::preprocess_image(page);
    if (!tensor) {
        std::abort();
    }
    auto out = session.run("images", tensor->data, tensor->shape, {"output0"});
    if (!out || !out->front()) {
        std::abort();
    }
    return quenda::yolo::decode_detections(*out->front(), page.width, page.height, tensor->scale,
                                           tensor->pad_x, tensor->pad_y)
        .size();
}

void BM_PageThroughTheSlot(benchmark::State& state) {
    quenda::yolo::set_model_override(kModel);
    const auto page = page_image();
    for (auto _ : state) {
        auto boxes = quenda::yolo::yolo_predict(page);
        if (!boxes) {
            state.SkipWithError(boxes.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(boxes->size());
    }
}
BENCHMARK(BM_PageThroughTheSlot)->Unit(benchmark::kMillisecond)->UseRealTime();

// One session per worker thread and thread setting, kept for the thread's life as the layout stage does.
quenda::onnx::Session& worker_session(std::int64_t threads) {
    thread_local std::map<std::int64_t, quenda::onnx::Session> sessions;
    auto it = sessions.find(threads);
    if (it == sessions.end()) {
        it = sessions.emplace(threads, make_session(threads_of(threads))).first;
    }
    return it->second;
}

void BM_BatchOf10Pages(benchmark::State& state) {
    const auto page = page_image();
    const std::int64_t threads = state.range(0);
    // Warm-up: every worker that takes part has its session before timing starts.
    tbb::parallel_for(0, 10,
                      [&](int) { benchmark::DoNotOptimize(page_path(worker_session(threads), page)); });
    for (auto _ : state) {
        tbb::parallel_for(0, 10,
                          [&](int) { benchmark::DoNotOptimize(page_path(worker_session(threads), page)); });
    }
    state.SetItemsProcessed(state.iterations() * 10);
    state.counters["ms_per_page_run"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 10),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchOf10Pages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
