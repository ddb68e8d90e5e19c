// Clustering time and peak memory: 10,000 unit vectors of 1024 dimensions around 20 centres (cosine, as
// profile sync runs it) and 50,000 two-dimensional points (Euclidean).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <random>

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

void report_peak_memory(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Cosine10kx1024(benchmark::State& state) {
    const auto points = blobs(10000, 1024, 20, 3.0f, true);
    const auto params = hdbscan::ClusterParamsBuilder{}
                            .min_cluster_size(2)
                            .max_cluster_size(points.size())
                            .min_samples(2)
                            .root_selectable(true)
                            .metric(hdbscan::MetricKind::Cosine)
                            .neighbour_search(hdbscan::NeighbourSearch::KdIndex)
                            .build();
    for (auto _ : state) {
        auto labels = hdbscan::DensityClusterer(points, params).assign_labels();
        benchmark::DoNotOptimize(labels);
    }
    report_peak_memory(state);
}
BENCHMARK(BM_Cosine10kx1024)->Unit(benchmark::kSecond)->Iterations(1);

void BM_Euclidean50kx2(benchmark::State& state) {
    const auto points = blobs(50000, 2, 20, 1.0f, false);
    const auto params = hdbscan::ClusterParamsBuilder{}.min_cluster_size(10).build();
    for (auto _ : state) {
        auto labels = hdbscan::DensityClusterer(points, params).assign_labels();
        benchmark::DoNotOptimize(labels);
    }
    report_peak_memory(state);
}
BENCHMARK(BM_Euclidean50kx2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
