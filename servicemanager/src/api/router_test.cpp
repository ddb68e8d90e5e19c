/*
 * Sends requests straight into the service manager's router, without a listening socket, and
 * checks status, content type, body, logs and files. Tests build an ApiState, hand it to
 * svc_router and use call to run one request to its end. Where work goes on after the reply, as
 * with downloads, they poll the progress route or the shared state under its mutex. Downloads go
 * to a loopback server with a replaced catalogue, and the progress stream runs on a manual clock.
 * The site variable, the catalogue and the clock are set outside the state object, so whoever
 * changes them must set them back.
 */
#include <servicemanager/api.hpp>
#include <servicemanager/catalogue.hpp>

#include <common/async.hpp>
#include <common/log.hpp>

#include <test_support/loopback_server.hpp>
#include <test_support/temp_dir.hpp>

#include <vastrel/vastrel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace service_manager {
namespace {

namespace http = common::http;

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, so a comparison
// with expected content fails without an exception.
std::string testing_read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds copies of the response parts, so it stays valid after the response is gone.
struct Answer {
    std::uint16_t status;
    std::string content_type;
    std::string body;
};

// Runs one request to its end and collects the full body. Without a body no content-type header is
// set either. A streamed reply returns only once the stream ends, so an endless or clock-driven
// one would block here.
Answer call(const http::Router& router, std::string method, std::string path,
            std::optional<std::string> body = {}, std::string content_type = "application/json") {
    auto request = http::Request::from_target(std::move(method), path);
    if (body) {
        request.body = *body;
        request.headers.set("content-type", content_type);
    }
    auto run = [&]() -> http::Task<Answer> {
        auto response = co_await router.call(std::move(request));
        // The header lookup gives a view into the response. It is copied to a string before the
        // response is moved into collect_body below.
        const auto type_view = response.headers.get("content-type");
        const std::string type = type_view ? std::string(*type_view) : std::string();
        const std::uint16_t status = response.status;
        std::string text = co_await http::collect_body(std::move(response));
        co_return Answer{status, type, text};
    };
    return common::block_on(run());
}

// Fixture for routes that need no network: a temporary home, one installed embedding model, an
// empty service map and the built-in catalogue.
class Routes : public ::testing::Test {
  protected:
    // Builds a new state on each call, so a test can make a second router that shares no ApiState
    // with the fixture's own.
    ServiceState state() {
        ServiceState s;
        s.home = home.path();
        s.installed_models = {ModelFile{"bge-m3-Q4_0.gguf", "", 421527552, ModelType::Embedding}};
        return s;
    }
    // Members are initialised in the order they are declared. The router's initialiser calls
    // state(), which reads home, and it also uses notifier, so both must stay above it.
    test_support::TempDir home{"svc-router-"};
    std::shared_ptr<common::Notify> notifier = std::make_shared<common::Notify>();
    http::Router router = svc_router(api_state_new(state()), notifier);
};

TEST_F(Routes, HealthMethodsAndUnknownPaths) {
    EXPECT_EQ(call(router, "GET", "/api/v1/health").body, "ok");
    // Health accepts HEAD as well as GET, and the HEAD reply carries no body.
    const auto head = call(router, "HEAD", "/api/v1/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(call(router, "POST", "/api/v1/health", "{}").status, 405);
    EXPECT_EQ(call(router, "GET", "/api/v1/models/list").status, 405);
    // HEAD only where a route lists it; the POST route keeps its own answer.
    for (const char* path : {"/api/v1/models/installed/list", "/api/v1/service/alive",
                             "/api/v1/docs/openapi.json", "/api/v1/swagger/", "/docs"}) {
        const auto refused = call(router, "HEAD", path);
        EXPECT_EQ(refused.status, 405) << path;
        EXPECT_EQ(refused.body, "") << path;
    }
    EXPECT_EQ(call(router, "HEAD", "/api/v1/models/list").status, 405);
    EXPECT_EQ(call(router, "GET", "/api/v1/docs/openapi.json").status, 200);
    // The path exists only under the /api/v1 prefix. Without it the reply is 404 with an empty
    // body, not a JSON envelope.
    const auto missing = call(router, "POST", "/models/list", "[]");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
}

// Three kinds of bad body get three statuses: 415 for the wrong content type, 400 for text that is
// not JSON, and 422 for valid JSON that does not fit the expected type. These replies are plain
// text, so clients cannot parse them as an envelope.
TEST_F(Routes, BodyRejectionsArePlainText) {
    const auto no_type = call(router, "POST", "/api/v1/models/list", "[]", "text/plain");
    EXPECT_EQ(no_type.status, 415);
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    const auto bad_json = call(router, "POST", "/api/v1/models/list", "[");
    EXPECT_EQ(bad_json.status, 400);
    EXPECT_THAT(bad_json.body, ::testing::StartsWith("Failed to parse the request body as JSON"));
    // Role names in requests are case-sensitive: "llm" is accepted and "LLM" spoils the whole
    // list. Replies spell the same role "Llm".
    const auto bad_role = call(router, "POST", "/api/v1/models/list", R"(["llm", "LLM"])");
    EXPECT_EQ(bad_role.status, 422);
    EXPECT_THAT(bad_role.body,
                ::testing::StartsWith("Failed to deserialize the JSON body into the target type"));
}

TEST_F(Routes, ListsByRoleInRequestOrderAndTheInstalledModels) {
    const auto answer = call(router, "POST", "/api/v1/models/list", R"(["rename", "llm"])");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "application/json");
    const auto j = nlohmann::json::parse(answer.body);
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["message"], "Get Model List Success");
    // Each of the two roles has 9 catalogue entries. Entries 0 to 8 are Rename and 9 to 17 are
    // Llm, following the request's order and not the catalogue's. Adding a model to either role
    // changes these numbers.
    ASSERT_EQ(j["data"].size(), 18u);
    for (std::size_t i = 0; i < 18; ++i)
        EXPECT_EQ(j["data"][i]["type"], i < 9 ? "Rename" : "Llm");
    EXPECT_EQ(j["data"][0]["full_name"], j["data"][0]["name"].get<std::string>() + ".gguf");
    // A repeated role is not merged: llm twice gives 9 + 9 = 18 entries.
    EXPECT_EQ(
        nlohmann::json::parse(call(router, "POST", "/api/v1/models/list", R"(["llm","llm"])").body)["data"]
            .size(),
        18u);
    const auto installed = nlohmann::json::parse(call(router, "GET", "/api/v1/models/installed/list").body);
    EXPECT_EQ(installed["message"], "List Installed Models Success");
    // The installed list reports the stored fields as they are, including an empty sha256.
    EXPECT_EQ(installed["data"],
              nlohmann::json::parse(
                  R"([{"name":"bge-m3-Q4_0.gguf","sha256":"","size":421527552,"type":"Embedding"}])"));
}

