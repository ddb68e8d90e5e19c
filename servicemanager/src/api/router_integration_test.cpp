// The service routes and shutdown through the router, with real Redis and fake programs.
#include "../testing/packages.hpp"

#include <servicemanager/api.hpp>

#include <common/async.hpp>

#include <test_support/loopback_server.hpp>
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
#include <thread>

#include <nlohmann/json.hpp>

namespace service_manager {
namespace {

namespace http = common::http;

// Sends one JSON request through the router in this process and returns the parsed reply. The HTTP
// status is dropped, so callers judge by the envelope's fields. The reply has to be JSON, since
// parse throws otherwise. ordered_json keeps the keys in the order they were sent, which lets the
// tests compare a whole dump() with literal text.
nlohmann::ordered_json post(const http::Router& router, std::string method, std::string path,
                            std::string body) {
    auto request = http::Request::from_target(std::move(method), path);
    request.body = std::move(body);
    request.headers.set("content-type", "application/json");
    // The coroutine lambda captures the request and router by reference. That holds because
    // block_on runs it to its end before post returns.
    auto run = [&]() -> http::Task<std::string> {
        auto response = co_await router.call(std::move(request));
        auto text = co_await http::collect_body(std::move(response));
        co_return text;
    };
    return nlohmann::ordered_json::parse(common::block_on(run()));
}

TEST(ServiceRoutes, RedisInstallStartStopAndShutdown) {
    // Shutdown writes the configuration file. Pointing KEL_CONFIG_PATH into the temporary
    // directory keeps that write inside the test and lets the test read it back.
    test_support::TempDir dir("svc-routes-");
    ::setenv("KEL_CONFIG_PATH", (dir / ".kel_config").c_str(), 1);
    const auto port = test_support::free_loopback_port();
    ServiceState state;
    // The starting home differs from the install path on purpose: the kel_home check at the end
    // passes only if the install moved the home to the requested path.
    state.home = dir / "old-home";
    auto api = api_state_new(std::move(state));
    auto notifier = std::make_shared<common::Notify>();
    const http::Router router = svc_router(api, notifier);
    const std::string home = (dir / "home").string();

    // Services and ports are parallel arrays, so one service needs one port.
    const std::string install = R"({"services":[{"type":"Redis"}],"port":[)" + std::to_string(port) +
                                R"(],"install_path":")" + home + R"("})";
    EXPECT_EQ(post(router, "POST", "/api/v1/service/install", install).dump(),
              R"({"success":true,"data":"success","message":"service install success","error":null})");
    EXPECT_TRUE(std::filesystem::exists(dir / "home" / "redis" / "redis.conf"));
    // Installed already: nothing to do without force.
    std::filesystem::remove(dir / "home" / "redis" / "redis.conf");
    // The reply is the same success as for a real install. The deleted redis.conf staying absent
    // is what shows that the install was skipped.
    EXPECT_EQ(post(router, "POST", "/api/v1/service/install", install)["success"], true);
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / "redis" / "redis.conf"));
    // Redis cannot start without its configuration: it would exit at once and every check below would
    // depend on how soon. A forced install writes it again.
    const std::string forced = install.substr(0, install.size() - 1) + R"(,"force":true})";
    EXPECT_EQ(post(router, "POST", "/api/v1/service/install", forced)["success"], true);
    ASSERT_TRUE(std::filesystem::exists(dir / "home" / "redis" / "redis.conf"));

