/*
 * Exercises downloading, archive installation, the WasmEdge command line and model copying, mostly
 * through a loopback HTTP server and a temporary directory that each test creates for itself. A
 * download is checked in two stages: the call returns once the job has started, and wait_final
 * then gives its outcome, so files are read only after that wait. Request counts and paths
 * recorded by the server show what was fetched, and directory listings show that no partial files
 * remain. The fixtures hold a small package or redirect the download addresses through environment
 * variables, which must be set before a service is built.
 */
#include "../testing/packages.hpp"

#include <servicemanager/archive.hpp>
#include <servicemanager/settings.hpp>

#include <common/async.hpp>

#include <test_support/loopback_server.hpp>
#include <test_support/matchers.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;
using test_support::Reply;
using test_support::TempDir;
using testing::Entry;
using testing::make_tar_gz;
using testing::read_all;
using testing::sha256_hex;

// Sorted because directory iteration has no fixed order. A missing directory gives an empty list
// instead of an exception, so "nothing was written" and "never created" look the same to the
// callers.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The file name serves both as the URL path and as the cache name. An empty digest is passed
// through as it is, which the refusal case below depends on.
DownloadRequest request_for(const LoopbackServer& server, const std::string& name, const fs::path& cache,
                            const std::string& digest) {
    DownloadRequest r;
    r.url = server.url() + "/" + name;
    r.file_name = name;
    r.cache_path = cache;
    r.sha256 = digest;
    return r;
}

// A missing or malformed header falls back to 209715200, which is 200 * 1024 * 1024. A leading
// plus sign is accepted, while a minus sign, a leading space or trailing letters are not.
TEST(ContentLength, TotalFromTheHeader) {
    // The two longest numbers mark the edge of the range: 18446744073709551615 is the largest
    // 64-bit value and is kept, and one more overflows and falls back.
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
        {"+42", 42},
        {"0", 0},
        {"42", 42},
        {"", 209715200},
        {"42x", 209715200},
        {"-1", 209715200},
        {" 42", 209715200},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 209715200},
        {std::nullopt, 209715200},
    };
    for (const auto& [header, total] : cases) {
        EXPECT_EQ(total_from_content_length(header), total) << header.value_or("(none)");
    }
}

// The uneven chunks of 70000, 5 and 9000 bytes arrive with pauses, so the 79005 bytes have to be
// put together from several reads.
TEST(Download, ChunkedBodyIsWrittenWholeAndChecked) {
    TempDir dir("svc-dl-");
    LoopbackServer server;
    const std::vector<std::string> chunks = {std::string(70000, 'a'), std::string(5, 'b'),
                                             std::string(9000, 'c')};
    const std::string body = chunks[0] + chunks[1] + chunks[2];
    server.on("GET", "/pkg.bin",
              Reply(200, "", "application/octet-stream").in_chunks(chunks, std::chrono::milliseconds(20)));
    auto started =
        common::block_on(download_file(request_for(server, "pkg.bin", dir / "cache", sha256_hex(body))));
    ASSERT_THAT(started, test_support::IsOk());
    // A chunked reply has no Content-Length, so the total is the fallback value and not 79005.
    EXPECT_EQ(started->total, 209715200u);
    EXPECT_EQ(started->handle.id.size(), 32u);
    // The job may still be writing when download_file returns, so the file must not be read before
    // this wait ends.
    const DownStatus final_status = common::block_on(wait_final(started->handle.status));
    EXPECT_EQ(final_status, DownStatus::done());
    EXPECT_EQ(read_all(dir / "cache" / "pkg.bin"), body);
    // The package is the only entry, so no temporary file was left beside it.
    EXPECT_EQ(names_in(dir / "cache"), std::vector<std::string>{"pkg.bin"});
}

