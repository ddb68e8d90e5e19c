// tessary-route METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE]
// Runs one request through the backend router with a fresh server state and prints the answer as
// status line, headers, a blank line and the body. No socket is opened. The backend configuration comes
// from the environment and the nearest ".env" file, as in the desktop program; logs go to standard error.
// Exit status: 0 for an answer below 500, 1 for a 5xx answer, no answer or a failed start, 2 for usage.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <iostream>

#include "common/env.hpp"
#include "common/log.hpp"
#include "conf/config.hpp"
#include "server/route_cli.hpp"
#include "server/router.hpp"
#include "server/state.hpp"

namespace http = common::http;

namespace {

constexpr const char* kUsage =
    "usage: tessary-route METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE]\n";

}  // namespace

int main(int argc, char** argv) {
    auto options = server::route_cli::parse(argc - 1, argv + 1);
    if (!options) {
        if (!options.error().usage) {
            std::cerr << "tessary-route: " << options.error().text << "\n";
            return 1;
        }
        std::cerr << kUsage;
        return 2;
    }
    common::log::init({.filter = common::log::Filter::from_env("TESSARY_LOG", common::log::Level::info),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_error,
                                                           common::log::Color::automatic)},
                       .format = {}});

    // Profile sync lives in the desktop program; this tool only has the Server-mode state.
    const server::ProfileSyncFactory no_profile_sync = [](server::UseLocalEmbedding) {
        return tl::expected<std::shared_ptr<server::ProfileSyncService>, server::ProfileSyncError>(
            tl::unexpected(server::ProfileSyncError{server::ProfileSyncError::Kind::Other,
                                                    "profile sync is not part of tessary-route"}));
    };
    // No file is fine (the environment may hold everything); a file with a bad line is not.
    if (auto loaded = common::env::load_nearest(".env");
        !loaded && (loaded.error().kind == common::env::Error::Kind::parse ||
                    loaded.error().kind == common::env::Error::Kind::nul_byte)) {
        std::cerr << "tessary-route: " << loaded.error() << "\n";
        return 1;
    }
    const auto config = conf::BackendConfig::from_env();
    if (!config) {
        std::cerr << "tessary-route: " << config.error() << "\n";
        return 1;
    }
    auto state = server::ServerState::create(config->server_mode, false, no_profile_sync);
    if (!state) {
        std::cerr << "tessary-route: " << state.error() << "\n";
        return 1;
    }
    server::BackendDeps deps;
    deps.file_models = server::model_hub_file_models(*config);
    http::Router router = server::build_backend_router(server::router_settings(*config), deps);
    router.with_state(std::move(*state));

    int exit_code = 1;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, server::route_cli::print_response(router, std::move(options->request), exit_code),
                          [&exit_code](std::exception_ptr failure) {
                              if (!failure) {
                                  return;
                              }
                              exit_code = 1;
                              try {
                                  std::rethrow_exception(failure);
                              } catch (const std::exception& e) {
                                  std::cerr << "tessary-route: the request failed: " << e.what() << "\n";
                              } catch (...) {
                                  std::cerr << "tessary-route: the request failed\n";
                              }
                          });
    io.run();
    common::log::shutdown();
    return exit_code;
}
