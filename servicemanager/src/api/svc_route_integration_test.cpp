// The developer tool svc-route: a model download followed through the progress stream, then Redis
// installed, started and shut down, all through the router in one process.
#include <test_support/loopback_server.hpp>
#include <test_support/run_program.hpp>
#include <test_support/temp_dir.hpp>

#include <vastrel/vastrel.hpp>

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
std::uint16_t loose_port() {
    // The port is not reserved after this returns; it is merely likely to be still free when the
    // service starts.
    return static_cast<std::uint16_t>(test_support::refused_port());
}

// The order of the steps carries the test: the progress stream must reach its end before the
// installed list can show the model, and Redis must be installed before it is started. The output
// of the whole run is collected and checked afterwards.
TEST(SvcRoute, DownloadStreamAndRedis) {
    test_support::TempDir dir("svc-route-");
    const std::string model = "model bytes here";
    // The digest is computed from the same bytes that the site serves, so the check at the end of
    // the download can succeed.
    const std::string digest = *vastrel::sha256_hasher(
        vastrel::Bytes(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
    test_support::LoopbackServer site;
    // The body comes in two pieces, "model " and "bytes here", which join to the 16 bytes of
    // `model`, with a 50 ms delay to spread the transfer out.
    site.on("GET", "/m/alpha.gguf",
            test_support::Reply(200, "", "application/octet-stream")
                .in_chunks({"model ", "bytes here"}, std::chrono::milliseconds(50)));
    // The size of 16 is the length of `model`; change the two together.
    std::ofstream(dir / "catalogue.json")
        << R"([{"name":"alpha","sha256":")" + digest + R"(","size":16,"type":"Llm"}])";
    std::filesystem::create_directories(dir / "home");
    const auto port = std::to_string(loose_port());
    // A "--" argument separates the steps. The download request names alpha under two types, while
    // the catalogue above lists it as Llm alone.
    test_support::ProgramRun run(
        SVC_ROUTE_PATH, {"--catalogue",
                         (dir / "catalogue.json").string(),
                         "--model-site",
                         site.url() + "/m",
                         "--chunks",
                         "POST",
                         "/api/v1/models/download",
                         "-d",
                         R"([{"name":"alpha","type":"llm"},{"name":"alpha","type":"rename"}])",
                         "--",
                         "POST",
                         "/api/v1/models/process",
                         "-d",
                         "@jobs",
                         "--",
                         "sleep",
                         "300",
                         "--",
                         "GET",
                         "/api/v1/models/installed/list",
                         "--",
                         "POST",
                         "/api/v1/service/install",
                         "-d",
                         R"({"services":[{"type":"Redis"}],"port":[)" + port + R"(],"install_path":")" +
                             (dir / "home").string() + "\"}",
                         "--",
                         "POST",
                         "/api/v1/service/start",
                         "-d",
                         R"({"type":"Redis"})",
                         "--",
                         "POST",
                         "/api/v1/shutdown"});
    // All three paths point into the temporary directory, so the run does not touch the
    // configuration or home of whoever runs the test.
    run.env["HOME"] = dir.path().string();
    run.env["KEL_SERVICE_HOME"] = (dir / "home").string();
    run.env["KEL_CONFIG_PATH"] = (dir / ".kel_config").string();
    run.env["TESSARY_LOG"] = "off";
    auto result = test_support::run_program(run);
    ASSERT_TRUE(result) << result.error();
    // The program's error output is attached, as it is the quickest way to see which step went
    // wrong.
    EXPECT_EQ(result->exit_code, 0) << result->err;
    const std::string& out = result->out;
    EXPECT_THAT(
        out,
        HasSubstr("HTTP/1.1 200 OK\ncontent-type: application/json\n\n{\"success\":true,\"data\":[{\"name\":"
                  "\"alpha.gguf\",\"uuid\":\""));
    EXPECT_THAT(out, HasSubstr("content-type: text/event-stream\ncache-control: no-cache\n\nchunk +0.0"));
    // The backslashes are part of the output: the status is JSON carried inside a string.
    EXPECT_THAT(out, HasSubstr(R"(\"status\":{\"type\":\"Done\"}}})"));
    EXPECT_THAT(out, ::testing::ContainsRegex("\nend \\+[0-9]+\\.[0-9]{3}\n"));
    // The brackets on both sides make this an exact one-element list, so a second installed model
    // would fail the match.
    EXPECT_THAT(
        out, HasSubstr(R"("data":[{"name":"alpha","sha256":")" + digest + R"(","size":16,"type":"Llm"}])"));
    EXPECT_THAT(
        out,
        HasSubstr(R"({"success":true,"data":"success","message":"service install success","error":null})"));
    EXPECT_THAT(out, HasSubstr(R"({"success":true,"data":"ok","message":"started","error":null})"));
    EXPECT_THAT(out, HasSubstr(R"("data":"Shutdown command received")"));
    // The configuration is read after the program has ended, so the port is found in what it left
    // on disk, not in its memory.
    std::ifstream config(dir / ".kel_config");
    std::stringstream text;
    text << config.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr(port));
}

}  // namespace
}  // namespace service_manager
