// rename_and_classify through the headless dispatch on 200 generated documents (half PDF, half DOCX) with
// two real llama-servers on the tiny models, beside a reference that sends the same chat requests, built
// beforehand, straight to the rename server with the command's concurrency (10). The command's own
// overhead per file is (command - reference) / 200.
//
// The documents go into a target of four subfolders when profile sync can classify; where it cannot, the
// command's classify stage refuses at once and the reference sends only the chat requests, so both sides
// do the same model work. The first run, which loads the tokenizer (about 1 s), is timed apart.
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <benchmark/benchmark.h>

#include "carrisk/carrisk.hpp"
#include "command/commands.hpp"
#include "common/async/runtime.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "conf/cli.hpp"
#include "conf/config.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/utils.hpp"
#include "host/app.hpp"
#include "server/file_naming.hpp"
#include "util/zip.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kDocuments = 200;
constexpr std::string_view kEmbeddingFile = "bge-m3-Q4_0.gguf";
constexpr std::string_view kRenameFile = "scrivel-20250519-0.6B-dpo_Q4_0.gguf";

const char* const kTopics[] = {"quarterly revenue and the sales of the northern region",
                               "a recipe for lemon cake with almonds and sugar",
                               "the lease agreement for a flat on Main Street",
                               "minutes of the annual board meeting and its budget"};

void write_docx(const fs::path& path, const std::string& text) {
    const std::pair<std::string, std::string> entries[] = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>)"},
        {"word/document.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
             text + "</w:t></w:r></w:p></w:body></w:document>"},
    };
    auto zip = util::ZipWriter::create(path);
    for (const auto& [name, content] : entries) {
        (void)zip->start_entry(name, content.size());
        (void)zip->write(content);
    }
    (void)zip->finish();
}

void write_pdf(const fs::path& path, const std::string& text) {
    const fs::path content = path.string() + ".txt";
    std::ofstream(content) << "%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\nBT /F1 12 Tf 72 760 Td (" << text
                           << ") Tj ET\n";
    const std::string command = "mutool create -o '" + path.string() + "' '" + content.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "mutool create failed for %s\n", path.c_str());
    }
    fs::remove(content);
}

std::string local_choice(std::string_view file, std::string_view role) {
    return "{\"type\": \"Local\", \"data\": {\"name\": \"" + std::string(file) +
           "\", \"sha256\": \"\", \"size\": 0, \"type\": \"" + std::string(role) + "\"}}";
}

struct World {
    fs::path home;
    std::vector<std::string> documents;
    fs::path target;
    bool classifies = false;
    std::unique_ptr<host::App> app;
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t answers = 0;
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> rename_errors{0};
    std::vector<std::string> requests;  // the reference's chat bodies
    std::string chat_url;
};

World& world() {
    static World w;
    return w;
}

// Runs one command and waits for its answer.
void run(const std::string& command, nlohmann::json args) {
    auto& w = world();
    std::unique_lock lock(w.mutex);
    const std::size_t before = w.answers;
    lock.unlock();
    w.app->invoke(command, std::move(args));
    lock.lock();
    w.answered.wait(lock, [&] { return w.answers > before; });
}

nlohmann::json rename_args() {
    auto& w = world();
    return {{"source", w.documents},
            {"target", w.classifies ? nlohmann::json(w.target.string()) : nlohmann::json(nullptr)},
            {"onlyClassify", false},
            {"renameTags", nlohmann::json::array()},
            {"onEvent", "__CHANNEL__:1"}};
}

