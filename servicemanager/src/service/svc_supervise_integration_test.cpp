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
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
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

// The line of OUT that starts with PREFIX, without the prefix.
std::string line_after(const std::string& out, const std::string& prefix) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    }
    return "(no line " + prefix + ")";
}

// A home of its own for a cluster, with a port that was free a moment ago, owned by the user alone as
// PostgreSQL wants its data directory.
struct PostgresHome {
    PostgresHome() { std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all); }
    // The steps with the port in front.
    std::vector<std::string> steps(std::vector<std::string> steps) const {
        steps.insert(steps.begin(), port.begin(), port.end());
        return steps;
    }
    test_support::TempDir home{"svc-tool-pg-"};
    std::vector<std::string> port = {"--port", "Postgres=" + std::to_string(some_free_port())};
};

// The postmaster's pid while the cluster runs; a start that fails says what it ran, how that ended and
// what the server's log says, on the step's one line.
TEST(SvcSupervise, PostgresPidAndAFailedStartThatSaysWhy) {
    const PostgresHome pg;
    const auto& home = pg.home;
    const auto with_port = [&](std::vector<std::string> steps) { return pg.steps(std::move(steps)); };

    auto r = supervise(home.path(), with_port({"install", "Postgres", "start", "Postgres", "pid", "Postgres",
                                               "stop", "Postgres", "pid", "Postgres"}));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string pid = line_after(r.out, "pid postgres: ");
    ASSERT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) << r.out;
    EXPECT_THAT(r.out, HasSubstr("stop postgres: ok\npid postgres: none\n"));
    // The server's log lines carry the postmaster's pid.
    const auto data = home / "postgres" / "data";
    EXPECT_THAT(testing_read(data / "start.log"), HasSubstr("[" + pid + "] LOG:  database system is ready"));

    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string reason;
    };
    const Case cases[] = {
        {"a setting the server refuses after months of logging",
         [&] {
             std::ofstream(data / "postgresql.conf", std::ios::app) << "tessary_bogus = 1\n";
             std::filesystem::resize_file(data / "start.log", std::uintmax_t{70} << 20);  // sparse
         },
         "unrecognized configuration parameter \"tessary_bogus\""},
        {"a cluster that is gone", [&] { std::filesystem::remove_all(data); }, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        r = supervise(home.path(), with_port({"start", "Postgres", "pid", "Postgres"}));
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::string why = line_after(r.out, "start postgres: error: Postgres: ");
        EXPECT_THAT(why, HasSubstr("pg_ctl\" \"start\" \"--pgdata\" \"" + data.string() + "\""));
        EXPECT_THAT(why, HasSubstr("; exit status: 1"));
        EXPECT_THAT(why, HasSubstr(c.reason));
        EXPECT_THAT(r.out, HasSubstr("\npid postgres: none\n"));
    }
}

// After a crash the pid file stays behind, and after a reboot the pid in it can belong to any process of
// the user: that process is not the server. The start removes the file, leaves the process alone and
// starts the server; alive and pid then speak of the server.
TEST(SvcSupervise, AStalePidFileNamingAnotherLiveProcessDoesNotStopTheStart) {
    const PostgresHome pg;
    const auto& home = pg.home;
    const auto with_port = [&](std::vector<std::string> steps) { return pg.steps(std::move(steps)); };
    auto r = supervise(home.path(), with_port({"install", "Postgres"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto data = home / "postgres" / "data";
    std::ofstream(data / "postmaster.pid") << other << "\n" << data.string() << "\n1700000000\n5432\n";

    r = supervise(home.path(),
                  with_port({"alive", "Postgres", "pid", "Postgres", "start", "Postgres", "alive", "Postgres",
                             "pid", "Postgres", "stop", "Postgres", "alive", "Postgres"}));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("alive postgres: false\npid postgres: none\nstart postgres: ok\n"
                                             "alive postgres: true\npid postgres: "));
    const auto started = r.out.find("start postgres: ok");
    const std::string pid =
        line_after(r.out.substr(started == std::string::npos ? 0 : started), "pid postgres: ");
    ASSERT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) << r.out;
    EXPECT_NE(pid, std::to_string(other));
    EXPECT_THAT(r.out, HasSubstr("\nstop postgres: ok\nalive postgres: false\n"));
    EXPECT_THAT(testing_read(data / "start.log"), HasSubstr("[" + pid + "] LOG:  database system is ready"));
    EXPECT_EQ(::kill(other, 0), 0) << "the other process was left alone";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace service_manager
