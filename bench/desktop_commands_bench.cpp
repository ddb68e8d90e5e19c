// rename_and_classify through the headless dispatch on 200 generated documents (half PDF, half DOCX) with
// two real llama-servers on the tiny models, every document named and sorted into one of the four
// subfolders of a target, beside a reference that sends the same requests, built beforehand, straight to
// the servers with the command's concurrency: the 200 chat requests ten at a time, then the 200 embedding
// requests one after the other, as the classify stage asks for them. The command's own overhead per file
// is (command - reference) / 200, printed at the end with both figures.
//
// The folder profiles of the target are made before any timing. Each timed run works on fresh copies of
// the documents with the embedding cache emptied, so that it embeds every document again. The first run,
// which loads the tokenizer (about 1 s), is timed apart.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
#include "model_hub/cache.hpp"
#include "model_hub/embedding.hpp"
#include "server/file_naming.hpp"
#include "util/zip.hpp"

namespace {

namespace fs = std::filesystem;

// Also the divisor for the overhead per file and the number of classified documents each timed run
// must reach. Documents alternate by the parity of their index, so an even count gives equal
// halves, here 100 PDF and 100 DOCX.
constexpr int kDocuments = 200;
// The tiny models are copied under these two names, and selected_model.json refers to them by the
// same names, so a changed name must reach both places through these constants.
constexpr std::string_view kEmbeddingFile = "bge-m3-Q4_0.gguf";
constexpr std::string_view kRenameFile = "scrivel-20250519-0.6B-dpo_Q4_0.gguf";

// Document i takes entry i % 4 and target folder "topic" + t takes entry t, so the wording of each
// document matches one folder's reference notes; 200 documents give 50 per entry. The texts go
// unescaped into XML and into a PDF string, so they must hold no angle brackets, ampersands,
// parentheses or backslashes.
const char* const kTopics[] = {"quarterly revenue and the sales of the northern region",
                               "a recipe for lemon cake with almonds and sugar",
                               "the lease agreement for a flat on Main Street",
                               "minutes of the annual board meeting and its budget"};

// Builds the package from two parts, the content types and a body of one paragraph with one text
// run. The text is pasted into the XML as it is.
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

// Writes a page description beside the target path and has mutool turn it into a one-page PDF. The
// text stands between parentheses as a PDF string, where an unbalanced parenthesis or a backslash
// would change its meaning.
void write_pdf(const fs::path& path, const std::string& text) {
    const fs::path content = path.string() + ".txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // mutool opens the file.
    std::ofstream(content) << "%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\nBT /F1 12 Tf 72 760 Td (" << text
                           << ") Tj ET\n";
    // The paths are quoted for the shell with single quotes and so must contain none; those built
    // in prepare_world do not.
    const std::string command = "mutool create -o '" + path.string() + "' '" + content.string() + "'";
    // A failure is only printed here. If no PDF was made, the run ends later, when fresh_documents
    // tries to copy the missing file and fs::copy_file throws.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "mutool create failed for %s\n", path.c_str());
    }
    fs::remove(content);
}

// Joins the JSON by hand without escaping, so both arguments must be plain text with no quotes or
// backslashes.
std::string local_choice(std::string_view file, std::string_view role) {
    return "{\"type\": \"Local\", \"data\": {\"name\": \"" + std::string(file) +
           "\", \"sha256\": \"\", \"size\": 0, \"type\": \"" + std::string(role) + "\"}}";
}

// State shared by the set-up, the benchmarks and the callbacks of the headless app. The mutex
// guards answers, last_resolved and last_answer; the event counters are atomic instead, because
// count_event raises them without taking the mutex.
struct World {
    fs::path home;
    std::vector<fs::path> originals;
    fs::path target;
    std::unique_ptr<host::App> app;
    std::mutex mutex;
    std::condition_variable answered;
    // A running count rather than a flag, so that run can tell a new answer from an old one even
    // when it arrives before the wait begins.
    std::size_t answers = 0;
    bool last_resolved = false;
    std::string last_answer;
    std::atomic<std::size_t> renamed{0};
    std::atomic<std::size_t> rename_errors{0};
    std::atomic<std::size_t> classified{0};
    std::atomic<std::size_t> classify_errors{0};
    std::atomic<std::size_t> profile_steps{0};
    // Numbers the folders under runs/, so that no two calls of fresh_documents share one: the
    // warm-up takes runs/0 and the first timed run runs/1.
    int copies = 0;
    // The reference's bodies, in the documents' order.
    std::vector<std::string> chat_requests;
    std::vector<std::string> embedding_requests;
    std::string chat_url;
    std::string embedding_url;
    std::string embedding_key;
    // Seconds per timed run of each side.
    std::vector<double> command_runs;
    std::vector<double> reference_runs;
};

