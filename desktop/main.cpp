// The desktop program `tessary`: builds the window application with its plugins and runs its event loop.
// The setup hook installs the logger, records the version, writes and loads the environment file, loads
// the application configuration and prunes old logs. With TESSARY_SELF_TEST set, the commands of the
// carried test page are answered and its report is printed as one line "self-test: <json>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "desktop/config.hpp"
#include "desktop/logging.hpp"
#include "desktop/selected_model.hpp"
#include "desktop/utils.hpp"
#include "host/app.hpp"
#include "host/plugins.hpp"
#include "util/log.hpp"
#include "util/path.hpp"

namespace {

constexpr std::string_view kTarget = "tessary";

host::AppConfig app_config() {
    host::AppConfig config;
    config.product_name = "Tessary";
    config.version = "1.2.20";
    config.identifier = std::string(util::kAppIdentifier);
    return config;
}

void setup_hook(const host::AppHandle& app) {
    desktop::init_logger(app, true);
    desktop::init_app_version(app);
    desktop::prepare_env_file(app);
    desktop::init_app_config(app);
    util::clean_old_logs(util::AppHandle{app.config().identifier}, 3);
}

// What must survive the run goes to the stores, which the exit writes out.
void save_and_exit(const host::AppHandle& app) {
    common::block_on([app]() -> boost::asio::awaitable<void> {
        if (auto models = app.try_state<desktop::ModelState>()) {
            common::log::info(kTarget, "Stopping save selected models");
            auto guard = co_await models->lock.lock();
            if (auto saved = desktop::store_selected_models(models->selection, app); !saved) {
                common::log::warn(kTarget, "Failed to save selected models: {}", saved.error().to_string());
            }
        }
        if (auto config = app.try_state<desktop::AppConfigState>()) {
            common::log::info(kTarget, "Stopping save app config");
            auto guard = co_await config->lock.lock();
            if (auto saved = desktop::store_app_config(config->config, app); !saved) {
                common::log::warn(kTarget, "Failed to save app config: {}", saved.error().to_string());
            }
        }
    });
    common::log::info(kTarget, "Shutdown completed");
    app.exit(0);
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
    const char* self_test = std::getenv("TESSARY_SELF_TEST");
    host::Builder builder(app_config());
    builder.plugin(host::plugins::http())
        .plugin(host::plugins::store())
        .plugin(host::plugins::dialog())
        .plugin(host::plugins::fs())
        .plugin(host::plugins::os())
        .plugin(host::plugins::opener())
        .plugin(host::plugins::shell())
        .plugin(host::plugins::log())
        .setup(setup_hook);
    if (self_test != nullptr && *self_test != '\0') {
        builder.invoke_handler(self_test_commands);
    }
    auto app = builder.build();
    if (!app) {
        std::fprintf(stderr, "error while building tessary application: %s\n", app.error().c_str());
        return 101;
    }
    return (*app)->run([](const host::AppHandle& handle, const host::RunEvent& event) {
        if (event.kind == host::RunEventKind::exit_requested || event.kind == host::RunEventKind::exit) {
            save_and_exit(handle);
        }
    });
}
