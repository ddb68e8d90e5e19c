// The service routes and shutdown through the router, with real Redis.
#include <servicemanager/api.hpp>

#include <common/async.hpp>

#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace service_manager {
namespace {

namespace http = common::http;

std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

nlohmann::ordered_json post(const http::Router& router, std::string method, std::string path,
                            std::string body) {
    auto request = http::Request::from_target(std::move(method), path);
    request.body = std::move(body);
    request.headers.set("content-type", "application/json");
    auto run = [&]() -> http::Task<std::string> {
        auto response = co_await router.call(std::move(request));
        auto text = co_await http::collect_body(std::move(response));
        co_return text;
    };
    return nlohmann::ordered_json::parse(common::block_on(run()));
}

TEST(ServiceRoutes, RedisInstallStartStopAndShutdown) {
    test_support::TempDir dir("svc-routes-");
    ::setenv("KEL_CONFIG_PATH", (dir / ".kel_config").c_str(), 1);
    const auto port = unused_port();
    ServiceState state;
    state.home = dir / "old-home";
    auto api = api_state_new(std::move(state));
    auto notifier = std::make_shared<common::Notify>();
    const http::Router router = svc_router(api, notifier);
    const std::string home = (dir / "home").string();

    const std::string install = R"({"services":[{"type":"Redis"}],"port":[)" + std::to_string(port) +
                                R"(],"install_path":")" + home + R"("})";
    EXPECT_EQ(post(router, "POST", "/api/v1/service/install", install).dump(),
              R"({"success":true,"data":"success","message":"service install success","error":null})");
    EXPECT_TRUE(std::filesystem::exists(dir / "home" / "redis" / "redis.conf"));
    // Installed already: nothing to do without force.
    std::filesystem::remove(dir / "home" / "redis" / "redis.conf");
    EXPECT_EQ(post(router, "POST", "/api/v1/service/install", install)["success"], true);
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / "redis" / "redis.conf"));

    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"Redis"})").dump(),
              R"({"success":true,"data":"ok","message":"started","error":null})");
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"Redis"})")["message"],
              "Archive: Service: AlreadyRunning: redis");
    EXPECT_EQ(post(router, "GET", "/api/v1/service/alive", R"({"type":"Redis"})")["data"], true);
    EXPECT_EQ(post(router, "POST", "/api/v1/service/stop", R"({"type":"Redis"})")["data"], "ok");
    EXPECT_EQ(post(router, "GET", "/api/v1/service/alive", R"({"type":"Redis"})")["data"], false);
    EXPECT_EQ(post(router, "POST", "/api/v1/service/stop", R"({"type":"Redis"})")["message"],
              "Archive: Service: NotStarted: redis");

    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"Redis"})")["success"], true);
    int pid = 0;
    {
        auto run = [&]() -> asio::awaitable<int> {
            auto guard = co_await api.state->mutex.lock();
            co_return api.state->value.services.at("redis")->pid().value_or(0);
        };
        pid = common::block_on(run());
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(
        post(router, "POST", "/api/v1/shutdown", "").dump(),
        R"({"success":true,"data":"Shutdown command received","message":"shutdown command received","error":null})");
    // The notifier was signalled: its stored permit lets a waiter through at once.
    auto waited = common::block_on(common::with_timeout(std::chrono::seconds(1), notifier->notified()));
    EXPECT_TRUE(waited);
    std::ifstream in(dir / ".kel_config");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("\"kel_home\": \"" + home + "\""));
    EXPECT_THAT(text.str(), ::testing::HasSubstr(std::to_string(port)));
    // Stopped and reaped by the shutdown, so the process is gone.
    EXPECT_NE(::kill(pid, 0), 0);
    ::unsetenv("KEL_CONFIG_PATH");
}

}  // namespace
}  // namespace service_manager

namespace service_manager {
namespace {

std::pair<std::uint16_t, std::string> get(const http::Router& router, std::string path,
                                          std::string* location = nullptr) {
    auto run = [&]() -> http::Task<std::pair<std::uint16_t, std::string>> {
        auto response = co_await router.call(http::Request::from_target("GET", path));
        if (location) {
            auto l = response.headers.get("location");
            *location = l ? std::string(*l) : std::string();
        }
        const auto status = response.status;
        auto text = co_await http::collect_body(std::move(response));
        co_return std::pair{status, text};
    };
    return common::block_on(run());
}

TEST(DocsPages, TheDocumentAndThePagesAreCarried) {
    const http::Router router = svc_router(api_state_new(ServiceState{}), std::make_shared<common::Notify>());
    const auto [status, document] = get(router, "/api/v1/docs/openapi.json");
    ASSERT_EQ(status, 200);
    EXPECT_THAT(document, ::testing::HasSubstr("\"/api/v1/models/process\""));

    std::string location;
    EXPECT_EQ(get(router, "/api/v1/swagger", &location).first, 303);
    EXPECT_EQ(location, "/api/v1/swagger/");
    EXPECT_THAT(get(router, "/api/v1/swagger/").second, ::testing::HasSubstr("swagger"));
    EXPECT_EQ(get(router, "/api/v1/swagger/swagger-ui-bundle.js").first, 200);
    const auto page = get(router, "/docs").second;
    EXPECT_THAT(page, ::testing::HasSubstr("\"parocess_bar\""));
    EXPECT_EQ(page.find("https://cdn"), std::string::npos);
}

}  // namespace
}  // namespace service_manager
