// A checked download of 256 MiB from a loopback server beside the same transfer done by curl into a file
// followed by sha256sum over it; and a service stop with a model copy on an idle manager beside the same
// while 31 downloads trickle in from a 2 KiB/s loopback site.
#include <servicemanager/archive.hpp>
#include <servicemanager/service.hpp>
#include <servicemanager/settings.hpp>

#include <common/async.hpp>
#include <common/process.hpp>

#include <test_support/loopback_server.hpp>
#include <test_support/temp_dir.hpp>

#include <vastrel/vastrel.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
// Runs two comparisons against servers living in this same process. The download pair fetches one
// generated body from a shared Site, and both sides must arrive at its digest. The stop-and-copy
// pair runs one loop over a shared fixture; the second of them first starts background downloads
// that go on during its timing. Real time is reported because the work happens largely outside the
// benchmark thread, in child processes, servers and tasks.
constexpr std::size_t kSize = 256u * 1024 * 1024;

struct Site {
    Site() : body(kSize, '\0') {
        // Fills the body with a repeatable pattern, keeping the low byte of each shifted product.
        // Index 0 gives 0x00; index 1 gives 2654435761 >> 13 = 324027, whose low byte is 0xBB.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * 2654435761u) >> 13);
        digest = *vastrel::sha256_hasher(
            vastrel::Bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        server.on("GET", "/big.bin", test_support::Reply(200, body, "application/octet-stream"));
    }
    std::string body;
    std::string digest;
    // Declared last, so it is destroyed first, while body and digest still exist.
    test_support::LoopbackServer server;
};

// The first call generates, hashes and registers the 256 MiB body. Both benchmarks make that call
// before their loop, so it is not timed.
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
            // This await ends once the transfer has started or failed to start; the outcome comes
            // later through the status handle that wait_final watches. A failed start is turned
            // into an error status, so one check after block_on covers both cases.
            auto started = co_await service_manager::download_file(std::move(request));
            if (!started)
                co_return service_manager::DownStatus::error(started.error().to_string());
            auto final_status = co_await service_manager::wait_final(started->handle.status);
            co_return final_status;
        };
        const auto status = common::block_on(run());
        if (status.kind != service_manager::DownStatus::Kind::Done)
            state.SkipWithError(status.message.c_str());
        // The file is removed off the clock, so that each round begins without the previous copy
        // in the cache directory.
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
        // The argument after the script becomes $0, so the file and the URL arrive as $1 and $2
        // and need no quoting of their own. With && the hash runs only if curl succeeded, and a
        // failure of either shows in the exit status.
        auto out = common::process::output(common::process::Command("/bin/sh").args(
            {"-c", "curl -s -o \"$1\" \"$2\" && sha256sum \"$1\"", "sh", file, s.server.url() + "/big.bin"}));
        // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters
        // are compared with the digest.
        if (!out || !out->status.success() || out->stdout_text.substr(0, 64) != s.digest)
            state.SkipWithError("curl or sha256sum failed");
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// One Redis service to stop and one 64 MiB model to copy, under a home of their own.
struct StopAndCopy {
    StopAndCopy()
        : redis(service_manager::make_service(
              service_manager::ServiceType::plain(service_manager::ServiceKind::Redis), home.path(),
              test_support::free_loopback_port())),
          model(service_manager::model_archive_with_home(
              home.path(), service_manager::ModelFile{"copied", "", 0, service_manager::ModelType::Llm})) {
        // The cache directory has to exist before fopen can create the model file in it. The file
        // written here is the source for the timed copies.
        fs::create_directories(model.cache_path());
        const std::string bytes(64u << 20, 'm');
        std::FILE* f = std::fopen(model.cache_file().c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // A failed install is only recorded here; run_stop_and_copy checks the flag and skips the
        // benchmark with a message.
        installed = common::block_on(redis->install()).has_value();
    }
    // Must stay the first member: redis and model are initialised from its path, and it is
    // destroyed after them.
    test_support::TempDir home{"svc-bench-stop-"};
    std::unique_ptr<service_manager::ManagedService> redis;
    service_manager::ModelArchive model;
    bool installed = false;
};

StopAndCopy& stop_and_copy() {
    static StopAndCopy s;
    return s;
}

// A site that answers every connection at once, in a thread of its own, and then sends 2 KiB a second.
// It runs to the end of the process.
std::string start_trickling_site(std::atomic<int>& answering) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 64);
    // The address was bound with port 0, which lets the kernel choose a free port. getsockname
    // writes the chosen port back into addr, and the returned URL is built from it.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // The detached threads keep a reference to answering, so the caller's counter must live as
    // long as the process; start_slow_downloads passes a static one.
    std::thread([listener, &answering] {
        while (true) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::thread([fd, &answering] {
                char buffer[4096];
                std::string head;
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    head.append(buffer, static_cast<std::size_t>(n));
                }
                // 600 chunks of 2048 bytes announce a length of 1,228,800 bytes. At one chunk a
                // second an answer lasts about ten minutes.
                constexpr int kChunks = 600;
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kChunks * 2048) + "\r\n\r\n";
                // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
                // SIGPIPE, which would end the whole process. The error clears open, and the chunk
                // loop stops.
                bool open = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
                // Counted only after the response head has been sent, so the waiting side knows
                // these downloads have reached their body.
                ++answering;
                const std::string chunk(2048, 's');
                for (int i = 0; open && i < kChunks; ++i) {
                    open = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                }
                ::close(fd);
            }).detach();
        }
    }).detach();
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// 31 downloads of 2 KiB a second, started once and left running.
void start_slow_downloads(benchmark::State& state) {
    static std::atomic<int> answering{0};
    // The initialiser of a static runs once, so further calls of the benchmark function reuse the
    // running downloads instead of adding 31 more. The cache directory is static too, because the
    // downloads outlive this call.
    static bool started = [] {
        const std::string site = start_trickling_site(answering);
        static test_support::TempDir cache("svc-bench-slow-");
        for (int i = 0; i < 31; ++i) {
            service_manager::DownloadRequest request;
            request.url = site + "/slow/" + std::to_string(i);
            request.file_name = "slow-" + std::to_string(i);
            request.cache_path = cache.path();
            request.sha256 = std::string(64, '0');
            auto job = common::spawn(service_manager::download_file(std::move(request)));
            (void)job;
        }
        // Waits at most 500 × 10 ms, about 5 seconds, and then goes on even if fewer than 31 are
        // answering.
        for (int i = 0; i < 500 && answering.load() < 31; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }();
    (void)started;
    // Reports how many downloads were really answered, so a run with fewer than 31 can be told
    // from a full one.
    state.counters["downloads"] = answering.load();
}

void run_stop_and_copy(benchmark::State& state) {
    auto& s = stop_and_copy();
    if (!s.installed) {
        state.SkipWithError("redis-server could not be installed");
        return;
    }
    for (auto _ : state) {
        // Starting Redis is needed to have something to stop, but it stays off the clock; the stop
        // and the model copy are what is timed.
        state.PauseTiming();
        if (!common::block_on(s.redis->start()))
            state.SkipWithError("redis did not start");
        state.ResumeTiming();
        if (!common::block_on(s.redis->stop()))
            state.SkipWithError("redis did not stop");
        if (!common::block_on(service_manager::copy_model_file(s.model)))
            state.SkipWithError("the model copy failed");
    }
}

void BM_StopAndCopyIdle(benchmark::State& state) {
    run_stop_and_copy(state);
}

void BM_StopAndCopyBehind31SlowDownloads(benchmark::State& state) {
    start_slow_downloads(state);
    run_stop_and_copy(state);
}

BENCHMARK(BM_DownloadWithDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StopAndCopyIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// Registered after the idle variant because the downloads are never stopped: run earlier, they
// would also load the idle measurement.
BENCHMARK(BM_StopAndCopyBehind31SlowDownloads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