    // From here the calls walk the state machine in order: start, refused second start, alive,
    // stop, not alive, refused second stop. Each refusal depends on the state left by the call
    // before it.
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"Redis"})").dump(),
              R"({"success":true,"data":"ok","message":"started","error":null})");
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"Redis"})")["message"],
              "Archive: Service: AlreadyRunning: redis");
    EXPECT_EQ(post(router, "GET", "/api/v1/service/alive", R"({"type":"Redis"})")["data"], true);
    EXPECT_EQ(post(router, "POST", "/api/v1/service/stop", R"({"type":"Redis"})")["data"], "ok");
    EXPECT_EQ(post(router, "GET", "/api/v1/service/alive", R"({"type":"Redis"})")["data"], false);
    EXPECT_EQ(post(router, "POST", "/api/v1/service/stop", R"({"type":"Redis"})")["message"],
              "Archive: Service: NotStarted: redis");

    // Redis is started once more so that shutdown has a live process to stop.
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"Redis"})")["success"], true);
    // The pid has to be read while Redis is up, before the shutdown request, and under the state
    // mutex that the routes share.
    int pid = 0;
    {
        auto run = [&]() -> asio::awaitable<int> {
            auto guard = co_await api.state->mutex.lock();
            co_return api.state->value.services.at("redis")->pid().value_or(0);
        };
        pid = common::block_on(run());
    }
    // A missing pid was turned into 0 above. The test must stop on it, because kill(0, 0)
    // addresses the test's own process group and would succeed.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(
        post(router, "POST", "/api/v1/shutdown", "").dump(),
        R"({"success":true,"data":"Shutdown command received","message":"shutdown command received","error":null})");
    // The notifier was signalled: its stored permit lets a waiter through at once.
    auto waited = common::block_on(common::with_timeout(std::chrono::seconds(1), notifier->notified()));
    EXPECT_TRUE(waited);
    // The file is read after the shutdown reply has come back, so the configuration must be on
    // disk by then.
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

// Fetches a page and returns its status and raw text, for routes that do not answer with a JSON
// envelope. When location is given it receives the header's value, or an empty string if the
// header is absent, so a value from an earlier call cannot linger.
std::pair<std::uint16_t, std::string> get(const http::Router& router, std::string path,
                                          std::string* location = nullptr) {
    auto run = [&]() -> http::Task<std::pair<std::uint16_t, std::string>> {
        auto response = co_await router.call(http::Request::from_target("GET", path));
        if (location) {
            auto l = response.headers.get("location");
            *location = l ? std::string(*l) : std::string();
        }
        // Status and headers are copied out before the response is moved into collect_body.
        const auto status = response.status;
        auto text = co_await http::collect_body(std::move(response));
        co_return std::pair{status, text};
    };
    return common::block_on(run());
}

// An empty ServiceState is enough here: the document and the pages need no home directory, service
// or model.
TEST(DocsPages, TheDocumentAndThePagesAreCarried) {
    const http::Router router = svc_router(api_state_new(ServiceState{}), std::make_shared<common::Notify>());
    const auto [status, document] = get(router, "/api/v1/docs/openapi.json");
    ASSERT_EQ(status, 200);
    EXPECT_THAT(document, ::testing::HasSubstr("\"/api/v1/models/process\""));

    std::string location;
    // Without the trailing slash the address redirects with 303, and the slash form serves the
    // page itself.
    EXPECT_EQ(get(router, "/api/v1/swagger", &location).first, 303);
    EXPECT_EQ(location, "/api/v1/swagger/");
    EXPECT_THAT(get(router, "/api/v1/swagger/").second, ::testing::HasSubstr("swagger"));
    EXPECT_EQ(get(router, "/api/v1/swagger/swagger-ui-bundle.js").first, 200);
    const auto page = get(router, "/docs").second;
    EXPECT_THAT(page, ::testing::HasSubstr("\"parocess_bar\""));
    // The page must not load anything from an outside CDN address, so the search has to find
    // nothing.
    EXPECT_EQ(page.find("https://cdn"), std::string::npos);
}

}  // namespace
}  // namespace service_manager