// Covers three points of failure: an error status fails the call itself, a wrong digest fails the
// running job, and a missing digest is refused before any request.
TEST(Download, FailuresLeaveNoFileUnderTheCacheName) {
    TempDir dir("svc-dl-");
    LoopbackServer server;
    server.on("GET", "/missing.tar.gz", Reply(404, "<html>not here</html>", "text/html"));
    server.on("GET", "/bad.tar.gz", Reply(200, "not the package", "application/octet-stream"));
    const fs::path cache = dir / "cache";

    // The digest is filled in, so this request is not refused for lacking one and the 404 is what
    // the caller sees.
    auto missing =
        common::block_on(download_file(request_for(server, "missing.tar.gz", cache, std::string(64, 'a'))));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "HttpError: HTTP status client error (404 Not Found) for url (" +
                                               server.url() + "/missing.tar.gz)");

    const std::string want(64, 'b');
    auto bad = common::block_on(download_file(request_for(server, "bad.tar.gz", cache, want)));
    // The call succeeds because the server answered 200; the mismatch can only be known once the
    // whole body has been hashed.
    ASSERT_THAT(bad, test_support::IsOk());
    const DownStatus status = common::block_on(wait_final(bad->handle.status));
    EXPECT_EQ(status, DownStatus::error("bad.tar.gz SHA-256 " + sha256_hex("not the package") +
                                        " does not match expected " + want));

    // Taken after the first two downloads, so an equal count afterwards proves that the refused
    // one never reached the server.
    const std::size_t before = server.request_count();
    auto refused = common::block_on(download_file(request_for(server, "any.tar.gz", cache, "")));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(),
                ::testing::StartsWith("Other: no expected SHA-256 for any.tar.gz"));
    // The message has to name digests.json, so that a user learns where a digest was looked for.
    EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("digests.json"));
    EXPECT_EQ(server.request_count(), before);
    // Checked once for all three cases: neither the rejected body nor a temporary file may stay in
    // the cache.
    EXPECT_TRUE(names_in(cache).empty());
}

// The chunks are 4000 ms apart while the limits set below use 2000 ms, so the transfer stalls well
// past what is allowed.
TEST(Download, StalledBodyEndsInError) {
    TempDir dir("svc-dl-");
    LoopbackServer server;
    server.on(
        "GET", "/slow.bin",
        Reply(200, "", "application/octet-stream").in_chunks({"a", "b"}, std::chrono::milliseconds(4000)));
    // The limits are shared by the whole process, so they are saved and put back for later tests.
    // No assertion stands between the change and the restore, because a failed ASSERT would return
    // early and leave the short limits in force.
    const auto saved = download_limits();
    set_download_limits({std::chrono::milliseconds(2000), 1024, std::chrono::seconds(1)});
    auto started =
        common::block_on(download_file(request_for(server, "slow.bin", dir / "c", sha256_hex("ab"))));
    set_download_limits(saved);
    // The head itself is only seen with the first chunk, so the stall ends the call or the job.
    if (started) {
        EXPECT_EQ(common::block_on(wait_final(started->handle.status)).kind, DownStatus::Kind::Error);
    } else {
        EXPECT_EQ(started.error().kind, SvcDownloadError::Kind::HttpError);
    }
    // Whichever way the stall surfaced, the part already received must not remain on disk.
    EXPECT_TRUE(names_in(dir / "c").empty());
}