TEST_F(Routes, ServiceRoutesOnAnEmptyMapAndTheInstallPortCheck) {
    // A failed service call still returns the JSON envelope. The specific reason is in message,
    // while error carries the generic code 500 text.
    const auto stop = call(router, "POST", "/api/v1/service/stop", R"({"type":"Redis"})");
    EXPECT_EQ(
        stop.body,
        R"({"success":false,"data":null,"message":"ServiceNotFound: redis","error":{"code":500,"message":"Internal Server Error"}})");
    EXPECT_EQ(nlohmann::json::parse(
                  call(router, "GET", "/api/v1/service/alive", R"({"type":"Qdrant"})").body)["message"],
              "ServiceNotFound: qdrant");
    // The next three starts show the order of the model server's checks: models must be named,
    // then installed, and only then is the service looked up. The second fails because the name
    // lacks ".gguf", and the third passes both model checks and reaches the empty map.
    EXPECT_EQ(nlohmann::json::parse(
                  call(router, "POST", "/api/v1/service/start", R"({"type":"WasmEdge"})").body)["message"],
              "ModelParamNotFond: Must specify the model name");
    EXPECT_EQ(nlohmann::json::parse(
                  call(router, "POST", "/api/v1/service/start",
                       R"({"type":"WasmEdge","models":[{"name":"bge-m3-Q4_0","type":"embedding"}]})")
                      .body)["message"],
              "ModelNotInstalled: the model must be installed first");
    EXPECT_EQ(nlohmann::json::parse(
                  call(router, "POST", "/api/v1/service/start",
                       R"({"type":"WasmEdge","models":[{"name":"bge-m3-Q4_0.gguf","type":"embedding"}]})")
                      .body)["message"],
              "ServiceNotFound: wasmedge");
    // The dependency check comes before the service's own lookup. Neither job is registered here,
    // yet the answer names redis and not the job.
    EXPECT_EQ(nlohmann::json::parse(
                  call(router, "POST", "/api/v1/service/start", R"({"type":"PipelineJob"})").body)["message"],
              "DepServiceNotStarted: redis");
    EXPECT_EQ(nlohmann::json::parse(
                  call(router, "POST", "/api/v1/service/start", R"({"type":"LocalSync"})").body)["message"],
              "DepServiceNotStarted: redis");
    // The capture has to exist before the request whose log records it should collect.
    common::log::Capture capture;
    // Two services with one port is a mismatch, and the request is refused.
    EXPECT_EQ(nlohmann::json::parse(call(router, "POST", "/api/v1/service/install",
                                         R"({"services":[{"type":"Redis"},{"type":"Qdrant"}],"port":[1]})")
                                        .body)["message"],
              "Install: Service length and port length is not match");
    const auto records = capture.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.target == "service_manager::api::install" && r.message.ends_with("number not match");
    }));
    // A body that cannot be turned into a service request is rejected with 422, before any
    // envelope is made.
    EXPECT_EQ(call(router, "POST", "/api/v1/service/start", R"({"type":"PackedQuenda"})").status, 422);
}

