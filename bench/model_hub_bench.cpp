// The embedding cache under its lock: lookups of a 1024-dimension vector in a full cache (one probe and one
// copy each), and inserts into a full cache (each one scans the 1000 entries for the oldest). Each
// iteration runs 1000 operations inside one task, so the figure is per operation without the cost of
// starting a task.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/async/runtime.hpp"
#include "model_hub/cache.hpp"

namespace {

constexpr int kOperations = 1000;

model_hub::CacheKey key(int i) {
    return {"http://127.0.0.1:8081/v1", "bge-m3",
            "a document text of moderate length, number " + std::to_string(i)};
}

void fill(model_hub::EmbeddingCache& cache) {
    common::block_on([&cache]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < static_cast<int>(model_hub::kMaxCacheEntries); ++i) {
            co_await cache.insert(key(i), std::vector<float>(1024, 0.5F));
        }
    });
}

void cache_hit(benchmark::State& state) {
    model_hub::EmbeddingCache cache;
    fill(cache);
    for (auto _ : state) {
        common::block_on([&cache]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kOperations; ++i) {
                auto vector = co_await cache.get(key(i));
                benchmark::DoNotOptimize(vector);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(cache_hit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void cache_insert_full(benchmark::State& state) {
    model_hub::EmbeddingCache cache;
    fill(cache);
    int next = static_cast<int>(model_hub::kMaxCacheEntries);
    for (auto _ : state) {
        common::block_on([&cache, &next]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kOperations; ++i) {
                co_await cache.insert(key(next++), std::vector<float>(1024, 0.25F));
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(cache_insert_full)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