// Both jobs write the same cache name. The body comes in three chunks with 30 ms pauses, which
// keeps the first job busy while the second one starts.
TEST(Download, TwoConcurrentJobsOfOneFileDoNotMix) {
    TempDir dir("svc-dl-");
    LoopbackServer server;
    const std::string body(300000, 'z');
    server.on("GET", "/same.bin",
              Reply(200, "", "application/octet-stream")
                  .in_chunks({body.substr(0, 100000), body.substr(100000, 100000), body.substr(200000)},
                             std::chrono::milliseconds(30)));
    // The lambda is a coroutine that captures by reference, so it and the locals must stay alive
    // until it ends; block_on waits for it within this same scope.
    auto run = [&]() -> asio::awaitable<std::vector<DownStatus>> {
        auto a = co_await download_file(request_for(server, "same.bin", dir / "c", sha256_hex(body)));
        // Started before the first job is awaited. Waiting in between would run the downloads one
        // after the other and test nothing.
        auto b = co_await download_file(request_for(server, "same.bin", dir / "c", sha256_hex(body)));
        std::vector<DownStatus> out;
        out.push_back(co_await wait_final(a->handle.status));
        out.push_back(co_await wait_final(b->handle.status));
        co_return out;
    };
    const auto statuses = common::block_on(run());
    // Both jobs must succeed; finding the file already put in place by the other is no error.
    EXPECT_EQ(statuses, (std::vector<DownStatus>{DownStatus::done(), DownStatus::done()}));
    EXPECT_EQ(read_all(dir / "c" / "same.bin"), body);
    EXPECT_EQ(names_in(dir / "c"), std::vector<std::string>{"same.bin"});
}

// Gives each test its own directory, server and package, so request counts start at zero and
// cached files do not carry over.
class InstallFlow : public ::testing::Test {
  protected:
    TempDir dir{"svc-install-"};
    LoopbackServer server;
    // One executable in a subdirectory and one plain file, enough to check both entry paths and
    // mode bits after unpacking.
    std::string package = make_tar_gz({{"bin/tool", "#!/bin/sh\n", 0755}, {"share/readme", "hello"}});

    // The caller picks the digest, so the same package can be accepted or rejected. Because it is
    // not empty, the release API is never asked.
    FixedArchive archive(const std::string& digest) const {
        return FixedArchive(server.url() + "/pkg.tar.gz", "pkg.tar.gz", dir / "target", dir / "cache",
                            digest);
    }
};