TEST_F(Routes, TheDocumentNamesTheRoutes) {
    // ordered_json keeps the document's own key order, which the operation list at the end depends
    // on.
    const auto j = nlohmann::ordered_json::parse(call(router, "GET", "/api/v1/docs/openapi.json").body);
    EXPECT_EQ(j["openapi"], "3.1.0");
    EXPECT_EQ(j["info"]["title"], "service-manager");
    EXPECT_EQ(j["paths"]["/api/v1/service/stop"]["post"]["tags"], nlohmann::json::array({"Service Start"}));
    EXPECT_EQ(j["paths"]["/api/v1/health"]["get"]["operationId"], "health");
    EXPECT_EQ(j["paths"]["/api/v1/health"]["head"]["operationId"], "health");
    // These are byte lengths of the description texts, so any edit to the wording, even a space,
    // has to be matched here.
    EXPECT_EQ(j["components"]["schemas"]["ModelType"]["description"].get<std::string>().size(), 179u);
    EXPECT_EQ(j["components"]["schemas"]["ModelFile"]["description"].get<std::string>().size(), 153u);
    EXPECT_EQ(j["components"]["schemas"]["ModelDesc"]["description"].get<std::string>().size(), 135u);
    std::vector<std::string> schemas;
    for (const auto& [name, schema] : j["components"]["schemas"].items())
        schemas.push_back(name);
    // Schemas are sorted before the comparison, so their order in the document does not matter. An
    // added or missing schema still fails.
    std::sort(schemas.begin(), schemas.end());
    EXPECT_EQ(schemas,
              (std::vector<std::string>{"DownStatus", "InstallRequest", "ModelDesc", "ModelDownLoadResp",
                                        "ModelFile", "ModelListResp", "ModelType", "ProcessBarResp",
                                        "ProcessResp", "RemoveModel", "ServiceRequest", "ServiceType"}));
    // Each operation becomes one string of method, path and operationId, such as "post
    // /api/v1/models/list list". This list is not sorted, so moving a route in the document fails
    // the test.
    std::vector<std::string> ids;
    for (const auto& [path, item] : j["paths"].items())
        for (const auto& [method, op] : item.items())
            ids.push_back(method + " " + path + " " + op["operationId"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "post /api/v1/models/list list", "get /api/v1/models/installed/list list_installed",
                       "post /api/v1/models/process parocess_bar", "post /api/v1/models/download download",
                       "post /api/v1/models/remove remove", "post /api/v1/service/start start",
                       "post /api/v1/service/stop stop", "get /api/v1/service/alive alive",
                       "post /api/v1/service/install install",
                       "post /api/v1/download/process download_process", "get /api/v1/health health",
                       "head /api/v1/health health", "post /api/v1/shutdown handle_shutdown"}));
}

