// Cost of a log call: filtered out (the common case for debug and trace records) and written.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "common/log.hpp"

namespace {

using namespace common::log;

void install(std::string_view directives, Sink sink) {
    init({.filter = Filter::parse(directives, Level::error), .sinks = {std::move(sink)}, .format = {}});
}

// Above every directive's level: one atomic load.
void BM_FilteredAboveAll(benchmark::State& state) {
    install("info", std::make_shared<spdlog::sinks::null_sink_mt>());
    std::string path = "/home/u/Documents/report.pdf";
    for (auto _ : state) {
        debug("profile_sync::sync", "Writing to file: {}", path);
    }
    shutdown();
}
BENCHMARK(BM_FilteredAboveAll);

// Another target is verbose, so this one goes through the directive scan.
void BM_FilteredByTarget(benchmark::State& state) {
    install("info,pdf::document=error,pdf::object=error,parse-doc=error,server=trace",
            std::make_shared<spdlog::sinks::null_sink_mt>());
    std::string path = "/home/u/Documents/report.pdf";
    for (auto _ : state) {
        debug("profile_sync::sync", "Writing to file: {}", path);
    }
    shutdown();
}
BENCHMARK(BM_FilteredByTarget);

// Formatted and handed to a sink that formats the line and drops it.
void BM_Written(benchmark::State& state) {
    class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            benchmark::DoNotOptimize(line.data());
        }
        void flush_() override {}
    };
    install("info", std::make_shared<LineSink>());
    std::string path = "/home/u/Documents/report.pdf";
    for (auto _ : state) {
        info("profile_sync::sync", "Writing to file: {}", path);
    }
    shutdown();
}
BENCHMARK(BM_Written);

}  // namespace

BENCHMARK_MAIN();