// Installs three times in a row, with an empty cache, a valid one and a damaged one; the request
// count goes 1, 1, 2.
TEST_F(InstallFlow, DownloadsVerifiesAndUnpacksWithEntryPaths) {
    server.on("GET", "/pkg.tar.gz", Reply(200, package, "application/gzip"));
    const auto a = archive(sha256_hex(package));
    ASSERT_THAT(common::block_on(install_archive(a)), test_support::IsOk());
    EXPECT_EQ(read_all(dir / "target" / "share" / "readme"), "hello");
    // The package stores the tool as 0755, and extraction has to keep the execute bit or the
    // program could not be started.
    EXPECT_EQ(fs::status(dir / "target" / "bin" / "tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(server.request_count(), 1u);

    // A valid cache file is used without a request.
    fs::remove_all(dir / "target");
    ASSERT_THAT(common::block_on(install_archive(a)), test_support::IsOk());
    EXPECT_EQ(server.request_count(), 1u);
    // The target was removed before this install, so the file can only have come from unpacking
    // the cached package again.
    EXPECT_EQ(read_all(dir / "target" / "share" / "readme"), "hello");

    // A corrupted cache file is fetched again.
    std::ofstream(dir / "cache" / "pkg.tar.gz", std::ios::binary) << "garbage";
    ASSERT_THAT(common::block_on(install_archive(a)), test_support::IsOk());
    EXPECT_EQ(server.request_count(), 2u);
    // The damaged cache entry itself must be replaced, not merely bypassed, or the next install
    // would download once more.
    EXPECT_EQ(read_all(dir / "cache" / "pkg.tar.gz"), package);
}

TEST_F(InstallFlow, WrongDigestOrErrorStatusUnpacksNothing) {
    server.on("GET", "/pkg.tar.gz", Reply(200, package, "application/gzip"));
    const auto wrong = archive(std::string(64, '0'));
    auto failed = common::block_on(install_archive(wrong));
    ASSERT_FALSE(failed);
    // The message carries the digest computed from the received bytes, which lets a user compare
    // it with the expected one.
    EXPECT_THAT(failed.error().to_string(),
                ::testing::StartsWith("Download: Other: pkg.tar.gz SHA-256 " + sha256_hex(package)));
    // unpack creates the target directory before extracting, so its absence shows that unpack was
    // never reached.
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_FALSE(fs::exists(dir / "cache" / "pkg.tar.gz"));

    // Registering the path again replaces the earlier reply.
    server.on("GET", "/pkg.tar.gz", Reply(404, "gone", "text/plain"));
    // Uses the right digest this time, so that the 404 is the only possible cause of the failure.
    auto missing = common::block_on(install_archive(archive(sha256_hex(package))));
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().to_string(),
                ::testing::StartsWith("Download: HttpError: HTTP status client error (404"));
    EXPECT_FALSE(fs::exists(dir / "target"));
}

// The install as a whole still succeeds; what counts is where the entries land and which mode bits
// they end up with.
TEST_F(InstallFlow, HostileEntriesStayInsideAndLoseDangerousBits) {
    // This directory must exist beforehand. Otherwise a write through the link would fail by
    // itself, and the empty listing below would prove nothing.
    fs::create_directories(dir / "outside");
    // The order of entries matters: "link" comes before "link/through.txt", so an extractor that
    // follows links would write the second one into the outside directory.
    const std::string hostile = make_tar_gz({
        {"../escape.txt", "up"},
        {"/tmp/absolute-escape-svc.txt", "abs"},
        {"link", "../outside", 0777, "symlink"},
        {"link/through.txt", "through"},
        {"suid", "x", 04755},
        {"shared", "x", 0777},
        {"ok.txt", "fine"},
    });
    server.on("GET", "/pkg.tar.gz", Reply(200, hostile, "application/gzip"));
    ASSERT_THAT(common::block_on(install_archive(archive(sha256_hex(hostile)))), test_support::IsOk());
    // An ordinary entry after the bad ones is still extracted, so they do not end the extraction
    // early.
    EXPECT_EQ(read_all(dir / "target" / "ok.txt"), "fine");
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-escape-svc.txt"));
    EXPECT_TRUE(names_in(dir / "outside").empty());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target" / "suid").c_str(), &st), 0);
    // The mask 07777 includes the setuid bit, so this shows 04755 being reduced to 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir / "target" / "shared").c_str(), &st), 0);
    // 0777 loses write access for group and others and becomes 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// One model name comes without the .gguf ending and one with it. Both must give a path with
// exactly one .gguf and a listed name without it.
TEST(WasmEdgeCommand, ArgumentsOfTwoModels) {
    WasmEdgeService service = wasmedge_service_new("/h", "/m", std::nullopt, PackageMode::download());
    service.args.models = {ModelFile{"bge-m3-FP16", "", 0, ModelType::Embedding},
                           ModelFile{"bge-reranker-v2-m3-FP16.gguf", "", 0, ModelType::Reranker}};
    const ProcessCommand command = wasmedge_command(service);
    EXPECT_EQ(command.program, fs::path("/h/wasmedge/bin/wasmedge"));
    // The comma-separated lists run in parallel: the first entry of each belongs to the embedding
    // model, the second to the reranker. The order of args.models therefore decides all of them.
    EXPECT_EQ(command.args, (std::vector<std::string>{
                                "--nn-preload",
                                "embedding:GGML:AUTO:/m/embedding/bge-m3-FP16.gguf",
                                "--nn-preload",
                                "reranker:GGML:AUTO:/m/reranker/bge-reranker-v2-m3-FP16.gguf",
                                "/h/wasmedge/api/llama-api-server.wasm",
                                "--model-name",
                                "bge-m3-FP16,bge-reranker-v2-m3-FP16",
                                "--prompt-template",
                                "embedding,reranker",
                                "--model-alias",
                                "embedding,reranker",
                                "--ctx-size",
                                "8192,8192",
                                "--batch-size",
                                "8192,8192",
                                "--port",
                                "11434",
                            }));
    // Without models the --nn-preload pairs disappear, but the other flags stay with empty values.
    // The given port 9000 replaces the default 11434.
    const WasmEdgeService empty = wasmedge_service_new("/h", "/m", 9000, PackageMode::download());
    EXPECT_EQ(wasmedge_command(empty).args,
              (std::vector<std::string>{"/h/wasmedge/api/llama-api-server.wasm", "--model-name", "",
                                        "--prompt-template", "", "--model-alias", "", "--ctx-size", "",
                                        "--batch-size", "", "--port", "9000"}));
}

// Points release and model downloads at the loopback server through the environment, so the real
// factory functions can be used unchanged.
class WasmEdgeInstall : public ::testing::Test {
  protected:
    // Must run before a service is built, because the factories put the base address into each URL
    // at that moment.
    void SetUp() override {
        ::setenv("TESSARY_DOWNLOAD_BASE", server.url().c_str(), 1);
        ::setenv("TESSARY_MODEL_SITE", (server.url() + "/models").c_str(), 1);
    }
    // Removes the variables again, so that later tests in the same process do not use the address
    // of a server that is gone.
    void TearDown() override {
        ::unsetenv("TESSARY_DOWNLOAD_BASE");
        ::unsetenv("TESSARY_MODEL_SITE");
    }
    // Serves the body and records its digest under the bare file name, the key by which the
    // factories look it up.
    void publish(const std::string& path, const std::string& file, const std::string& body) {
        server.on("GET", path, Reply(200, body, "application/octet-stream"));
        digests[file] = sha256_hex(body);
    }
    // Call it after the last publish and before wasmedge_service_new, since the factories read the
    // digests while they build the service.
    void write_digests() {
        nlohmann::json j = digests;
        std::ofstream(dir / "digests.json") << j.dump();
    }
    TempDir dir{"svc-wasm-"};
    LoopbackServer server;
    std::map<std::string, std::string> digests;
};

// The second of three models is missing on the server. The sequence must stop there, keep what was
// installed before it and never ask for the third.
TEST_F(WasmEdgeInstall, FetchesRuntimeModulePluginAndModelsInOrder) {
    const std::string runtime = make_tar_gz({{"bin/wasmedge", "rt", 0755}});
    const std::string plugin = make_tar_gz({{"libwasmedgePluginWasiNN.so", "so"}});
    publish("/Tindral/WasmEdge/releases/download/0.14.1/WasmEdge-0.14.1-ubuntu20.04_x86_64.tar.gz",
            "WasmEdge-0.14.1-ubuntu20.04_x86_64.tar.gz", runtime);
    publish("/Halvcrest/LlamaEdge/releases/download/1.0.1/llama-api-server.wasm", "llama-api-server.wasm",
            "wasm");
    publish(
        "/Tindral/WasmEdge/releases/download/0.14.1/"
        "WasmEdge-plugin-wasi_nn-ggml-0.14.1-ubuntu20.04_x86_64.tar.gz",
        "WasmEdge-plugin-wasi_nn-ggml-0.14.1-ubuntu20.04_x86_64.tar.gz", plugin);
    publish("/models/a.gguf", "a.gguf", "model a");
    server.on("GET", "/models/b.gguf", Reply(404, "no", "text/plain"));
    // The digest of b.gguf is recorded although the file is not served. Without it the download
    // could be refused for lacking a digest, and the 404 would never be seen.
    digests["b.gguf"] = sha256_hex("model b");
    publish("/models/c.gguf", "c.gguf", "model c");
    write_digests();

    WasmEdgeService service =
        wasmedge_service_new(dir.path(), dir / "models", std::nullopt, PackageMode::download());
    service.args.models = {ModelFile{"a", "", 0, ModelType::Llm}, ModelFile{"b", "", 0, ModelType::Embedding},
                           ModelFile{"c", "", 0, ModelType::Rename}};
    auto failed = common::block_on(wasmedge_install(service));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), ::testing::HasSubstr("404 Not Found"));
    std::vector<std::string> paths;
    for (const auto& r : server.requests())
        paths.push_back(r.path);
    // The order is runtime, module, plug-in, then models as listed. The list ends at b.gguf, so
    // c.gguf was not requested even though the server has it.
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  "/Tindral/WasmEdge/releases/download/0.14.1/WasmEdge-0.14.1-ubuntu20.04_x86_64.tar.gz",
                  "/Halvcrest/LlamaEdge/releases/download/1.0.1/llama-api-server.wasm",
                  "/Tindral/WasmEdge/releases/download/0.14.1/"
                  "WasmEdge-plugin-wasi_nn-ggml-0.14.1-ubuntu20.04_x86_64.tar.gz",
                  "/models/a.gguf", "/models/b.gguf"}));
    // The failure undoes nothing: the pieces finished before it stay in place.
    EXPECT_EQ(read_all(dir / "wasmedge" / "bin" / "wasmedge"), "rt");
    EXPECT_EQ(read_all(dir / "wasmedge" / "api" / "llama-api-server.wasm"), "wasm");
    EXPECT_EQ(read_all(dir / "wasmedge" / "plugin" / "libwasmedgePluginWasiNN.so"), "so");
    // A model goes into a directory named after its type, and its name gains the .gguf ending: "a"
    // of type Llm becomes models/llm/a.gguf.
    EXPECT_EQ(read_all(dir / "models" / "llm" / "a.gguf"), "model a");
    EXPECT_FALSE(fs::exists(dir / "models" / "embedding" / "b.gguf"));
    // The directory of the third model was not even created, which confirms that its install never
    // began.
    EXPECT_FALSE(fs::exists(dir / "models" / "rename"));
}

