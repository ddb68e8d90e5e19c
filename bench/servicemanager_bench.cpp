// A checked download of 256 MiB from a loopback server beside the same transfer done by curl into a file
// followed by sha256sum over it.
#include <servicemanager/archive.hpp>

#include <common/async.hpp>
#include <common/process.hpp>

#include <test_support/loopback_server.hpp>
#include <test_support/temp_dir.hpp>

#include <vastrel/vastrel.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = 256u * 1024 * 1024;

struct Site {
    Site() : body(kSize, '\0') {
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * 2654435761u) >> 13);
        digest = *vastrel::sha256_hasher(
            vastrel::Bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        server.on("GET", "/big.bin", test_support::Reply(200, body, "application/octet-stream"));
    }
    std::string body;
    std::string digest;
    test_support::LoopbackServer server;
};

Site& site() {
    static Site s;
    return s;
}

void BM_DownloadWithDigest(benchmark::State& state) {
    auto& s = site();
    test_support::TempDir dir("svc-bench-");
    for (auto _ : state) {
        service_manager::DownloadRequest request;
        request.url = s.server.url() + "/big.bin";
        request.file_name = "big.bin";
        request.cache_path = dir.path();
        request.sha256 = s.digest;
        auto run = [&]() -> boost::asio::awaitable<service_manager::DownStatus> {
            auto started = co_await service_manager::download_file(std::move(request));
            if (!started)
                co_return service_manager::DownStatus::error(started.error().to_string());
            auto final_status = co_await service_manager::wait_final(started->handle.status);
            co_return final_status;
        };
        const auto status = common::block_on(run());
        if (status.kind != service_manager::DownStatus::Kind::Done)
            state.SkipWithError(status.message.c_str());
        state.PauseTiming();
        fs::remove(dir / "big.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_CurlThenSha256sum(benchmark::State& state) {
    auto& s = site();
    test_support::TempDir dir("svc-bench-");
    const std::string file = (dir / "big.bin").string();
    for (auto _ : state) {
        auto out = common::process::output(common::process::Command("/bin/sh").args(
            {"-c", "curl -s -o \"$1\" \"$2\" && sha256sum \"$1\"", "sh", file, s.server.url() + "/big.bin"}));
        if (!out || !out->status.success() || out->stdout_text.substr(0, 64) != s.digest)
            state.SkipWithError("curl or sha256sum failed");
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_DownloadWithDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
