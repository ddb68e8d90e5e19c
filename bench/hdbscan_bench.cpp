// Clustering time and peak memory: 10,000 unit vectors of 1024 dimensions around 20 centres (cosine, as
// profile sync runs it) and 50,000 two-dimensional points (Euclidean), each by the scalar reference path,
// by the vector lanes on one thread and by the lanes on every hardware thread. Each lane case names, in its
// label, how many times faster it ran than the scalar reference on the same data in the same run. The
// smaller sizes are for quick runs (--benchmark_filter=/2000/ or /10000/).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "hdbscan/hdbscan.hpp"

namespace {

std::vector<hdbscan::Point> blobs(std::size_t n, std::size_t dim, std::size_t centres, float spread,
                                  bool normalise) {
    std::mt19937 rng(42);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<hdbscan::Point> centre(centres, hdbscan::Point(dim));
    for (auto& c : centre) {
        for (float& v : c) {
            v = unit(rng) * 10.0f;
        }
    }
    std::vector<hdbscan::Point> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        hdbscan::Point p = centre[i % centres];
        float norm = 0.0f;
        for (float& v : p) {
            v += unit(rng) * spread;
            norm += v * v;
        }
        if (normalise) {
            for (float& v : p) {
                v /= std::sqrt(norm);
            }
        }
        points.push_back(std::move(p));
    }
    return points;
}

// The peak of each case alone: the kernel's high-water mark starts again from the present size (where it
// lets a process reset it; else the peak is that of the run so far).
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void report_peak_memory(benchmark::State& state) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            state.counters["peak_rss_MiB"] = std::stod(line.substr(6)) / 1024.0;  // given in kB
            return;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Argument 1: 0 the scalar reference, 1 the lanes on one thread, 2 the lanes on every hardware thread.
std::size_t threads_of(const benchmark::State& state) {
    return state.range(1) == 2 ? std::thread::hardware_concurrency() : 1;
}

hdbscan::ClusterParamsBuilder with_path(hdbscan::ClusterParamsBuilder builder, benchmark::State& state) {
    const auto path = state.range(1);
    const std::size_t threads = threads_of(state);
    state.counters["threads"] = static_cast<double>(threads);
    // The machine may be shared: the load beside the figure.
    double load[1] = {0.0};
    if (::getloadavg(load, 1) == 1) {
        state.counters["load_1min"] = load[0];
    }
    return std::move(builder)
        .kernel(path == 0 ? hdbscan::DistanceKernel::Scalar : hdbscan::DistanceKernel::Auto)
        .threads(threads);
}

// Seconds of the scalar reference by case ("<benchmark>/n:<n>"), which runs before the lane paths.
std::map<std::string, double>& reference_seconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

void run(benchmark::State& state, const char* name, const std::vector<hdbscan::Point>& points,
         const hdbscan::ClusterParams& params) {
    const std::string key = std::string(name) + "/n:" + std::to_string(state.range(0));
    double seconds = 0.0;
    reset_peak_memory();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto labels = hdbscan::DensityClusterer(points, params).assign_labels();
        benchmark::DoNotOptimize(labels);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    seconds /= static_cast<double>(state.iterations());
    report_peak_memory(state);
    if (state.range(1) == 0) {
        reference_seconds()[key] = seconds;
        state.SetLabel("scalar reference");
        return;
    }
    std::string label = "lanes, " + std::to_string(threads_of(state)) + " threads";
    const auto reference = reference_seconds().find(key);
    if (reference != reference_seconds().end()) {
        const double speedup = reference->second / seconds;
        state.counters["x_scalar"] = speedup;
        char text[96];
        std::snprintf(text, sizeof text, ": %.1fx the scalar reference (%.2f s)", speedup, reference->second);
        label += text;
    }
    state.SetLabel(label);
}

void BM_Cosine1024(benchmark::State& state) {
    const auto points = blobs(static_cast<std::size_t>(state.range(0)), 1024, 20, 3.0f, true);
    const auto params = with_path(hdbscan::ClusterParamsBuilder{}
                                      .min_cluster_size(2)
                                      .max_cluster_size(points.size())
                                      .min_samples(2)
                                      .root_selectable(true)
                                      .metric(hdbscan::MetricKind::Cosine)
                                      .neighbour_search(hdbscan::NeighbourSearch::KdIndex),
                                  state)
                            .build();
    run(state, "BM_Cosine1024", points, params);
}
BENCHMARK(BM_Cosine1024)
    ->ArgsProduct({{2000, 10000}, {0, 1, 2}})
    ->ArgNames({"n", "path"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_Euclidean2(benchmark::State& state) {
    const auto points = blobs(static_cast<std::size_t>(state.range(0)), 2, 20, 1.0f, false);
    const auto params = with_path(hdbscan::ClusterParamsBuilder{}.min_cluster_size(10), state).build();
    run(state, "BM_Euclidean2", points, params);
}
BENCHMARK(BM_Euclidean2)
    ->ArgsProduct({{10000, 50000}, {0, 1, 2}})
    ->ArgNames({"n", "path"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
