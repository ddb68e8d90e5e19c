// svc-route [--catalogue FILE] [--model-site URL] [--download-base URL] [--release-api URL] [--digests FILE]
//           [--chunks] REQUEST [-- REQUEST]...
// REQUEST = METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE | -d @jobs], or sleep MS.
// Builds the service-manager state (KEL_CONFIG_PATH, KEL_SERVICE_HOME and HOME apply), runs the requests
// in order through the router in process and prints each answer: status line, headers, an empty line,
// the body and a line feed. @jobs is the JSON array of the job ids of every earlier /models/download
// answer. With --chunks a streamed body prints one line per chunk with its time since the request.
#include <servicemanager/api.hpp>
#include <servicemanager/catalogue.hpp>
#include <servicemanager/settings.hpp>

#include <common/async.hpp>
#include <common/fs.hpp>
#include <common/json.hpp>
#include <common/log.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

namespace http = common::http;
namespace sm = service_manager;

constexpr const char* kUsage =
    "usage: svc-route [--catalogue FILE] [--model-site URL] [--download-base URL] [--release-api URL]\n"
    "                 [--digests FILE] [--chunks] REQUEST [-- REQUEST]...\n"
    "REQUEST: METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE | -d @jobs] | sleep MS\n";

// Far above any body or table the router and these options accept.
constexpr std::uint64_t kMaxFileBytes = 4ull << 30;

// The whole regular file, or why it cannot be read (missing, a directory, a FIFO, ...).
tl::expected<std::string, std::string> read_file(const std::string& path) {
    // The limit of 4 << 30 is 4294967296 bytes, or 4 GiB. A failure becomes one text with the path
    // and the reason; the body reader in run() prints it, while the option branches answer with
    // their own usage message instead.
    auto bytes = common::fs::read_file(path, kMaxFileBytes);
    if (!bytes)
        return tl::unexpected("cannot read " + path + ": " + common::fs::to_string(bytes.error()));
    return std::move(*bytes);
}

// One request or sleep as split from the command line: words[0] is the method or "sleep", words[1]
// the path or the milliseconds, and from words[2] on the parts come in pairs of flag and value.
struct Step {
    std::vector<std::string> words;
    std::vector<std::string> files;  // the bodies of its -d @FILE parts, in order, read before any request
};

// Keeps the job ids that a later @jobs body needs, so one Printer has to serve all steps of a run.
// The ids stay in the order of the answers, and of the entries within each answer.
struct Printer {
    bool chunks = false;
    std::vector<std::string> jobs;

