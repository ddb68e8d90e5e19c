// The model listing through the service-manager router (body read, envelope written) beside building and
// writing the same 36-entry envelope directly with nlohmann; the installed-model list likewise.
#include <servicemanager/api.hpp>
#include <servicemanager/catalogue.hpp>

#include <common/async.hpp>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

namespace {

namespace http = common::http;
namespace sm = service_manager;

// Handles two listing requests inside the process, with no socket between, and times them against
// JSON text put together by hand from the same catalogue. Both router benchmarks share one Api,
// whose state counts the whole catalogue as installed. call sends a request through the router and
// blocks until the response body is collected, while direct_envelope builds the baseline string.
struct Api {
    Api() {
        sm::ServiceState state;
        state.home = "/nonexistent";
        for (const auto& m : sm::model_catalogue())
            state.installed_models.push_back(m);
        router = sm::svc_router(sm::api_state_new(std::move(state)), std::make_shared<common::Notify>());
    }
    http::Router router;
};

// Built on first use and then shared. The benchmarks fetch it before their timed loop, so building
// the router stays out of the figures.
Api& api() {
    static Api a;
    return a;
}

std::string call(const http::Router& router, const char* method, const char* path, const char* body) {
    auto request = http::Request::from_target(method, path);
    // A null body leaves out both the body and the content-type header, as the GET benchmark does.
    if (body) {
        request.body = body;
        request.headers.set("content-type", "application/json");
    }
    // The coroutine uses run's captures by reference, so run and the locals must outlive it;
    // block_on ensures that by finishing before call returns. The request is moved out, so run can
    // be invoked only once.
    auto run = [&]() -> http::Task<std::string> {
        auto response = co_await router.call(std::move(request));
        auto text = co_await http::collect_body(std::move(response));
        co_return text;
    };
    return common::block_on(run());
}

std::string direct_envelope(const std::vector<sm::ModelFile>& models, bool listing, const char* message) {
    // ordered_json writes keys in insertion order, where plain json would sort them, so the order
    // of the assignments below is the order in the output.
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const auto& m : models) {
        nlohmann::ordered_json e;
        e["name"] = m.name;
        if (listing)
            e["full_name"] = m.name + ".gguf";
        e["sha256"] = m.sha256;
        e["size"] = m.size;
        e["type"] = std::string(sm::variant_name(m.type));
        data.push_back(std::move(e));
    }
    nlohmann::ordered_json out;
    out["success"] = true;
    out["data"] = std::move(data);
    out["message"] = message;
    out["error"] = nullptr;
    return out.dump();
}

void BM_ListThroughRouter(benchmark::State& state) {
    auto& a = api();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            call(a.router, "POST", "/api/v1/models/list", R"(["llm","embedding","reranker","rename"])"));
}

void BM_ListDirect(benchmark::State& state) {
    const auto& models = sm::model_catalogue();
    for (auto _ : state) {
        // Parsed inside the loop to match the body the router has to read. The roles select
        // nothing here: the direct side writes every catalogue entry.
        const auto roles = nlohmann::json::parse(R"(["llm","embedding","reranker","rename"])");
        benchmark::DoNotOptimize(roles);
        benchmark::DoNotOptimize(direct_envelope(models, true, "Get Model List Success"));
    }
}

void BM_InstalledThroughRouter(benchmark::State& state) {
    auto& a = api();
    for (auto _ : state)
        benchmark::DoNotOptimize(call(a.router, "GET", "/api/v1/models/installed/list", nullptr));
}

void BM_InstalledDirect(benchmark::State& state) {
    const auto& models = sm::model_catalogue();
    for (auto _ : state)
        benchmark::DoNotOptimize(direct_envelope(models, false, "List Installed Models Success"));
}

BENCHMARK(BM_ListThroughRouter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstalledThroughRouter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstalledDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