World& world() {
    static World w;
    return w;
}

// Runs one command and waits for its answer; whether it resolved.
bool run(const std::string& command, nlohmann::json args) {
    auto& w = world();
    std::unique_lock lock(w.mutex);
    // Must be read before the command is sent. With 3 answers so far, the wait below ends once the
    // count reaches 4; read after invoke, the count might already include the answer and the wait
    // would never end.
    const std::size_t before = w.answers;
    // The answer callback locks the same mutex, so holding it across invoke would deadlock if the
    // answer came on this thread.
    lock.unlock();
    w.app->invoke(command, std::move(args));
    lock.lock();
    // Any new answer ends the wait, so commands must be sent one at a time. There is no time
    // limit. The lock is held again afterwards, which keeps last_resolved and last_answer from
    // changing while they are read.
    w.answered.wait(lock, [&] { return w.answers > before; });
    if (!w.last_resolved) {
        std::fprintf(stderr, "%s rejected: %s\n", command.c_str(), w.last_answer.c_str());
    }
    return w.last_resolved;
}

void count_event(const std::string& json) {
    auto& w = world();
    // With exceptions turned off, malformed JSON gives a discarded value. That is not an object,
    // so the name stays empty and the message is not counted.
    const auto event = nlohmann::json::parse(json, nullptr, false);
    const std::string name = event.is_object() ? event.value("event", "") : "";
    if (name == "rename") {
        w.renamed.fetch_add(1);
    } else if (name == "renameError") {
        w.rename_errors.fetch_add(1);
    } else if (name == "classify") {
        w.classified.fetch_add(1);
    } else if (name == "classifyError") {
        w.classify_errors.fetch_add(1);
    } else if (name == "classifyProcess") {
        // Tested by prepare_world after embedding_dirs, as the sign that folder profiles were
        // really worked on.
        w.profile_steps.fetch_add(1);
    }
}

// Inserts as many entries as the cache can hold. The index makes every key of the pass different;
// equal keys would not add up to a full cache of unrelated entries.
boost::asio::awaitable<void> evict_embeddings() {
    for (std::size_t i = 0; i < model_hub::kMaxCacheEntries; ++i) {
        model_hub::CacheKey key{"bench:", "bench", std::to_string(i)};
        std::vector<float> unrelated{0.0F};
        co_await model_hub::embedding_cache().insert(std::move(key), std::move(unrelated));
    }
}

// Fresh copies of the documents under a folder of their own, and an embedding cache holding none of their
// texts: the cache keeps its newest 1000 entries, so as many unrelated ones push every earlier one out.
std::vector<std::string> fresh_documents() {
    auto& w = world();
    const fs::path folder = w.home / "runs" / std::to_string(w.copies++);
    fs::create_directories(folder);
    std::vector<std::string> copies;
    for (const auto& original : w.originals) {
        // The originals stay untouched, because later runs copy them again and
        // build_reference_requests reads them. The index in each file name keeps the copies in one
        // folder apart.
        fs::copy_file(original, folder / original.filename());
        copies.push_back((folder / original.filename()).string());
    }
    // Waits until the eviction is complete, so the callers, which start their clock after this
    // function returns, never time it.
    common::block_on(evict_embeddings());
    return copies;
}

// With onlyClassify false the command names the documents as well as sorting them. The channel
// number is of no consequence here, since the sink passes the messages of every channel to
// count_event.
nlohmann::json rename_args(std::vector<std::string> source) {
    return {{"source", std::move(source)},
            {"target", world().target.string()},
            {"onlyClassify", false},
            {"renameTags", nlohmann::json::array()},
            {"onEvent", "__CHANNEL__:1"}};
}