    // The router is held by reference across suspensions, so the caller must keep it alive until
    // the task has finished; run() does so by waiting in block_on.
    http::Task<void> run(const http::Router& router, http::Request request) {
        // Decided now, because the request is moved into the router below and its path must not be
        // read after that.
        const bool download = request.path == "/api/v1/models/download";
        // Taken before the router is called, so chunk times include what the handler needs before
        // its first chunk.
        const auto started = std::chrono::steady_clock::now();
        const auto since = [&] {
            // Seconds with three decimals: 0.25 s after the start gives "+0.250".
            char text[32];
            std::snprintf(text, sizeof text, "+%.3f",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            return std::string(text);
        };
        http::Response response = co_await router.call(std::move(request));
        std::cout << "HTTP/1.1 " << http::status_line(response.status) << "\n";
        for (const auto& [name, value] : response.headers)
            std::cout << name << ": " << value << "\n";
        std::cout << "\n" << std::flush;
        // The body is either a whole string or a stream. The string case returns from inside this
        // branch, so the std::get below can rely on finding a stream.
        if (const auto* bytes = std::get_if<std::string>(&response.body)) {
            std::cout << *bytes << "\n" << std::flush;
            if (download) {
                // Parsing with exceptions turned off gives a discarded value for text that is not
                // JSON. Such an answer, or one without a data array, has already been printed and
                // simply adds no ids.
                const auto answer = common::json::Json::parse(*bytes, nullptr, false);
                if (!answer.is_discarded() && answer.contains("data") && answer["data"].is_array()) {
                    for (const auto& entry : answer["data"])
                        jobs.push_back(entry.value("uuid", std::string()));
                }
            }
            co_return;
        }
        const auto& stream = std::get<http::BodyStream>(response.body);
        // An empty result from next() ends the stream. The flush after each chunk lets a reader on
        // a pipe see it when it arrives, not when a buffer fills.
        while (auto chunk = co_await stream.next()) {
            // Writing the chunk as a JSON string escapes its line feeds, so a chunk holding
            // several lines still prints as one.
            if (chunks)
                std::cout << "chunk " << since() << " " << common::json::to_string(common::json::Json(*chunk))
                          << "\n";
            else
                std::cout << *chunk;
            std::cout << std::flush;
        }
        std::cout << (chunks ? "end " + since() : std::string()) << "\n" << std::flush;
    }
};

int usage(const std::string& why) {
    std::cerr << "svc-route: " << why << "\n" << kUsage;
    return 2;
}

// Returns 2 for a bad command line, 1 when a body file cannot be read, and 0 once the requests
// have run, whatever status they were answered with.
int run(int argc, char** argv) {
    Printer printer;
    // One step exists from the start, so the words before the first "--" have a place to go and
    // steps.back() is valid. With no request given, this step stays empty and is refused below.
    std::vector<Step> steps(1);
    // Declared outside the loop because the first word that is not an option ends it, and the next
    // loop goes on from that word.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chunks") {
            printer.chunks = true;
            continue;
        }
        if (arg == "--catalogue" || arg == "--model-site" || arg == "--download-base" ||
            arg == "--release-api" || arg == "--digests") {
            if (i + 1 >= argc)
                return usage(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--catalogue") {
                const auto text = read_file(value);
                auto catalogue =
                    common::json::from_str<std::vector<sm::ModelFile>>(text ? *text : std::string());
                // An unreadable file was parsed as empty text above, so text is tested as well. An
                // empty array is refused too: a replacement catalogue has at least one entry.
                if (!text || !catalogue || catalogue->empty())
                    return usage("--catalogue " + value + " is not a JSON array of model files");
                sm::replace_model_catalogue(std::move(*catalogue));
            } else if (arg == "--digests") {
                auto text = read_file(value);
                auto table = text ? sm::parse_digest_table(*text) : std::optional<sm::DigestTable>();
                if (!table)
                    return usage("--digests " + value + " is not a JSON object of file name to digest");
                sm::replace_builtin_digests(std::move(*table));
            } else {
                // Settings are read from the environment at use; set before any worker starts.
                const char* name = arg == "--model-site"      ? "TESSARY_MODEL_SITE"
                                   : arg == "--download-base" ? "TESSARY_DOWNLOAD_BASE"
                                                              : "TESSARY_RELEASE_API";
                ::setenv(name, value.c_str(), 1);
            }
            continue;
        }
        break;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            steps.emplace_back();
        else
            steps.back().words.push_back(arg);
    }
    // Check every request, and read every body file, before running any.
    for (auto& step : steps) {
        const auto& w = step.words;
        if (w.empty())
            return usage("empty request");
        if (w[0] == "sleep") {
            // The digit search finds nothing wrong in an empty word, hence the separate test. A
            // sign is refused as well, so the conversion before sleeping sees digits only.
            if (w.size() != 2 || w[1].find_first_not_of("0123456789") != std::string::npos || w[1].empty())
                return usage("sleep takes milliseconds");
            continue;
        }
        if (w.size() < 2)
            return usage("a request needs METHOD and PATH");
        for (std::size_t k = 2; k < w.size(); k += 2) {
            if ((w[k] != "-H" && w[k] != "-d") || k + 1 >= w.size())
                return usage("unknown request part " + w[k]);
            if (w[k] == "-H" && w[k + 1].find(':') == std::string::npos)
                return usage("-H takes 'Name: value'");
            // "@jobs" is filled in when its request runs. A file with that name can still be sent
            // as "@./jobs".
            if (w[k] == "-d" && w[k + 1].starts_with('@') && w[k + 1] != "@jobs") {
                auto bytes = read_file(w[k + 1].substr(1));
                if (!bytes) {
                    std::cerr << "svc-route: " << bytes.error() << "\n";
                    return 1;
                }
                step.files.push_back(std::move(*bytes));
            }
        }
    }

    // Built only after the options have been applied and the requests checked, so the new
    // catalogue, digests and environment are in place before the state exists.
    auto api = sm::api_state_new(sm::svc_state_new());
    auto notifier = std::make_shared<common::Notify>();
    const http::Router router = sm::svc_router(api, notifier);
    bool shutdown = false;
    for (const auto& step : steps) {
        const auto& w = step.words;
        if (w[0] == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(w[1])));
            continue;
        }
        http::Request request = http::Request::from_target(w[0], w[1]);
        // Read before the request is moved away; |= keeps the flag set through later requests.
        shutdown |= request.path == "/api/v1/shutdown";
        bool has_body = false;
        // Index of the next preloaded body. It moves in the same order in which the check above
        // filled step.files, so with two -d @FILE parts the second one gets files[1], and becomes
        // the body.
        std::size_t file = 0;
        for (std::size_t k = 2; k + 1 < w.size(); k += 2) {
            const std::string& value = w[k + 1];
            if (w[k] == "-H") {
                const auto colon = value.find(':');
                std::string field = value.substr(colon + 1);
                // A value of blanks only gives npos here, and erasing that many characters leaves
                // an empty value; "Name:  b" gives "b".
                field.erase(0, field.find_first_not_of(" \t"));
                request.headers.add(value.substr(0, colon), std::move(field));
            } else if (value == "@jobs") {
                // Built at this point because the ids are known only after the earlier downloads
                // have been answered.
                request.body = common::json::to_string(common::json::Json(printer.jobs));
                has_body = true;
            } else if (value.starts_with('@')) {
                request.body = step.files[file++];
                has_body = true;
            } else {
                request.body = value;
                has_body = true;
            }
        }
        // A type given with -H is kept, and a request without a body gets none added.
        if (has_body && !request.headers.contains("content-type"))
            request.headers.set("content-type", "application/json");
        // Waits for the whole answer, streamed chunks included, so the ids of a download are in
        // printer.jobs before the next step is prepared.
        common::block_on(printer.run(router, std::move(request)));
    }
    if (!shutdown) {
        // Leave nothing running; .kel_config is written only when shutdown was asked for.
        auto stop = [&]() -> http::Task<void> {
            // The guard lives until the coroutine ends, so the lock is held over the whole stop
            // and other holders of this mutex cannot touch the services map meanwhile.
            auto guard = co_await api.state->mutex.lock();
            auto stopped = co_await sm::stop_all_services(api.state->value.services);
            if (!stopped)
                common::log::error("svc_route", "stop at exit: {}", stopped.error().to_string());
        };
        common::block_on(stop());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    common::log::init({.filter = common::log::Filter::from_env("TESSARY_LOG", common::log::Level::info),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_error,
                                                           common::log::Color::automatic)},
                       .format = {}});
    // Kept in a variable so that logging is shut down only after run() has destroyed its router
    // and state. Logs go to standard error, which leaves standard output to the answers.
    const int code = run(argc, argv);
    common::log::shutdown();
    return code;
}
