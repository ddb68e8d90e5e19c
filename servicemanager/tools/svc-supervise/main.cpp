// Runs supervisor steps in order on one services map, one line per step:
//
//   svc-supervise --home DIR [--port KIND=N]... [--model ROLE:NAME]... [--download-base URL]
//                 [--release-api URL] [--model-site URL] [--digests FILE] STEP...
//
// STEP: install KIND | start KIND | stop KIND | alive KIND | pid KIND | command KIND | type KIND |
// stop-all | save | sleep MS. KIND is a variant name ("Redis") or a service-kind JSON object. Services
// still running at the end are stopped. Exit 0, 1 when a step failed, 2 on bad usage.
#include <servicemanager/models.hpp>
#include <servicemanager/service.hpp>
#include <servicemanager/settings.hpp>

#include <common/async.hpp>
#include <common/fs.hpp>
#include <common/json.hpp>
#include <common/log.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sm = service_manager;

// Every call comes before run() builds its Runner, so bad usage ends the program before any step
// has been carried out.
int usage(const std::string& why) {
    std::cerr
        << "svc-supervise: " << why << "\n"
        << "usage: svc-supervise --home DIR [--port KIND=N]... [--model ROLE:NAME]... [--download-base URL]\n"
           "                     [--release-api URL] [--model-site URL] [--digests FILE] STEP...\n";
    return 2;
}

// Tries three readings in turn: the bare name of a kind that has no configuration, then the text
// as JSON, such as an object, and last the text put in quotes as a JSON string, so that Redis is
// read as "Redis". Gives nullopt when all three fail.
std::optional<sm::ServiceType> parse_kind(const std::string& text) {
    if (auto kind = sm::kind_from_name(text); kind && !sm::has_config(*kind))
        return sm::ServiceType::plain(*kind);
    auto read = common::json::from_str<sm::ServiceType>(text);
    if (read)
        return *read;
    auto quoted = common::json::from_str<sm::ServiceType>("\"" + text + "\"");
    if (quoted)
        return *quoted;
    return std::nullopt;
}

void say(const std::string& line) {
    // std::endl flushes, so each line is visible as soon as its step is done, even through a pipe.
    std::cout << line << std::endl;
}

struct Options {
    fs::path home;
    std::map<std::string, std::uint16_t> ports;  // by service name
    std::vector<sm::ModelFile> models;
};

// Owns the services map for the whole run. Steps reach a service through service(), which makes it
// on first use, so state left by one step, such as a started process, is there for the next.
class Runner {
  public:
    explicit Runner(Options options) : options_(std::move(options)) {}

    // The lookup goes by service name alone. A later step whose type has the same name gets the
    // object made first, and the rest of its type, such as a path, is not used.
    sm::ManagedService& service(const sm::ServiceType& type) {
        const std::string name(sm::service_name(type));
        auto it = services_.find(name);
        if (it != services_.end())
            return *it->second;
        // Stays empty without a matching --port, which leaves the choice of port to the service's
        // own constructor function. The key is the same service name that run() stores the ports
        // under.
        std::optional<std::uint16_t> port;
        if (auto p = options_.ports.find(name); p != options_.ports.end())
            port = p->second;
        std::unique_ptr<sm::ManagedService> made;
        // These two kinds are built by hand because they take the --model list. A packed one uses
        // the path from its type as its home and package location, while the models directory
        // stays under --home for both.
        if (type.kind == sm::ServiceKind::WasmEdge || type.kind == sm::ServiceKind::PackedWasmEdge) {
            const bool packed = type.kind == sm::ServiceKind::PackedWasmEdge;
            auto record = sm::wasmedge_service_new(
                packed ? fs::path(type.path) : options_.home, options_.home / "models", port,
                packed ? sm::PackageMode::packed_at(type.path) : sm::PackageMode::download());
            record.args.models = options_.models;
            made = sm::make_wasmedge_service(std::move(record));
        } else {
            made = sm::make_service(type, options_.home, port);
        }
        // Taken before the move, since made is empty afterwards; the object itself stays where it
        // is when its owner changes.
        auto& ref = *made;
        sm::add_service(services_, std::move(made));
        return ref;
    }