// std::_Exit runs neither destructors nor exit handlers and need not flush the streams, hence the
// fflush before it. The temporary home stays on disk.
[[noreturn]] void give_up(const char* why) {
    std::fprintf(stderr, "desktop_commands_bench: %s\n", why);
    std::fflush(nullptr);
    std::_Exit(1);
}

// Lays out a complete home folder, points the environment at it, then starts the app and waits for
// its servers. The files and variables have to be in place before the app is built. It returns
// only with both servers answering and the folder profiles made; otherwise give_up ends the
// process.
void prepare_world() {
    auto& w = world();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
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
        // Index 5 gives doc5.docx about the recipe, as 5 % 2 is 1 and 5 % 4 is 1. Since the topic
        // and the format both follow from the index, topics 0 and 2 occur only as PDF and topics 1
        // and 3 only as DOCX.
        const fs::path path = w.home / "docs" / ("doc" + std::to_string(i) + (i % 2 ? ".docx" : ".pdf"));
        i % 2 ? write_docx(path, text) : write_pdf(path, text);
        w.originals.push_back(path);
    }
    w.target = w.home / "target";
    for (int t = 0; t < 4; ++t) {
        const fs::path folder = w.target / ("topic" + std::to_string(t));
        fs::create_directories(folder);
        // Three short notes per folder, 12 in all, are the content from which embedding_dirs makes
        // the folder profiles.
        for (int k = 0; k < 3; ++k) {
            write_docx(folder / ("ref" + std::to_string(k) + ".docx"),
                       std::string("A note on ") + kTopics[t]);
        }
    }
    // The home, data, configuration and cache folders all lie under the temporary home, which
    // keeps the run away from the user's own files. The telemetry prefix is a loopback address.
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
    // The last argument replaces values inherited from the shell. This has to come before the app
    // starts, both for the app to see the values and because setenv must not run while another
    // thread reads the environment.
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
    // The result and the raised count are written under one lock, so when run sees the new count
    // it also sees the result that belongs to it.
    sink.answer = [](const std::string&, bool resolved, const std::string& json) {
        auto& ww = world();
        std::lock_guard lock(ww.mutex);
        ww.last_resolved = resolved;
        ww.last_answer = json;
        ++ww.answers;
        ww.answered.notify_all();
    };
    sink.message = [](std::uint64_t, const std::string& json) { count_event(json); };
    w.app->start_headless(std::move(sink));
    // The servers are awaited one after the other, each with its own 60 seconds, so start-up may
    // take close to two minutes before it is given up.
    for (auto mode : {desktop::LlamaMode::Embedding, desktop::LlamaMode::Rename}) {
        if (!common::block_on(command::wait_for_llama(w.app->handle(), mode, std::chrono::seconds(60)))) {
            give_up("a model server did not answer /health within 60 s");
        }
    }

    // The target's folder profiles, untimed. Without them nothing would be classified and the figure would
    // leave out half of the command.
    if (!run("embedding_dirs", {{"target", w.target.string()}, {"onEvent", "__CHANNEL__:2"}}) ||
        w.profile_steps.load() == 0) {
        give_up("the target's folder profiles could not be made");
    }
}