namespace service_manager {
namespace {

// Waits for the JSON record a fake program leaves at path, for about 5 s (200 tries, 25 ms apart).
// Passing old_pid skips a record left by an earlier process at the same path. On timeout the
// result is a null JSON value, which callers must check before indexing.
nlohmann::json read_record(const std::filesystem::path& path, int old_pid = 0) {
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(path)) {
            std::ifstream in(path);
            std::stringstream s;
            s << in.rdbuf();
            // The false argument turns parse errors into a discarded value. The program may still
            // be writing, so a half-written record means another try and not an exception.
            auto j = nlohmann::json::parse(s.str(), nullptr, false);
            if (!j.is_discarded() && j["pid"] != old_pid)
                return j;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nlohmann::json();
}

TEST(ServiceRoutes, InstallFailuresForceAndTheModelServerRebuild) {
    test_support::TempDir dir("svc-routes-");
    ::setenv("KEL_CONFIG_PATH", (dir / ".kel_config").c_str(), 1);
    // The shorter grace bounds how long each stop can wait for a process. It is a setting outside
    // the state object, so the end of the test sets it to 10 s again.
    set_stop_grace(std::chrono::milliseconds(500));
    const std::string home = (dir / "home").string();
    const auto wasm_port = test_support::free_loopback_port();
    ServiceState state;
    state.home = home;
    // The names are stored once with and once without ".gguf". Requests below must use the
    // suffixed form for both: "b.gguf" finds the stored "b", while a request for "b" is refused as
    // not installed.
    state.installed_models = {ModelFile{"a.gguf", "", 1, ModelType::Llm},
                              ModelFile{"b", "", 1, ModelType::Embedding}};
    // The model server is registered directly, with no install request. Its port is kept in
    // wasm_port because each later start has to pass on that same number.
    add_service(state.services, make_service(ServiceType::plain(ServiceKind::WasmEdge), home, wasm_port));
    auto api = api_state_new(std::move(state));
    const http::Router router = svc_router(api, std::make_shared<common::Notify>());

    // The second of three installs fails: the first stays registered, the third is not made.
    const auto failed =
        post(router, "POST", "/api/v1/service/install",
             R"({"services":[{"type":"Redis"},{"type":"Qdrant"},{"type":"Postgres"}],"port":[)" +
                 std::to_string(test_support::free_loopback_port()) + "," + std::to_string(test_support::free_loopback_port()) + "," +
                 std::to_string(test_support::free_loopback_port()) + R"(],"install_path":")" + home + "\"}");
    EXPECT_THAT(failed["message"].get<std::string>(),
                ::testing::StartsWith("Archive: Download: Other: no expected SHA-256 for qdrant-x86_64"));
    // A data value of false means registered but not running, while ServiceNotFound means not
    // registered. The two replies together show where the install list stopped.
    EXPECT_EQ(post(router, "GET", "/api/v1/service/alive", R"({"type":"Redis"})")["data"], false);
    EXPECT_EQ(post(router, "GET", "/api/v1/service/alive", R"({"type":"Postgres"})")["message"],
              "ServiceNotFound: postgres");
    // With force an installed service is installed again.
    std::filesystem::remove(dir / "home" / "redis" / "redis.conf");
    // No port is given this time, and the forced install of an already registered service still
    // succeeds.
    EXPECT_EQ(
        post(router, "POST", "/api/v1/service/install",
             R"({"services":[{"type":"Redis"}],"force":true,"install_path":")" + home + "\"}")["success"],
        true);
    EXPECT_TRUE(std::filesystem::exists(dir / "home" / "redis" / "redis.conf"));