void prepare_world() {
    auto& w = world();
    char pattern[] = "/tmp/tessary-bench-XXXXXX";
    w.home = ::mkdtemp(pattern);
    const fs::path service = w.home / ".tessary";
    const fs::path models = TESSARY_TINY_MODELS_DIR;
    fs::create_directories(service / "models/embedding");
    fs::create_directories(service / "models/rename");
    fs::copy_file(models / "embedding.gguf", service / "models/embedding" / kEmbeddingFile);
    fs::copy_file(models / "chat.gguf", service / "models/rename" / kRenameFile);
    fs::create_directories(w.home / ".local/share/com.kvrn.tessary");
    std::ofstream(w.home / ".local/share/com.kvrn.tessary/selected_model.json")
        << "{\"selected_models\": {\"embedding\": " << local_choice(kEmbeddingFile, "Embedding")
        << ", \"rename\": " << local_choice(kRenameFile, "Rename") << "}}";
    fs::create_directories(w.home / "docs");
    for (int i = 0; i < kDocuments; ++i) {
        // Long enough that the PDFs' text layer is read as it stands, without recognition of the page.
        const std::string text = "Document " + std::to_string(i) + " is about " + kTopics[i % 4] +
                                 ". It was written for the records of the office and describes " +
                                 kTopics[i % 4] + " in some detail, with dates, names and figures.";
        const fs::path path = w.home / "docs" / ("doc" + std::to_string(i) + (i % 2 ? ".docx" : ".pdf"));
        i % 2 ? write_docx(path, text) : write_pdf(path, text);
        w.documents.push_back(path.string());
    }
    w.target = w.home / "target";
    for (int t = 0; t < 4; ++t) {
        const fs::path folder = w.target / ("topic" + std::to_string(t));
        fs::create_directories(folder);
        for (int k = 0; k < 3; ++k) {
            write_docx(folder / ("ref" + std::to_string(k) + ".docx"),
                       std::string("A note on ") + kTopics[t]);
        }
    }
    const std::map<std::string, std::string> env = {
        {"HOME", w.home.string()},
        {"XDG_DATA_HOME", (w.home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (w.home / ".config").string()},
        {"XDG_CACHE_HOME", (w.home / ".cache").string()},
        {"KEL_SERVICE_HOME", service.string()},
        {"KEL_CONFIG_PATH", (w.home / ".kel_config").string()},
        {"LLAMA_ARG_THREADS", "2"},
        {"TEMPERATURE", "1.0"},
        {"LLM_OUTPUT_MAX_TOKEN", "6"},
        {"NO_COLOR", "1"},
        {"ROZEVODER_TELEMETRY_URL_PREFIX", "http://127.0.0.1:9"},
        {"TELEMETRY_TOKEN", "bench"},
    };
    for (const auto& [name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    conf::ignore_process_arguments();

    host::AppConfig config = desktop::program_config();
    config.resource_dir = fs::path(TESSARY_DESKTOP_DIR);
    host::Builder builder(config);
    builder.invoke_handler(command::dispatch).setup([](const host::AppHandle& app) {
        desktop::setup_steps(app, common::log::Stream::standard_error);
    });
    w.app = std::move(*builder.build());
    host::HeadlessSink sink;
    sink.answer = [](const std::string&, bool, const std::string&) {
        auto& ww = world();
        std::lock_guard lock(ww.mutex);
        ++ww.answers;
        ww.answered.notify_all();
    };
    sink.message = [](std::uint64_t, const std::string& json) {
        world().messages.fetch_add(1);
        if (json.find("\"renameError\"") != std::string::npos) {
            world().rename_errors.fetch_add(1);
        }
    };
    w.app->start_headless(std::move(sink));
    for (auto mode : {desktop::LlamaMode::Embedding, desktop::LlamaMode::Rename}) {
        (void)common::block_on(command::wait_for_llama(w.app->handle(), mode, std::chrono::seconds(60)));
    }

    // Profiles of the target, untimed; without profile sync the target is left out.
    w.classifies = true;
    const std::size_t before_messages = w.messages.load();
    run("embedding_dirs", {{"target", w.target.string()}, {"onEvent", "__CHANNEL__:2"}});
    w.classifies = w.messages.load() > before_messages;
}

// The reference's requests: the same prompts the command sends, built before the first timed run (after
// the warm-up, so that the warm-up carries the tokenizer's load).
void build_reference_requests() {
    auto& w = world();
    if (!w.requests.empty()) {
        return;
    }
    const auto& backend = conf::backend_config();
    server::NamingSettings settings = server::NamingSettings::of(backend);
    w.chat_url = backend.local_llm_endpoint.value_or(backend.llm_endpoint) + "/chat/completions";
    const std::string model = backend.local_llm_model_name.value_or(backend.llm_model_name);
    const std::string head = command::naming_template({});
    for (const auto& path : w.documents) {
        auto text = carrisk::parse_document_from_path(path);
        const std::string prompt = head + (text ? *text : std::string());
        const std::string cut =
            utils::truncate_to_tokens(prompt, settings.prompt_max_tokens, utils::TokenizerKind::Qwen25);
        const auto messages = server::build_rename_messages(utils::cut_at_last_sentence_end(cut));
        common::json::OrderedJson body = common::json::OrderedJson::object();
        body["messages"] = common::json::OrderedJson::parse(common::json::to_string(messages));
        body["model"] = model;
        body["frequency_penalty"] = common::json::from_f32(settings.frequency_penalty);
        body["max_tokens"] = settings.output_max_tokens;
        body["temperature"] = common::json::from_f32(settings.temperature);
        w.requests.push_back(common::json::to_string(body));
    }
}

void BM_WarmUp(benchmark::State& state) {
    for (auto _ : state) {
        run("rename_and_classify", {{"source", {world().documents.front()}},
                                    {"onlyClassify", false},
                                    {"renameTags", nlohmann::json::array()},
                                    {"onEvent", "__CHANNEL__:3"}});
    }
}

void BM_RenameAndClassifyCommand(benchmark::State& state) {
    const std::size_t errors_before = world().rename_errors.load();
    for (auto _ : state) {
        run("rename_and_classify", rename_args());
    }
    state.counters["renameErrors"] = static_cast<double>(world().rename_errors.load() - errors_before) /
                                     static_cast<double>(state.iterations());
    state.counters["files"] = kDocuments;
    state.counters["classified"] = world().classifies ? 1 : 0;
}

void BM_ReferenceRequests(benchmark::State& state) {
    build_reference_requests();
    auto& w = world();
    static const common::http_client::Client client;
    std::atomic<std::size_t> answered{0};
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::vector<common::JoinHandle<void>> workers;
        for (int i = 0; i < 10; ++i) {
            workers.push_back(common::spawn([&]() -> boost::asio::awaitable<void> {
                for (std::size_t at = next.fetch_add(1); at < w.requests.size(); at = next.fetch_add(1)) {
                    common::http_client::Request request;
                    request.method = "POST";
                    request.url = w.chat_url;
                    request.headers = {{"Content-Type", "application/json"}};
                    request.body = w.requests[at];
                    auto answer = co_await client.send(std::move(request));
                    if (answer && answer->success()) {
                        answered.fetch_add(1);
                    }
                }
            }));
        }
        for (auto& worker : workers) {
            worker.get();
        }
    }
    state.counters["files"] = kDocuments;
    state.counters["answered"] =
        static_cast<double>(answered.load()) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_WarmUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Alternated, so that a change of the machine's load during the run shows on both sides.
BENCHMARK(BM_RenameAndClassifyCommand)
    ->Iterations(2)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReferenceRequests)->Iterations(2)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    prepare_world();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    common::block_on(desktop::graceful_shutdown(world().app->handle()));
    std::error_code ec;
    fs::remove_all(world().home, ec);
    world().app->handle().exit(0);
}
