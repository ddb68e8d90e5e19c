// The desktop program `tessary`: ends older instances of itself, builds the window application with its
// plugins and runs its event loop. The setup hook installs the logger, records the version, writes and
// loads the environment file, loads the application configuration, prunes old logs and runs the start-up
// task (application state, model servers) before the window's page is loaded. Ctrl+C, SIGTERM, SIGHUP,
// SIGQUIT and a window close run one ordered shutdown and exit with 0. The page's commands are those of
// command::dispatch. With TESSARY_SELF_TEST set, the window shows the carried test page instead, whose own
// commands are answered as well, and its report is printed as one line "self-test: <json>".
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "command/commands.hpp"
#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "desktop/config.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/logging.hpp"
#include "desktop/selected_model.hpp"
#include "desktop/state.hpp"
#include "desktop/utils.hpp"
#include "host/app.hpp"
#include "host/plugins.hpp"
#include "util/log.hpp"
#include "util/path.hpp"

namespace {

host::AppConfig app_config(bool self_test) {
    host::AppConfig config = desktop::program_config();
    if (self_test) {
        config.window.url = "self-test.html";
    }
    return config;
}

// A script run in the page once it has loaded, for driving the page in end-to-end tests.
void queue_test_script(const host::AppHandle& app) {
    const char* path = std::getenv("TESSARY_UI_TEST_SCRIPT");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream script;
    script << in.rdbuf();
    if (!in.good() && !in.eof()) {
        common::log::error("tessary", "read test script {} failed", path);
        return;
    }
    (void)app.eval(script.str());  // queued until the page is there
}

// The environment file, written and loaded in main before the window's threads start.
std::optional<desktop::PreparedEnv> prepared_env;

void setup_hook(const host::AppHandle& app) {
    desktop::setup_steps(app, common::log::Stream::standard_output, std::move(prepared_env));
    common::spawn(desktop::app_open_task());
    queue_test_script(app);
}

// The application context, made on a thread with an 8 MiB stack.
struct ContextBuild {
    bool self_test = false;
    std::optional<host::AppConfig> config;
    std::string error;
};

void* build_context(void* out) {
    auto* build = static_cast<ContextBuild*>(out);
    try {
        build->config = app_config(build->self_test);
    } catch (const std::exception& e) {
        build->error = e.what();
    }
    return nullptr;
}

std::optional<host::AppConfig> context_on_large_stack(bool self_test) {
    ContextBuild build;
    build.self_test = self_test;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &build);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!build.config) {
        std::fprintf(stderr, "error while creating the tessary application context: %s\n",
                     build.error.c_str());
        std::exit(101);
    }
    return build.config;
}

// The commands of the carried test page.
bool self_test_commands(host::Invocation& invocation) {
    if (invocation.command == "ping") {
        common::spawn([inv = std::move(invocation)]() -> boost::asio::awaitable<void> {
            auto message = inv.arg<std::string>("message");
            if (!message) {
                inv.responder.reject(message.error());
                co_return;
            }
            inv.responder.resolve(nlohmann::json{{"pong", *message}});
        });
        return true;
    }
    if (invocation.command == "count") {
        common::spawn([inv = std::move(invocation)]() -> boost::asio::awaitable<void> {
            auto n = inv.arg<unsigned>("n");
            auto raw = inv.raw_arg("onEvent");
            auto channel = raw ? host::Channel::from_arg(inv.app, **raw) : tl::unexpected(raw.error());
            if (!n || !channel) {
                inv.responder.reject(!n ? n.error() : channel.error());
                co_return;
            }
            for (unsigned i = 1; i <= *n; ++i) {
                channel->send(i);
            }
            inv.responder.resolve(*n);
        });
        return true;
    }
    if (invocation.command == "self_test_report") {
        auto results = invocation.args.find("results");
        std::printf("self-test: %s\n", results == invocation.args.end() ? "null" : results->dump().c_str());
        std::fflush(stdout);
        invocation.responder.resolve(nullptr);
        return true;
    }
    return false;
}

}  // namespace

int main() {
    auto requests = std::make_shared<desktop::ShutdownRequests>();
    common::spawn(desktop::ctrl_c_watcher(requests));

    if (auto ended = desktop::end_older_instances()) {
        std::string pids;
        for (pid_t pid : *ended) {
            pids += (pids.empty() ? "" : " ") + std::to_string(pid);
        }
        std::printf("Ok(\"%s\")\n", pids.c_str());
    } else {
        std::printf("Err(%s)\n", ended.error().c_str());
    }
    std::fflush(stdout);

    const char* self_test_env = std::getenv("TESSARY_SELF_TEST");
    const bool self_test = self_test_env != nullptr && *self_test_env != '\0';
    host::Builder builder(*context_on_large_stack(self_test));
    desktop::add_program_plugins(builder);
    builder.exit_on_interrupt(false).setup(setup_hook);
    if (self_test) {
        builder.invoke_handler([](host::Invocation& invocation) {
            return self_test_commands(invocation) || command::dispatch(invocation);
        });
    } else {
        builder.invoke_handler(command::dispatch);
    }
    auto app = builder.build();
    if (!app) {
        std::fprintf(stderr, "error while building tessary application: %s\n", app.error().c_str());
        return 101;
    }
    prepared_env = desktop::write_and_load_env((*app)->handle());
    return (*app)->run([requests](const host::AppHandle& handle, const host::RunEvent& event) {
        desktop::run_event_handler(requests, handle, event);
    });
}