    // Runs one step; false when it failed.
    bool step(const std::string& verb, const std::optional<sm::ServiceType>& type) {
        // The two verbs without a service come first, because type is empty for them and is
        // dereferenced below. A caller must pass a type with any other verb.
        if (verb == "stop-all") {
            auto done = common::block_on(sm::stop_all_services(services_));
            say(done ? "stop-all: ok" : "stop-all: error: " + done.error().to_string());
            return bool(done);
        }
        if (verb == "save") {
            auto done =
                common::block_on(sm::KelConfig_save(options_.home, sm::collect_service_infos(services_)));
            say(done ? "save: ok" : "save: error: " + sm::io_error_text(done.error()));
            return bool(done);
        }
        // Makes the service if no earlier step has named it, so even alive or type adds an entry
        // that a later stop-all or save is given too.
        auto& s = service(*type);
        const std::string name = s.name();
        if (verb == "install") {
            auto done = common::block_on(s.install());
            say("install " + name + (done ? ": ok" : ": error: " + done.error().to_string()));
            return bool(done);
        }
        if (verb == "start" || verb == "stop") {
            // Only the chosen call is made, and block_on waits for its result before the line is
            // printed.
            auto done = common::block_on(verb == "start" ? s.start() : s.stop());
            say(verb + " " + name + (done ? ": ok" : ": error: " + done.error().to_string()));
            return bool(done);
        }
        if (verb == "alive") {
            // The answer does not decide the outcome: "false" here, like "none" for pid, is a
            // valid finding and leaves the exit code at 0.
            say("alive " + name + ": " + (common::block_on(s.alive()) ? "true" : "false"));
            return true;
        }
        if (verb == "pid") {
            const auto pid = s.pid();
            say("pid " + name + ": " + (pid ? std::to_string(*pid) : std::string("none")));
            return true;
        }
        if (verb == "command") {
            // A service without a process specification has no command to show, and this counts as
            // a failed step.
            const auto spec = s.process_spec();
            if (!spec) {
                say("command " + name + ": error: not a process");
                return false;
            }
            say("command " + name + ": " + common::fs::path_text(spec->program));
            for (const auto& arg : spec->args)
                say("arg " + arg);
            return true;
        }
        // Only "type" is left at this point, because run() has refused unknown verbs and handles
        // sleep itself. A service with no matching type prints null and still succeeds.
        const auto kind = sm::service_type_of(s);
        say("type " + name + ": " +
            (kind ? common::json::to_string(sm::to_json(*kind)) : std::string("null")));
        return true;
    }

    // Meant for the end of the plan: asks each service whether it is alive and stops those that
    // are. A failure is logged and the loop goes on to the rest; the exit code does not change.
    void stop_running() {
        for (auto& [name, s] : services_) {
            if (common::block_on(s->alive())) {
                if (auto stopped = common::block_on(s->stop()); !stopped)
                    common::log::error("svc_supervise", "stop {} at exit: {}", name,
                                       stopped.error().to_string());
            }
        }
    }

  private:
    Options options_;
    sm::Services services_;
};

