// Real Redis and PostgreSQL, and fake service programs, run through the supervisor.
// PostgreSQL refuses to run as root, so when the tests start as root they first drop to `nobody`.
#include "../testing/packages.hpp"

#include <servicemanager/release_client.hpp>
#include <servicemanager/service.hpp>

#include <common/async.hpp>

#include <test_support/loopback_server.hpp>
#include <test_support/matchers.hpp>
#include <test_support/privileges.hpp>
#include <test_support/run_program.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "test_support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using testing::make_tar_gz;
using testing::read_all;

// A loopback port free a moment ago (bound and closed again).
std::uint16_t free_port() {
    return static_cast<std::uint16_t>(test_support::refused_port());
}

// A zombie counts as gone: an orphan waits for its new parent to reap it.
bool process_exists(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return !text.empty() && close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

// The local addresses (hex "ADDR:PORT" as /proc/net/tcp writes them) listening on PORT.
std::vector<std::string> listeners(std::uint16_t port) {
    std::vector<std::string> out;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == wanted)
                out.push_back(local);
        }
    }
    return out;
}

std::string redis_cli(std::uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("ping");
    auto result = test_support::run_program(test_support::ProgramRun("/usr/bin/redis-cli", args));
    return result ? result->out + result->err : result.error();
}

// Waits for a fake program's record file and reads it.
nlohmann::json wait_record(const fs::path& path) {
    for (int i = 0; i < 200 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return nlohmann::json::parse(read_all(path));
}

TEST(RedisService, InstallStartPingStop) {
    // A home and a password with spaces reach redis.conf quoted.
    TempDir dir("svc-redis-");
    const fs::path home = dir / "service home";
    ::setenv("KEL_DB_PASSWORD", "plum twig salt", 1);
    const std::uint16_t port = free_port();
    auto redis = make_service(ServiceType::plain(ServiceKind::Redis), home, port);
    ASSERT_THAT(common::block_on(redis->install()), test_support::IsOk());
    EXPECT_EQ(fs::status(home / "redis" / "redis.conf").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_THAT(common::block_on(redis->start()), test_support::IsOk());
    std::string pong;
    for (int i = 0; i < 100 && pong.find("PONG") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pong = redis_cli(port, {"-a", "plum twig salt", "--no-auth-warning"});
    }
    ::unsetenv("KEL_DB_PASSWORD");
    EXPECT_THAT(pong, ::testing::HasSubstr("PONG"));
    EXPECT_THAT(redis_cli(port, {}), ::testing::HasSubstr("NOAUTH"));
    EXPECT_EQ(listeners(port), std::vector<std::string>{"0100007F:" + [&] {
                  char b[8];
                  std::snprintf(b, sizeof b, "%04X", port);
                  return std::string(b);
              }()});
    EXPECT_EQ(common::block_on(redis->alive()), true);
    const int pid = *redis->pid();

    auto second = common::block_on(redis->start());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "AlreadyRunning: redis");
    ASSERT_THAT(common::block_on(redis->stop()), test_support::IsOk());
    EXPECT_EQ(common::block_on(redis->alive()), false);
    auto again = common::block_on(redis->stop());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "NotStarted: redis");
    EXPECT_FALSE(process_exists(pid));
    EXPECT_THAT(read_all(home / "redis" / "redis.log"), ::testing::HasSubstr("Ready to accept connections"));
}

TEST(RedisService, AProgramThatEndsAtOnceIsAFailedStart) {
    TempDir home("svc-redis-");
    auto redis = make_service(ServiceType::plain(ServiceKind::Redis), home.path(), free_port());
    ASSERT_THAT(common::block_on(redis->install()), test_support::IsOk());
    std::ofstream(home / "redis" / "redis.conf", std::ios::app) << "no-such-directive yes\n";
    auto failed = common::block_on(redis->start());
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(),
                ::testing::StartsWith("NotStarted: redis exited at start (exit status: 1): "));
    EXPECT_THAT(failed.error().to_string(),
                ::testing::HasSubstr("Bad directive or wrong number of arguments"));
    EXPECT_EQ(common::block_on(redis->alive()), false);
}