// The reference's requests: the bodies the command sends for these documents, built before the first
// timed run (after the warm-up, so that the warm-up carries the tokenizer's load).
void build_reference_requests() {
    auto& w = world();
    // The benchmark calls this as well as main. The second call returns at once, so the bodies
    // stay the same for every repetition.
    if (!w.chat_requests.empty()) {
        return;
    }
    const auto& backend = conf::backend_config();
    server::NamingSettings settings = server::NamingSettings::of(backend);
    w.chat_url = backend.local_llm_endpoint.value_or(backend.llm_endpoint) + "/chat/completions";
    const std::string model = backend.local_llm_model_name.value_or(backend.llm_model_name);
    const model_hub::EmbeddingEndpoint embedding = model_hub::embedding_endpoint_config(true);
    w.embedding_url = embedding.api_base + "/embeddings";
    w.embedding_key = embedding.api_key;
    const std::string head = command::naming_template({});
    for (const auto& path : w.originals) {
        auto parsed = carrisk::parse_document_from_path(path);
        // A document that cannot be parsed yields an empty text instead of being left out, so
        // there is always one chat body and one embedding body per document.
        const std::string text = parsed ? *parsed : std::string();
        // The template is joined to the text before the cut, so it uses up part of the prompt's
        // token limit. The cut may fall within a sentence, and the next step goes back to the last
        // sentence end.
        const std::string cut =
            utils::truncate_to_tokens(head + text, settings.prompt_max_tokens, utils::TokenizerKind::Qwen25);
        const auto messages = server::build_rename_messages(utils::cut_at_last_sentence_end(cut));
        common::json::OrderedJson chat = common::json::OrderedJson::object();
        chat["messages"] = common::json::OrderedJson::parse(common::json::to_string(messages));
        chat["model"] = model;
        chat["frequency_penalty"] = common::json::from_f32(settings.frequency_penalty);
        chat["max_tokens"] = settings.output_max_tokens;
        chat["temperature"] = common::json::from_f32(settings.temperature);
        w.chat_requests.push_back(common::json::to_string(chat));

        common::json::OrderedJson input = common::json::OrderedJson::object();
        input["model"] = embedding.model;
        // The embedding input is the document's text without the naming template, with a limit and
        // a tokenizer of its own, so it cannot be taken from the chat prompt cut above.
        input["input"] =
            utils::truncate_to_tokens(text, model_hub::kEmbeddingInputTokens, utils::TokenizerKind::BgeM3);
        w.embedding_requests.push_back(common::json::to_string(input));
    }
}

double seconds_of(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// One document through the command before any timing: the first run loads the tokenizer.
void warm_up() {
    auto source = fresh_documents();
    // fresh_documents copies all 200 files; only the first, doc0.pdf, is sent. The copying lies
    // outside the measured time, as the clock starts below.
    source.resize(1);
    const auto start = std::chrono::steady_clock::now();
    if (!run("rename_and_classify", rename_args(std::move(source)))) {
        give_up("the warm-up run was rejected");
    }
    std::printf("warm-up, one document with the tokenizer's load: %.0f ms\n",
                1000.0 * seconds_of(std::chrono::steady_clock::now() - start));
}

void BM_RenameAndClassifyCommand(benchmark::State& state) {
    auto& w = world();
    // The counters run on through the warm-up and all repetitions, so each repetition subtracts
    // its starting values. If the warm-up classified 1 document and the count then rises to 201,
    // this repetition accounts for 200.
    const std::size_t renamed = w.renamed.load();
    const std::size_t rename_errors = w.rename_errors.load();
    const std::size_t classified = w.classified.load();
    for (auto _ : state) {
        auto source = fresh_documents();
        // The clock starts after the copying and the cache eviction, so the manual time covers
        // only the span from sending the command to its answer.
        const auto start = std::chrono::steady_clock::now();
        const bool resolved = run("rename_and_classify", rename_args(std::move(source)));
        const double elapsed = seconds_of(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed);
        w.command_runs.push_back(elapsed);
        if (!resolved) {
            state.SkipWithError("rename_and_classify rejected");
            break;
        }
    }
    const auto per_run = [&](std::size_t now, std::size_t before) {
        return static_cast<double>(now - before) / static_cast<double>(state.iterations());
    };
    state.counters["files"] = kDocuments;
    state.counters["renamed"] = per_run(w.renamed.load(), renamed);
    state.counters["renameErrors"] = per_run(w.rename_errors.load(), rename_errors);
    state.counters["classified"] = per_run(w.classified.load(), classified);
    // A run that classified fewer documents did less work and would look too fast, so it is marked
    // as an error. The count must be exact: 200 for one iteration.
    if (w.classified.load() - classified != static_cast<std::size_t>(state.iterations()) * kDocuments) {
        state.SkipWithError("not every document was classified");
    }
}

// Sends the bodies to the URL with this many requests in flight; how many were answered with 2xx.
std::size_t send_all(const std::string& url, const std::vector<std::string>& bodies, int in_flight,
                     const std::string& key) {
    // Made at the first call and kept, so all workers and all later calls share one client.
    static const common::http_client::Client client;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> answered{0};
    std::vector<common::JoinHandle<void>> workers;
    for (int i = 0; i < in_flight; ++i) {
        workers.push_back(common::spawn([&]() -> boost::asio::awaitable<void> {
            // Each fetch_add hands out an index once, so no body is sent twice, and a worker takes
            // the next body as soon as its answer is in. With 200 bodies and 10 workers the
            // indices 0 to 199 are sent, and each worker stops at its first index from 200 up. A
            // single worker sends the bodies strictly in order.
            for (std::size_t at = next.fetch_add(1); at < bodies.size(); at = next.fetch_add(1)) {
                common::http_client::Request request;
                request.method = "POST";
                request.url = url;
                request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
                request.body = bodies[at];
                auto answer = co_await client.send(std::move(request));
                // A failed request is neither repeated nor reported; the worker goes on, and the
                // loss shows only in the returned count.
                if (answer && answer->success()) {
                    answered.fetch_add(1);
                }
            }
        }));
    }
    // The workers refer to this function's locals and arguments, so all of them must have ended
    // before it returns.
    for (auto& worker : workers) {
        worker.get();
    }
    return answered.load();
}

void BM_ReferenceRequests(benchmark::State& state) {
    build_reference_requests();
    auto& w = world();
    std::size_t chats = 0;
    std::size_t embeddings = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        chats += send_all(w.chat_url, w.chat_requests, 10, "");
        // send_all returns only when its last request is done, so the embeddings start after all
        // the chats and the measured time is the sum of both stages.
        embeddings += send_all(w.embedding_url, w.embedding_requests, 1, w.embedding_key);
        const double elapsed = seconds_of(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed);
        w.reference_runs.push_back(elapsed);
    }
    // The answered counts are averages per run, 200 each when nothing failed. A lower figure means
    // that the reference time covers failed requests too.
    const double runs = static_cast<double>(state.iterations());
    state.counters["files"] = kDocuments;
    state.counters["chatAnswered"] = static_cast<double>(chats) / runs;
    state.counters["embeddingAnswered"] = static_cast<double>(embeddings) / runs;
}