// Works in stages: read the words, resolve ports and digests, turn the steps into a plan, then run
// it. Options and steps may be mixed, since words not starting with "--" are collected as steps
// wherever they stand.
int run(int argc, char** argv) {
    Options options;
    std::vector<std::string> steps;
    std::optional<std::string> digests_file;
    // Kept as text during the loop and checked after it, once all words have been read.
    std::vector<std::pair<std::string, std::string>> port_args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. At the end of
        // the arguments it gives nullopt and leaves i alone.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--home" || arg == "--port" || arg == "--model" || arg == "--download-base" ||
            arg == "--release-api" || arg == "--model-site" || arg == "--digests") {
            auto v = value();
            if (!v)
                return usage(arg + " needs a value");
            if (arg == "--home") {
                options.home = *v;
            } else if (arg == "--port") {
                // Splits at the last '=', so a KIND given as JSON may contain one itself;
                // Redis=7000 gives "Redis" and "7000".
                const auto eq = v->rfind('=');
                if (eq == std::string::npos)
                    return usage("--port takes KIND=N");
                port_args.emplace_back(v->substr(0, eq), v->substr(eq + 1));
            } else if (arg == "--model") {
                // Splits at the first colon, so the name may contain more of them: ROLE:a:b gives
                // the name a:b.
                const auto colon = v->find(':');
                if (colon == std::string::npos)
                    return usage("--model takes ROLE:NAME");
                // The role is put in quotes to be read as a JSON string, which leaves the list of
                // valid roles to the ModelType reader.
                auto role = common::json::from_str<sm::ModelType>("\"" + v->substr(0, colon) + "\"");
                if (!role)
                    return usage("unknown model role " + v->substr(0, colon));
                options.models.push_back(sm::ModelFile{v->substr(colon + 1), "", 0, *role});
            } else if (arg == "--digests") {
                digests_file = *v;
            } else {
                // Settings are read from the environment at use; set before any worker starts.
                const char* name = arg == "--download-base" ? "TESSARY_DOWNLOAD_BASE"
                                   : arg == "--release-api" ? "TESSARY_RELEASE_API"
                                                            : "TESSARY_MODEL_SITE";
                ::setenv(name, v->c_str(), 1);
            }
        } else if (arg.starts_with("--")) {
            return usage("unknown option " + arg);
        } else {
            steps.push_back(arg);
        }
    }
    if (options.home.empty())
        return usage("--home is required");
    if (steps.empty())
        return usage("no steps");
    for (const auto& [kind_text, number] : port_args) {
        const auto kind = parse_kind(kind_text);
        char* end = nullptr;
        const long n = std::strtol(number.c_str(), &end, 10);
        // end at the start means no digits, and a character left at end means trailing text, as in
        // "80x". A number too big for long is clamped by strtol and then fails the upper limit, so
        // the cast below cannot lose digits. 0 is accepted.
        if (!kind || end == number.c_str() || *end != '\0' || n < 0 || n > 65535)
            return usage("bad --port " + kind_text + "=" + number);
        // Assignment, not insertion: when two --port options name the same service, the later one
        // counts.
        options.ports[std::string(sm::service_name(*kind))] = static_cast<std::uint16_t>(n);
    }
    if (digests_file) {
        std::ifstream in(*digests_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the stream failed, and is then reported with the
        // same message as a bad table.
        auto table = in ? sm::parse_digest_table(text.str()) : std::nullopt;
        if (!table)
            return usage("--digests " + *digests_file + " is not a JSON object of file name to digest");
        sm::replace_builtin_digests(std::move(*table));
    }

    // Check the whole step list before running any of it.
    struct Step {
        // type is set for the verbs that act on one service, and ms is used by sleep only.
        std::string verb;
        std::optional<sm::ServiceType> type;
        long ms = 0;
    };
    std::vector<Step> plan;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& verb = steps[i];
        if (verb == "stop-all" || verb == "save") {
            plan.push_back({verb, std::nullopt});
            continue;
        }
        if (i + 1 >= steps.size())
            return usage(verb + " needs an argument");
        // Takes the operand and moves past it, so "start Redis sleep 500 stop-all" becomes three
        // plan entries.
        const std::string& operand = steps[++i];
        if (verb == "sleep") {
            char* end = nullptr;
            const long ms = std::strtol(operand.c_str(), &end, 10);
            if (end == operand.c_str() || *end != '\0' || ms < 0)
                return usage("sleep takes milliseconds");
            plan.push_back({verb, std::nullopt, ms});
            continue;
        }
        if (verb != "install" && verb != "start" && verb != "stop" && verb != "alive" && verb != "pid" &&
            verb != "command" && verb != "type")
            return usage("unknown step " + verb);
        // Parsed while planning, so a mistyped kind in the last step is found before the first one
        // runs.
        const auto type = parse_kind(operand);
        if (!type)
            return usage("unknown service kind " + operand);
        plan.push_back({verb, type});
    }

    // options is moved from here on, so ports and models have to be complete by now and must not
    // be read from it later.
    Runner runner(std::move(options));
    bool failed = false;
    for (const auto& s : plan) {
        if (s.verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            continue;
        }
        // The step runs whether or not an earlier one failed, as |= does not short-circuit; one
        // failure is enough for exit code 1.
        failed |= !runner.step(s.verb, s.type);
    }
    // Has to come after the plan and while runner still exists, since the runner owns the services
    // to be stopped.
    runner.stop_running();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    common::log::init({.filter = common::log::Filter::from_env("TESSARY_LOG", common::log::Level::info),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_error,
                                                           common::log::Color::automatic)},
                       .format = {}});
    // run() has returned and its Runner is gone before logging shuts down, so errors from the
    // final stops can still be logged.
    const int code = run(argc, argv);
    common::log::shutdown();
    return code;
}