TEST_F(Routes, ShutdownWithoutTheNotifierIsRefused) {
    // A router can be built with a null notifier. The lack of it shows only when shutdown is
    // called, as a 500 that names the notifier.
    http::Router bare = svc_router(api_state_new(state()), nullptr);
    const auto refused = call(bare, "POST", "/api/v1/shutdown", "{}");
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(refused.body, ::testing::HasSubstr("shutdown notifier"));
}

}  // namespace
}  // namespace service_manager

namespace service_manager {
namespace {

constexpr std::string_view kModelsTarget = "service_manager::api::models";

// Fixture for downloads and removal. The loopback server plays the model site, and four small
// catalogue entries cover a good file, a good file of another role, a wrong hash and a missing
// file.
class ModelRoutes : public ::testing::Test {
  protected:
    // The members, router included, are built before this runs, so the site address and catalogue
    // set here have to be picked up when a request is handled.
    void SetUp() override {
        ::setenv("TESSARY_MODEL_SITE", (site.url() + "/m").c_str(), 1);
        // Sizes are the byte counts of the hashed texts, for example 11 for "alpha bytes". For
        // gamma the hash belongs to "the real gamma" while the site serves "not gamma", so that
        // download completes and then fails its check.
        replace_model_catalogue({ModelFile{"alpha", testing_sha("alpha bytes"), 11, ModelType::Llm},
                                 ModelFile{"beta", testing_sha("beta bytes"), 10, ModelType::Embedding},
                                 ModelFile{"gamma", testing_sha("the real gamma"), 14, ModelType::Rename},
                                 ModelFile{"delta", testing_sha("delta"), 5, ModelType::Reranker}});
        // Alpha arrives in two pieces 10 ms apart, so its download spans more than one read.
        site.on("GET", "/m/alpha.gguf",
                test_support::Reply(200, "", "application/octet-stream")
                    .in_chunks({"alpha ", "bytes"}, std::chrono::milliseconds(10)));
        site.on("GET", "/m/beta.gguf", test_support::Reply(200, "beta bytes", "application/octet-stream"));
        site.on("GET", "/m/gamma.gguf", test_support::Reply(200, "not gamma", "application/octet-stream"));
        site.on("GET", "/m/delta.gguf", test_support::Reply(404, "no", "text/plain"));
    }
    // Both settings outlive the fixture, so they are undone for tests that run later in the same
    // process.
    void TearDown() override {
        ::unsetenv("TESSARY_MODEL_SITE");
        replace_model_catalogue({});
    }
    // Hashes the given text, so the expected digests follow from the readable strings above and
    // need no hand-copied constants.
    static std::string testing_sha(std::string_view bytes) {
        return *vastrel::sha256_hasher(
            vastrel::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // Copies the names out under the state mutex, because a download job can still be changing the
    // list after its request was answered.
    std::vector<std::string> installed_names() {
        auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
            auto guard = co_await api.state->mutex.lock();
            std::vector<std::string> out;
            for (const auto& m : api.state->value.installed_models)
                out.push_back(m.name);
            co_return out;
        };
        return common::block_on(run());
    }
    // Polls the progress query until every job has ended.
    nlohmann::ordered_json wait_jobs(const nlohmann::json& ids) {
        nlohmann::ordered_json j;
        // Up to 200 rounds with 20 ms between them, about 4 s of waiting. If a job is still
        // running after that, the last reply is returned as it is and the caller's status checks
        // fail.
        for (int i = 0; i < 200; ++i) {
            j = nlohmann::ordered_json::parse(
                call(router, "POST", "/api/v1/download/process", ids.dump()).body);
            // One job still in Processing is enough for another round. Done and Error both count
            // as ended.
            bool running = false;
            for (const auto& e : j["data"])
                running |= e["status"]["type"] == "Processing";
            if (!running)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return j;
    }
    test_support::TempDir home{"svc-models-"};
    test_support::LoopbackServer site;
    // The state is kept as a member so that tests can look at the same object the router works on.
    // It reads home, so it must be declared after it, and before router.
    ApiState api = [this] {
        ServiceState s;
        s.home = home.path();
        return api_state_new(std::move(s));
    }();
    http::Router router = svc_router(api, std::make_shared<common::Notify>());
};

TEST_F(ModelRoutes, DownloadInstallProgressAndRemove) {
    const auto answer = nlohmann::ordered_json::parse(
        call(router, "POST", "/api/v1/models/download",
             R"([{"name":"alpha","type":"llm"},{"name":"beta","type":"llm"},{"name":"nope","type":"llm"},)"
             R"({"name":"gamma.gguf","type":"rename"}])")
            .body);
    EXPECT_EQ(answer["message"], "crate download job success");
    // Four models are asked for and two jobs come back. Beta exists but under another role, and
    // nope is not in the catalogue; both are left out without an error. The name is accepted with
    // or without ".gguf", and the reply has the suffix.
    ASSERT_EQ(answer["data"].size(), 2u);
    EXPECT_EQ(answer["data"][0]["name"], "alpha.gguf");
    // The total in this first reply does not come from the catalogue, which gives alpha 11 bytes.
    EXPECT_EQ(answer["data"][0]["total"], 209715200);
    EXPECT_EQ(answer["data"][1]["name"], "gamma.gguf");
    nlohmann::json ids = {answer["data"][0]["uuid"], answer["data"][1]["uuid"]};
    const auto progress = wait_jobs(ids);
    EXPECT_EQ(progress["message"], "Get Download Process Done");
    EXPECT_EQ(progress["data"][0]["uuid"], ids[0]);
    EXPECT_EQ(progress["data"][0]["status"].dump(), R"({"type":"Done"})");
    // A hash mismatch ends the job as Error with the reason in content. It does not affect the
    // other job.
    EXPECT_EQ(progress["data"][1]["status"]["type"], "Error");
    EXPECT_THAT(progress["data"][1]["status"]["content"].get<std::string>(),
                ::testing::HasSubstr("does not match expected"));
    // The job can report Done before the model is in the installed list, so the test waits up to
    // about 2 s for it to appear.
    for (int i = 0; i < 100 && installed_names().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The list holds the catalogue name without a suffix, while the file on disk is alpha.gguf.
    // Gamma failed its check, so it is neither listed nor placed in the models directory.
    EXPECT_EQ(installed_names(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(testing_read_file(home / "models" / "llm" / "alpha.gguf"), "alpha bytes");
    EXPECT_FALSE(std::filesystem::exists(home / "models" / "rename" / "gamma.gguf"));

    // A valid cached file: total 0 and no request.
    const std::size_t before = site.request_count();
    common::log::Capture capture;
    const auto again = nlohmann::ordered_json::parse(
        call(router, "POST", "/api/v1/models/download", R"([{"name":"alpha.gguf","type":"llm"}])").body);
    EXPECT_EQ(again["data"][0]["total"], 0);
    // An unchanged request count proves that the second download was served from the cache.
    EXPECT_EQ(site.request_count(), before);
    const std::string cached_id = again["data"][0]["uuid"];
    EXPECT_TRUE(capture.contains(
        common::log::Level::info, kModelsTarget,
        "result: [ModelDownLoadResp { name: \"alpha.gguf\", uuid: \"" + cached_id + "\", total: 0 }]"));
    EXPECT_TRUE(capture.contains(common::log::Level::info, kModelsTarget,
                                 "Start install alpha.gguf:" + cached_id + " job"));
    // The progress stream's feeder says which jobs it found cached and which still download.
    call(router, "POST", "/api/v1/models/process", nlohmann::json{cached_id}.dump());
    EXPECT_TRUE(capture.contains(common::log::Level::info, kModelsTarget, cached_id + " is cached"));

    // One unknown uuid fails the query, and the message lists the ids. The progress stream handles
    // this differently: it reports such an id as an Error entry.
    const auto unknown =
        nlohmann::ordered_json::parse(call(router, "POST", "/api/v1/download/process", R"(["0123"])").body);
    EXPECT_EQ(unknown["message"], "ProcessError: not all uuid is exits: [\"0123\"]");

    // Removal with the cache, then again: the second finds nothing installed and still succeeds.
    for (int i = 0; i < 100 && installed_names().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait above gives the repeated install time to register alpha again. If it finished after
    // the removal, it would put the name back and the empty check below would fail.
    const auto removed = nlohmann::ordered_json::parse(
        call(router, "POST", "/api/v1/models/remove",
             R"({"models":[{"name":"alpha.gguf","type":"llm"}],"remove_cache":true})")
            .body);
    EXPECT_EQ(removed.dump(),
              R"({"success":true,"data":"success","message":"Remove Models Remove","error":null})");
    EXPECT_TRUE(installed_names().empty());
    EXPECT_FALSE(std::filesystem::exists(home / "models" / "llm" / "alpha.gguf"));
    // The cache mirrors the models directory under home/cache, and remove_cache makes the removal
    // clear that copy too.
    EXPECT_FALSE(std::filesystem::exists(home / "cache" / "models" / "llm" / "alpha.gguf"));
}

// Delta answers 404 and alpha is fine, so the request fails in part. The reply is a failure, yet
// the job that did start is not cancelled.
TEST_F(ModelRoutes, ADownloadThatCannotStartAnswersTheFailureEnvelope) {
    const auto answer = nlohmann::ordered_json::parse(
        call(router, "POST", "/api/v1/models/download",
             R"([{"name":"delta","type":"reranker"},{"name":"alpha","type":"llm"}])")
            .body);
    EXPECT_EQ(answer["success"], false);
    // On failure data holds the models that did not start, with a reason for each, and not the
    // jobs that did. A client has to read success before it interprets data.
    ASSERT_EQ(answer["data"].size(), 1u);
    EXPECT_EQ(answer["data"][0]["name"], "delta.gguf");
    EXPECT_THAT(answer["data"][0]["reason"].get<std::string>(), ::testing::HasSubstr("404"));
    EXPECT_EQ(answer["message"], "1 of 2 model downloads did not start: delta.gguf");
    EXPECT_EQ(answer["error"].dump(), R"({"code":500,"message":"Internal Server Error"})");
    // The model that did start goes on to be installed.
    for (int i = 0; i < 200 && installed_names().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(installed_names(), std::vector<std::string>{"alpha"});
}

}  // namespace
}  // namespace service_manager

namespace service_manager {
namespace {

// With no ids there is nothing to wait for: the stream sends one empty object and closes. The test
// relies on that, because call returns only after the stream has ended.
TEST(ProgressStream, AnEmptyListEndsAfterOneEvent) {
    const http::Router router = svc_router(api_state_new(ServiceState{}), std::make_shared<common::Notify>());
    const auto answer = call(router, "POST", "/api/v1/models/process", "[]");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "data: {}\n\n");
}

// Steps the stream through seven seconds of virtual time at most one second per read. Events come
// at 0, 2 and 4 s, keep-alives at 1, 3 and 5 s, and the end at 6 s.
TEST(ProgressStream, EventsKeepAlivesAndTheEndOnAManualClock) {
    common::ManualClock clock;
    set_progress_clock(clock);
    ServiceState s;
    auto api = api_state_new(std::move(s));
    // The test keeps the sending side of the running job's status, so it decides when progress
    // changes.
    auto running = std::make_shared<common::Watch<DownStatus>>(DownStatus::processing(5));
    {
        auto run = [&]() -> asio::awaitable<void> {
            auto guard = co_await api.jobs->mutex.lock();
            // The entries cover the cases the stream tells apart: "run" has a live handle, and
            // "hit" has just a cached id. "gone" is requested below but has no entry.
            api.jobs->value.entries["run"] =
                JobEntry{DownloadOutcome{Started{DownloadHandle{"run", running}, 9}, {}}, {}, {}};
            api.jobs->value.entries["hit"] = JobEntry{DownloadOutcome{std::nullopt, "hit"}, {}, {}};
        };
        common::block_on(run());
    }
    const http::Router router = svc_router(api, std::make_shared<common::Notify>());
    auto request = http::Request::from_target("POST", "/api/v1/models/process");
    request.body = R"(["run","hit","gone"])";
    request.headers.set("content-type", "application/json");
    common::log::Capture capture;
    // The request is sent by hand because call would collect the body to its end, and the stream
    // cannot end while the manual clock stands still.
    http::Response response = common::block_on(router.call(std::move(request)));
    EXPECT_TRUE(
        capture.contains(common::log::Level::info, "service_manager::api::models", "run is downloading"));
    EXPECT_TRUE(capture.contains(common::log::Level::info, "service_manager::api::models", "hit is cached"));
    ASSERT_TRUE(response.is_stream());
    EXPECT_EQ(response.headers.get("cache-control"), std::optional<std::string_view>("no-cache"));
    const http::BodyStream body = std::get<http::BodyStream>(response.body);
    // Starts a read, waits until the stream sleeps on the manual clock, and then advances it.
    // Advancing first would move the time before the sleeper exists, and the read would then wait
    // for a tick that does not come.
    const auto after = [&](std::chrono::seconds wait) {
        auto handle = common::spawn(body.next());
        EXPECT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(wait);
        return handle.get();
    };
    // The entries come sorted by uuid (gone, hit, run), not in the request's order. An unknown id
    // is an Error entry and does not fail the stream.
    const std::string first =
        R"(data: {"gone":{"uuid":"gone","status":{"type":"Error","content":"uuid not fount"}},)"
        R"("hit":{"uuid":"hit","status":{"type":"Done"}},"run":{"uuid":"run","status":{"type":"Processing","content":5}}})"
        "\n\n";
    // The first event is sent at once, with no advance of the clock.
    EXPECT_EQ(common::block_on(body.next()), first);
    EXPECT_EQ(after(std::chrono::seconds(1)), ": keep-alive-text\n\n");
    running->send(DownStatus::processing(7));
    // This is real time, not the manual clock: it lets whatever watches the status take up the new
    // value before the next tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(after(std::chrono::seconds(1)).value_or(""), ::testing::HasSubstr(R"("content":7)"));
    running->send(DownStatus::done());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Done was sent just after the 2 s event, but it is not pushed at once. The 3 s tick still
    // gives a keep-alive, and the 4 s event carries the new status.
    EXPECT_EQ(after(std::chrono::seconds(1)), ": keep-alive-text\n\n");
    EXPECT_THAT(after(std::chrono::seconds(1)).value_or(""),
                ::testing::HasSubstr(R"("run":{"uuid":"run","status":{"type":"Done"}})"));
    EXPECT_EQ(after(std::chrono::seconds(1)), ": keep-alive-text\n\n");
    // An empty optional marks the end of the stream, one event period after the event in which all
    // jobs had ended.
    EXPECT_EQ(after(std::chrono::seconds(1)), std::nullopt);
    // The real clock must be put back before the local manual clock goes out of scope, or later
    // streams would use a destroyed object.
    set_progress_clock(common::real_clock());
}

}  // namespace
}  // namespace service_manager

namespace service_manager {
namespace {

// Covers the two ways a model file can fail to be deleted: it is already missing, which counts as
// success, or the deletion itself fails, which is reported.
TEST(RemoveRoute, AFileGoneAlreadyCountsAsRemoved) {
    test_support::TempDir home("svc-remove-");
    ServiceState s;
    s.home = home.path();
    // Only the list entries exist; no files are created under home.
    s.installed_models = {ModelFile{"bge-m3-Q4_0.gguf", "", 1, ModelType::Embedding},
                          ModelFile{"other.gguf", "", 1, ModelType::Llm}};
    auto api = api_state_new(std::move(s));
    const http::Router router = svc_router(api, std::make_shared<common::Notify>());
    // Neither the model file nor a cached download exists; the one named without ".gguf" is not selected.
    EXPECT_EQ(
        call(
            router, "POST", "/api/v1/models/remove",
            R"({"models":[{"name":"bge-m3-Q4_0.gguf","type":"embedding"},{"name":"other","type":"llm"}],"remove_cache":true})")
            .body,
        R"({"success":true,"data":"success","message":"Remove Models Remove","error":null})");
    const auto listed = nlohmann::json::parse(call(router, "GET", "/api/v1/models/installed/list").body);
    // The removal answered success although "other" matched nothing, so the listing is what shows
    // that other.gguf was kept.
    ASSERT_EQ(listed["data"].size(), 1u);
    EXPECT_EQ(listed["data"][0]["name"], "other.gguf");
    // A directory in the model file's place is an error that stops the removal.
    std::filesystem::create_directories(home / "models" / "llm" / "other.gguf");
    // Error 21 is the Linux code for "Is a directory", so the expected text is tied to that
    // platform.
    EXPECT_THAT(
        nlohmann::json::parse(call(router, "POST", "/api/v1/models/remove",
                                   R"({"models":[{"name":"other.gguf","type":"llm"}],"remove_cache":false})")
                                  .body)["message"]
            .get<std::string>(),
        ::testing::StartsWith("RemoveError: IoError: Is a directory (os error 21)"));
}

}  // namespace
}  // namespace service_manager