    // The agent needs its databases first.
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"Redis"})")["success"], true);
    // Redis is running by now, so the refusal names the next missing dependency. Postgres is not
    // even registered, yet the answer is DepServiceNotStarted and not ServiceNotFound.
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", R"({"type":"KelAgent","config":{}})")["message"],
              "DepServiceNotStarted: postgres");

    // The model server is rebuilt with the requested installed models on the old port.
    std::filesystem::create_directories(dir / "home" / "wasmedge" / "bin");
    {
        // The inner block closes the stream, so the whole script is on disk before a start request
        // runs it.
        std::ofstream script(dir / "home" / "wasmedge" / "bin" / "wasmedge");
        script << testing::fake_service_script(false, false);
    }
    // A newly written file has no execute bit, and the start would fail without one.
    std::filesystem::permissions(dir / "home" / "wasmedge" / "bin" / "wasmedge",
                                 std::filesystem::perms::owner_all);
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start",
                   R"({"type":"WasmEdge","models":[{"name":"b","type":"embedding"}]})")["message"],
              "ModelNotInstalled: the model must be installed first");
    const std::string start =
        R"({"type":"WasmEdge","models":[{"name":"a.gguf","type":"llm"},{"name":"b.gguf","type":"embedding"}]})";
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", start)["success"], true);
    const auto record_path = dir / "home" / "wasmedge" / "bin" / "wasmedge.record.json";
    const auto first = read_record(record_path);
    ASSERT_FALSE(first.is_null());
    // Each model becomes an argument of the form name:GGML:AUTO:path. The llm role is passed as
    // "default", the embedding role under its own name, and the path is home/models/role/file.
    EXPECT_EQ(first["argv"][2], "default:GGML:AUTO:" + home + "/models/llm/a.gguf");
    EXPECT_EQ(first["argv"][4], "embedding:GGML:AUTO:" + home + "/models/embedding/b.gguf");
    EXPECT_EQ(first["argv"].back(), std::to_string(wasm_port));
    // Started again: the old process is stopped and the new one keeps the port.
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start", start)["success"], true);
    // The first record still lies at this path, so without the old pid the read would return it at
    // once.
    const auto second = read_record(record_path, first["pid"].get<int>());
    ASSERT_FALSE(second.is_null());
    // Signal 0 only probes. An exited child that was not reaped would still answer 0, so a
    // non-zero result shows the old process was also waited for.
    EXPECT_NE(::kill(first["pid"].get<int>(), 0), 0);
    EXPECT_EQ(second["argv"].back(), std::to_string(wasm_port));

    // The packed runtime runs from the request's path and still loads the models of the service home.
    const auto packed = dir / "packed";
    std::filesystem::create_directories(packed / "wasmedge" / "bin");
    // The copy takes the permissions along, so the packed script stays executable.
    std::filesystem::copy_file(dir / "home" / "wasmedge" / "bin" / "wasmedge",
                               packed / "wasmedge" / "bin" / "wasmedge");
    {
        // The router already shares this state, so the service is added under the same mutex the
        // routes lock.
        auto run = [&]() -> asio::awaitable<void> {
            auto guard = co_await api.state->mutex.lock();
            add_service(api.state->value.services,
                        make_service(ServiceType::packed_wasm_edge(packed.string()), home, test_support::free_loopback_port()));
        };
        common::block_on(run());
    }
    EXPECT_EQ(post(router, "POST", "/api/v1/service/start",
                   R"({"type":"PackedWasmEdge","config":{"path":")" + packed.string() +
                       R"("},"models":[{"name":"a.gguf","type":"llm"}]})")["success"],
              true);
    const auto from_package = read_record(packed / "wasmedge" / "bin" / "wasmedge.record.json");
    ASSERT_FALSE(from_package.is_null());
    EXPECT_EQ(from_package["argv"][2], "default:GGML:AUTO:" + home + "/models/llm/a.gguf");
    // With a single model the wasm file follows at index 3. It comes from the package, while the
    // model path above comes from the service home.
    EXPECT_EQ(from_package["argv"][3], (packed / "wasmedge" / "api" / "llama-api-server.wasm").string());

    // One shutdown has to end both model servers, the ordinary one and the packed one.
    EXPECT_EQ(post(router, "POST", "/api/v1/shutdown", "")["success"], true);
    EXPECT_NE(::kill(second["pid"].get<int>(), 0), 0);
    EXPECT_NE(::kill(from_package["pid"].get<int>(), 0), 0);
    set_stop_grace(std::chrono::milliseconds(10'000));
    ::unsetenv("KEL_CONFIG_PATH");
}

}  // namespace
}  // namespace service_manager