TEST(RedisService, TakenPortIsRefused) {
    TempDir home("svc-redis-");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto redis = make_service(ServiceType::plain(ServiceKind::Redis), home.path(), ntohs(addr.sin_port));
    ASSERT_THAT(common::block_on(redis->install()), test_support::IsOk());
    auto refused = common::block_on(redis->start());
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "IoError: Address already in use (os error 98)");
    EXPECT_EQ(common::block_on(redis->alive()), false);
}

TEST(PostgresService, InstallStartCreatesTheDatabaseAndStops) {
    TempDir home("svc-pg-");
    fs::permissions(home.path(), fs::perms::owner_all);
    auto pg = make_service(ServiceType::plain(ServiceKind::Postgres), home.path(), free_port());
    ASSERT_THAT(common::block_on(pg->install()), test_support::IsOk());
    ASSERT_THAT(common::block_on(pg->start()), test_support::IsOk());
    EXPECT_EQ(common::block_on(pg->alive()), true);
    // The database the agent uses exists once the service has started.
    const auto client =
        postgresql_embedded::PgEmbedded::create(postgres_settings_new(home.path(), *pg->port()));
    EXPECT_THAT(client.database_exists("kelagent"), test_support::IsOkAndHolds(true));
    auto second = common::block_on(pg->start());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "AlreadyRunning: postgres");
    ASSERT_THAT(common::block_on(pg->stop()), test_support::IsOk());
    EXPECT_EQ(common::block_on(pg->alive()), false);
}

// An agent or backend package placed in the cache with its github.json entry, so install unpacks it
// without a request.
void place_package(const fs::path& home, const std::string& file_name, const std::string& bytes) {
    fs::create_directories(home / "cache");
    std::ofstream(home / "cache" / file_name, std::ios::binary) << bytes;
    GithubConfig config{{file_name, GhConfig{file_name, "1.0.0", bytes.size()}}};
    ASSERT_THAT(common::block_on(save_github_config(home / "cache" / "github.json", config)),
                test_support::IsOk());
}

