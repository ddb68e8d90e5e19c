// The developer tool svc-supervise, driving real Redis and a fake WebAssembly runtime.
#include <servicemanager/service_type.hpp>

#include <test_support/run_program.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "test_support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace service_manager {
namespace {

using ::testing::HasSubstr;

// A loopback port free a moment ago (bound and closed again).
std::uint16_t some_free_port() {
    return static_cast<std::uint16_t>(test_support::refused_port());
}

std::string testing_read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

test_support::ProgramResult supervise(const std::filesystem::path& home, std::vector<std::string> args) {
    std::vector<std::string> all = {"--home", home.string()};
    all.insert(all.end(), args.begin(), args.end());
    test_support::ProgramRun run(SVC_SUPERVISE_PATH, all);
    run.env["KEL_CONFIG_PATH"] = (home / ".kel_config").string();
    auto result = test_support::run_program(run);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : test_support::ProgramResult{};
}

TEST(SvcSupervise, RedisStepsInOneProcess) {
    test_support::TempDir home("svc-tool-");
    const auto port = std::to_string(some_free_port());
    const auto r = supervise(
        home.path(), {"--port", "Redis=" + port, "install", "Redis", "start", "Redis", "start", "Redis",
                      "alive",  "Redis",         "pid",     "Redis", "type",  "Redis", "save",  "stop",
                      "Redis",  "alive",         "Redis",   "pid",   "Redis", "stop",  "Redis"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string expected_start =
        "install redis: ok\nstart redis: ok\nstart redis: error: AlreadyRunning: redis\n"
        "alive redis: true\npid redis: ";
    EXPECT_THAT(r.out, ::testing::StartsWith(expected_start));
    EXPECT_THAT(r.out,
                HasSubstr("\ntype redis: {\"type\":\"Redis\"}\nsave: ok\nstop redis: ok\nalive redis: false\n"
                          "pid redis: none\nstop redis: error: NotStarted: redis\n"));
    EXPECT_THAT(testing_read(home / ".kel_config"), HasSubstr("\"Redis\"\n      },\n      " + port + "\n"));
}

TEST(SvcSupervise, CommandOfTheRuntimeAndBadUsage) {
    test_support::TempDir home("svc-tool-");
    const auto r = supervise(
        home.path(), {"--port", "WasmEdge=9001", "--model", "embedding:bge-m3-FP16", "command", "WasmEdge",
                      "type", R"({"type":"PackedWasmEdge","config":{"path":"/opt/w"}})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out,
                ::testing::StartsWith("command wasmedge: " + (home / "wasmedge/bin/wasmedge").string() +
                                      "\narg --nn-preload\narg embedding:GGML:AUTO:" +
                                      (home / "models").string() + "/embedding/bge-m3-FP16.gguf\n"));
    EXPECT_THAT(r.out, HasSubstr("arg --port\narg 9001\n"));
    EXPECT_THAT(
        r.out,
        HasSubstr("type packed-wasmedge: {\"type\":\"PackedWasmEdge\",\"config\":{\"path\":\"/opt/w\"}}\n"));

    EXPECT_EQ(supervise(home.path(), {"start"}).exit_code, 2);
    EXPECT_EQ(supervise(home.path(), {"start", "Nope"}).exit_code, 2);
    EXPECT_EQ(supervise(home.path(), {"--port", "Redis=x", "alive", "Redis"}).exit_code, 2);
}

}  // namespace
}  // namespace service_manager