// Sorts its own copy, so the caller's order of runs is kept. An even count takes the mean of the
// two middle values: runs of 1, 2, 3, 4, 5 and 9 seconds give (3 + 4) / 2 = 3.5 s, returned as
// 3500. No runs give 0.
double median_ms(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    const std::size_t n = runs.size();
    return n == 0 ? 0.0 : 1000.0 * (n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2);
}

}  // namespace

// Repetitions of the two sides run in random order (see main), so that a change of the machine's load
// during the run falls on both.
BENCHMARK(BM_RenameAndClassifyCommand)
    ->Iterations(1)
    ->Repetitions(6)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// With one iteration per repetition, each repetition adds one value to reference_runs, so the
// median in main rests on up to six values, as on the command's side.
BENCHMARK(BM_ReferenceRequests)
    ->Iterations(1)
    ->Repetitions(6)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name and before the user's flags, so that the same flag given
    // on the command line is parsed later and prevails. The string must live as long as args,
    // which holds only a pointer into it.
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    prepare_world();
    warm_up();
    build_reference_requests();
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& w = world();
    // A benchmark filter can leave out one side, and then there is nothing to compare.
    if (!w.command_runs.empty() && !w.reference_runs.empty()) {
        const double command = median_ms(w.command_runs);
        const double reference = median_ms(w.reference_runs);
        // With a command median of 5000 ms and a reference of 4400 ms this prints (5000 - 4400) /
        // 200 = 3.00 ms per file. The figure turns negative when the reference was the slower
        // side.
        std::printf(
            "rename_and_classify, %d files: command %.0f ms, reference %.0f ms (median of %zu and %zu runs); "
            "own overhead %.2f ms per file (target under 5 ms); %u cores\n",
            kDocuments, command, reference, w.command_runs.size(), w.reference_runs.size(),
            (command - reference) / kDocuments, std::thread::hardware_concurrency());
    }
    std::fflush(stdout);
    // The shutdown is waited for before the folder is removed, because the app's data and the
    // models lie inside it. An error in the removal is ignored and does not change the exit code.
    common::block_on(desktop::graceful_shutdown(w.app->handle()));
    std::error_code ec;
    fs::remove_all(w.home, ec);
    w.app->handle().exit(0);
}