// The packed directory does not exist, yet the install succeeds without a single request, so this
// mode leaves downloading out altogether.
TEST_F(WasmEdgeInstall, PackedModeFetchesNothing) {
    const WasmEdgeService packed = wasmedge_service_new(dir / "nowhere", dir / "models", std::nullopt,
                                                        PackageMode::packed_at(dir / "nowhere"));
    ASSERT_THAT(common::block_on(wasmedge_install(packed)), test_support::IsOk());
    EXPECT_EQ(server.request_count(), 0u);
    // A packed service reports its package directory as the config path, while a downloaded one
    // reports none.
    EXPECT_EQ(wasmedge_config_paths(packed), std::optional(std::vector<fs::path>{dir / "nowhere"}));
    EXPECT_EQ(
        wasmedge_config_paths(wasmedge_service_new(dir.path(), dir / "models", 1, PackageMode::download())),
        std::nullopt);
}

}  // namespace
}  // namespace service_manager

namespace service_manager {
namespace {

// Three copies of the same model run at once towards one target name. Each must report success,
// and the result must be a single complete file.
TEST(ModelCopy, OverlappingCopiesOfOneModelAllSucceed) {
    TempDir home("svc-copy-");
    const ModelArchive archive =
        model_archive_with_home(home.path(), ModelFile{"big", "", 0, ModelType::Embedding});
    // 8 << 20 is 8 MiB, large enough to give the copies a chance to overlap.
    const std::string bytes(8 << 20, 'm');
    fs::create_directories(archive.cache_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the first copy starts.
    std::ofstream(archive.cache_file(), std::ios::binary) << bytes;
    // The archive is captured by reference and must outlive the jobs; the loop below collects all
    // three results before it goes out of scope.
    auto copy = [&] { return common::spawn(copy_model_file(archive)); };
    auto a = copy();
    auto b = copy();
    auto c = copy();
    for (auto* job : {&a, &b, &c})
        EXPECT_THAT(job->get(), test_support::IsOk());
    EXPECT_EQ(read_all(archive.installed_file()), bytes);
    // Only the final name may remain, so each copy has to clear away its own temporary file.
    EXPECT_EQ(names_in(archive.target_path()), std::vector<std::string>{"big.gguf"});
}

}  // namespace
}  // namespace service_manager