class FakeServices : public ::testing::Test {
  protected:
    void SetUp() override { set_stop_grace(std::chrono::milliseconds(500)); }
    void TearDown() override { set_stop_grace(std::chrono::milliseconds(10'000)); }
    TempDir home{"svc-fake-"};
};

TEST_F(FakeServices, AgentEnvironmentFromTheFileOrTheTable) {
    const std::string script = testing::fake_service_script(false, false);
    place_package(home.path(), "norkel-ubuntu-22.04_x86_64.tar.gz",
                  make_tar_gz({{"server", script, 0755},
                               {"local-sync", script, 0755},
                               {"pipeline-job", script, 0755},
                               {".env.local", "FROM_FILE=yes\nDATABASE_URL=from-file\n"}}));
    auto agent = make_service(ServiceType::kel_agent("/run/agent.sock"), home.path(), std::nullopt);
    ASSERT_THAT(common::block_on(agent->install()), test_support::IsOk());
    ASSERT_THAT(common::block_on(agent->start()), test_support::IsOk());
    auto record = wait_record(home / "kelagent" / "server.record.json");
    EXPECT_EQ(record["env"]["FROM_FILE"], "yes");
    EXPECT_EQ(record["env"]["DATABASE_URL"], "from-file");
    EXPECT_EQ(record["env"]["UNIX_SOCKET_PATH"], "/run/agent.sock");
    EXPECT_TRUE(record["env"].contains("LIBREOFFICE_PATH"));
    EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), home / "kelagent");
    ASSERT_THAT(common::block_on(agent->stop()), test_support::IsOk());
    const std::string log = read_all(home / "kelagent" / "kelagent-server.log");
    EXPECT_THAT(log, ::testing::HasSubstr("fake service starting"));
    EXPECT_THAT(log, ::testing::HasSubstr("fake service stderr line"));

    // Without a readable environment file the built-in table applies; the other programs get no socket.
    fs::remove(home / "kelagent" / ".env.local");
    ::setenv("KEL_DB_PASSWORD", "p@ss word", 1);
    auto sync = make_service(ServiceType::plain(ServiceKind::LocalSync), home.path(), std::nullopt);
    ASSERT_THAT(common::block_on(sync->start()), test_support::IsOk());
    record = wait_record(home / "kelagent" / "local-sync.record.json");
    ::unsetenv("KEL_DB_PASSWORD");
    EXPECT_EQ(record["env"]["DATABASE_URL"], "postgresql://postgres:p%40ss%20word@localhost:5432/kelagent");
    EXPECT_FALSE(record["env"].contains("UNIX_SOCKET_PATH"));
    EXPECT_FALSE(record["env"].contains("LIBREOFFICE_PATH"));
    ASSERT_THAT(common::block_on(sync->stop()), test_support::IsOk());
}

TEST_F(FakeServices, BackendArgumentsAndAStubbornProgramWithAChild) {
    place_package(home.path(), "pellary-ubuntu-22.04_x86_64.tar.gz",
                  make_tar_gz({{"target/release/server", testing::fake_service_script(true, true), 0755},
                               {".env.local", "B=1\n"}}));
    auto backend = make_service(ServiceType::tessary("/run/backend.sock"), home.path(), std::nullopt);
    ASSERT_THAT(common::block_on(backend->install()), test_support::IsOk());
    ASSERT_THAT(common::block_on(backend->start()), test_support::IsOk());
    const auto record = wait_record(home / "tessary" / "server.record.json");
    EXPECT_EQ(record["argv"].back(), "-vvvv");
    EXPECT_EQ(record["env"]["B"], "1");
    EXPECT_EQ(record["env"]["TESSARY_BACKEND_SOCKET_PATH"], "/run/backend.sock");
    const int pid = record["pid"];
    const int child = record["child"];
    EXPECT_TRUE(process_exists(child));
    ASSERT_THAT(common::block_on(backend->stop()), test_support::IsOk());
    for (int i = 0; i < 40 && process_exists(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(process_exists(child));
}

TEST_F(FakeServices, QdrantAndTheRuntimeFromTheFakeSite) {
    test_support::LoopbackServer site;
    const std::string script = testing::fake_service_script(false, false);
    const std::string qdrant = make_tar_gz({{"qdrant", script, 0755}});
    const std::string runtime = make_tar_gz({{"bin/wasmedge", script, 0755}});
    const std::string plugin = make_tar_gz({{"lib.so", "so"}});
    site.on("GET", "/qdrant/qdrant-x86_64-unknown-linux-gnu.tar.gz",
            test_support::Reply(200, qdrant, "application/gzip"));
    site.on("GET", "/Tindral/WasmEdge/releases/download/0.14.1/WasmEdge-0.14.1-ubuntu20.04_x86_64.tar.gz",
            test_support::Reply(200, runtime, "application/gzip"));
    site.on("GET", "/Halvcrest/LlamaEdge/releases/download/1.0.1/llama-api-server.wasm",
            test_support::Reply(200, "wasm", "application/wasm"));
    site.on("GET",
            "/Tindral/WasmEdge/releases/download/0.14.1/"
            "WasmEdge-plugin-wasi_nn-ggml-0.14.1-ubuntu20.04_x86_64.tar.gz",
            test_support::Reply(200, plugin, "application/gzip"));
    nlohmann::json digests = {
        {"qdrant-x86_64-unknown-linux-gnu.tar.gz", testing::sha256_hex(qdrant)},
        {"WasmEdge-0.14.1-ubuntu20.04_x86_64.tar.gz", testing::sha256_hex(runtime)},
        {"llama-api-server.wasm", testing::sha256_hex("wasm")},
        {"WasmEdge-plugin-wasi_nn-ggml-0.14.1-ubuntu20.04_x86_64.tar.gz", testing::sha256_hex(plugin)}};
    std::ofstream(home / "digests.json") << digests.dump();
    ::setenv("TESSARY_QDRANT_BASE", (site.url() + "/qdrant").c_str(), 1);
    ::setenv("TESSARY_DOWNLOAD_BASE", site.url().c_str(), 1);
    const std::uint16_t qport = free_port();
    auto q = make_service(ServiceType::plain(ServiceKind::Qdrant), home.path(), qport);
    auto w = make_service(ServiceType::plain(ServiceKind::WasmEdge), home.path(), free_port());
    ::unsetenv("TESSARY_QDRANT_BASE");
    ::unsetenv("TESSARY_DOWNLOAD_BASE");
    ASSERT_THAT(common::block_on(q->install()), test_support::IsOk());
    ASSERT_THAT(common::block_on(w->install()), test_support::IsOk());
    const std::string yaml = read_all(home / "qdrant" / "qdrant.yaml");
    EXPECT_THAT(yaml, ::testing::HasSubstr("storage_path: " + (home / "qdrant" / "storage").string()));
    EXPECT_THAT(yaml, ::testing::HasSubstr("host: 127.0.0.1"));
    EXPECT_THAT(yaml, ::testing::HasSubstr("grpc_port: " + std::to_string(qport)));
    EXPECT_THAT(yaml, ::testing::HasSubstr("http_port: " + std::to_string(qport - 1)));
    ASSERT_THAT(common::block_on(q->start()), test_support::IsOk());
    ASSERT_THAT(common::block_on(w->start()), test_support::IsOk());
    const auto qrecord = wait_record(home / "qdrant" / "qdrant.record.json");
    EXPECT_EQ(qrecord["argv"][1], "--config-path");
    const auto wrecord = wait_record(home / "wasmedge" / "bin" / "wasmedge.record.json");
    EXPECT_EQ(wrecord["argv"][1], (home / "wasmedge" / "api" / "llama-api-server.wasm").string());
    EXPECT_EQ(wrecord["argv"].back(), std::to_string(*w->port()));
    EXPECT_EQ(listeners(*w->port()).size(), 1u);
    Services services;
    add_service(services, std::move(q));
    add_service(services, std::move(w));
    ASSERT_THAT(common::block_on(stop_all_services(services)), test_support::IsOk());
}

// A service whose stop always fails.
class BrokenStop final : public ManagedService {
  public:
    std::string name() const override { return "kelagent"; }
    std::optional<std::vector<fs::path>> config_paths() const override { return std::nullopt; }
    asio::awaitable<tl::expected<void, SvcArchiveError>> install() override {
        co_return tl::expected<void, SvcArchiveError>{};
    }
    asio::awaitable<tl::expected<void, SvcProcessError>> start() override {
        co_return tl::expected<void, SvcProcessError>{};
    }
    asio::awaitable<tl::expected<void, SvcProcessError>> stop() override {
        co_return tl::unexpected(
            SvcProcessError{SvcProcessError::Kind::IoError, "Operation not permitted (os error 1)"});
    }
    asio::awaitable<bool> alive() override { co_return true; }
    std::optional<std::uint16_t> port() const override { return std::nullopt; }
};

TEST_F(FakeServices, StopAllGoesOnPastAFailingStop) {
    const std::string script = testing::fake_service_script(false, false);
    place_package(home.path(), "pellary-ubuntu-22.04_x86_64.tar.gz",
                  make_tar_gz({{"server", script, 0755}, {".env", "A=1\n"}}));
    Services services;
    auto redis = make_service(ServiceType::plain(ServiceKind::Redis), home.path(), free_port());
    ASSERT_THAT(common::block_on(redis->install()), test_support::IsOk());
    ASSERT_THAT(common::block_on(redis->start()), test_support::IsOk());
    auto backend = make_service(ServiceType::tessary(std::nullopt), home.path(), std::nullopt);
    ASSERT_THAT(common::block_on(backend->install()), test_support::IsOk());
    ASSERT_THAT(common::block_on(backend->start()), test_support::IsOk());
    add_service(services, std::move(backend));
    add_boxed_service(services, std::make_unique<BrokenStop>());
    add_service(services, std::move(redis));
    // Map order: kelagent, redis, tessary.
    auto stopped = common::block_on(stop_all_services(services));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "IoError: Operation not permitted (os error 1)");
    EXPECT_EQ(common::block_on(services.at("redis")->alive()), false);
    EXPECT_EQ(common::block_on(services.at("tessary")->alive()), false);
    EXPECT_THAT(common::block_on(query_service_status(services, "redis")), test_support::IsOkAndHolds(false));
    auto unknown = common::block_on(query_service_status(services, "qdrant"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "NotFound: qdrant");
}

}  // namespace
}  // namespace service_manager

int main(int argc, char** argv) {
    if (!test_support::drop_root_to_nobody())
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
