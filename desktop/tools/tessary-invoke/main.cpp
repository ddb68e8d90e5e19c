// tessary-invoke [--wait-models] COMMAND JSON_ARGS [COMMAND JSON_ARGS]...
//
// Runs the user interface's commands without a window, in one process that starts as `tessary` starts
// (logger on standard error, environment file, configuration, log clean-up, start-up task) and ends
// with its ordered shutdown. Standard output holds one compact JSON line per channel message
// {"channel":N,"message":M} (for an argument "__CHANNEL__:N") and per answer {"command":"C","resolve":V}
// or {"command":"C","reject":V}. The commands run one after the other. --wait-models waits, after the
// start-up and after each set_model, up to 30 s for the started model servers to answer GET /health.
// Exit status: 0 when every command resolved, 1 when one rejected, 2 on bad usage.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/commands.hpp"
#include "common/async/runtime.hpp"
#include "conf/cli.hpp"
#include "desktop/lifecycle.hpp"
#include "host/app.hpp"
#include "host/plugins.hpp"

namespace {

struct Call {
    std::string command;
    nlohmann::json args;
};

int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "tessary-invoke: %s\nusage: tessary-invoke [--wait-models] COMMAND JSON_ARGS "
                 "[COMMAND JSON_ARGS]...\n",
                 problem.c_str());
    return 2;
}

// The answers arrive on other threads; the main thread waits for each in turn.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t count = 0;
    bool all_resolved = true;
};

// The JSON lines go to the standard output the program was started with; everything else the start-up
// prints there goes to standard error instead.
std::FILE* json_out = stdout;

void print_line(const std::string& line) {
    static std::mutex out;
    std::lock_guard lock(out);
    std::fwrite(line.data(), 1, line.size(), json_out);
    std::fputc('\n', json_out);
    std::fflush(json_out);
}

void keep_stdout_for_json() {
    std::fflush(stdout);
    const int fd = ::dup(STDOUT_FILENO);
    if (fd < 0) {
        return;
    }
    if (std::FILE* stream = ::fdopen(fd, "w")) {
        json_out = stream;
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        ::close(fd);
    }
}

void wait_models(const host::AppHandle& app) {
    for (auto mode : {desktop::LlamaMode::Embedding, desktop::LlamaMode::Rename}) {
        if (!common::block_on(command::wait_for_llama(app, mode, std::chrono::seconds(30)))) {
            std::fprintf(stderr, "tessary-invoke: the %s model server did not answer /health in 30 s\n",
                         std::string(desktop::to_string(mode)).c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    bool wait = false;
    if (!words.empty() && words.front() == "--wait-models") {
        wait = true;
        words.erase(words.begin());
    }
    if (words.empty() || words.size() % 2 != 0) {
        return usage("expected pairs of COMMAND and JSON_ARGS");
    }
    std::vector<Call> calls;
    for (std::size_t i = 0; i < words.size(); i += 2) {
        auto args = nlohmann::json::parse(words[i + 1], nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
            return usage("the arguments of " + words[i] + " are not a JSON object");
        }
        calls.push_back(Call{words[i], std::move(args)});
    }

    keep_stdout_for_json();
    // The backend's configuration would take this program's arguments for its own options.
    conf::ignore_process_arguments();
    host::Builder builder(desktop::program_config());
    desktop::add_program_plugins(builder);
    builder.exit_on_interrupt(false).invoke_handler(command::dispatch).setup([](const host::AppHandle& app) {
        desktop::setup_steps(app, common::log::Stream::standard_error);
    });
    auto app = builder.build();
    if (!app) {
        std::fprintf(stderr, "error while building tessary application: %s\n", app.error().c_str());
        return 101;
    }

    auto answers = std::make_shared<Answers>();
    host::HeadlessSink sink;
    sink.answer = [answers](const std::string& command, bool resolved, const std::string& json) {
        print_line("{\"command\":" + nlohmann::json(command).dump() +
                   (resolved ? ",\"resolve\":" : ",\"reject\":") + json + "}");
        std::lock_guard lock(answers->mutex);
        ++answers->count;
        answers->all_resolved = answers->all_resolved && resolved;
        answers->arrived.notify_all();
    };
    sink.message = [](std::uint64_t channel, const std::string& json) {
        print_line("{\"channel\":" + std::to_string(channel) + ",\"message\":" + json + "}");
    };
    (*app)->start_headless(std::move(sink));
    const host::AppHandle handle = (*app)->handle();
    if (wait) {
        wait_models(handle);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        (*app)->invoke(calls[i].command, std::move(calls[i].args));
        {
            std::unique_lock lock(answers->mutex);
            answers->arrived.wait(lock, [&] { return answers->count > i; });
        }
        if (wait && calls[i].command == "set_model") {
            wait_models(handle);
        }
    }
    common::block_on(desktop::graceful_shutdown(handle));
    bool ok = false;
    {
        std::lock_guard lock(answers->mutex);
        ok = answers->all_resolved;
    }
    handle.exit(ok ? 0 : 1);
}
