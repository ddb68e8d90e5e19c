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
#include "common/fs.hpp"
#include "common/log.hpp"
#include "conf/config.hpp"
#include "server/router.hpp"
#include "server/state.hpp"

namespace http = common::http;

namespace {

constexpr const char* kUsage =
    "usage: tessary-route METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE]\n";

// Far above any upload limit the router accepts.
constexpr std::uint64_t kMaxBodyFileBytes = 4ull << 30;

struct Options {
    http::Request request;
    bool has_body = false;
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 3) {
        return std::nullopt;
    }
    Options options;
    options.request = http::Request::from_target(argv[1], argv[2]);
    for (int i = 3; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc || (flag != "-H" && flag != "-d")) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (flag == "-H") {
            const std::size_t colon = value.find(':');
            if (colon == std::string::npos) {
                return std::nullopt;
            }
            std::string field = value.substr(colon + 1);
            field.erase(0, field.find_first_not_of(" \t"));
            options.request.headers.add(value.substr(0, colon), std::move(field));
        } else if (value.starts_with('@')) {
            auto bytes = common::fs::read_file(value.substr(1), kMaxBodyFileBytes);
            if (!bytes) {
                std::cerr << "tessary-route: cannot read " << value.substr(1) << ": " << bytes.error()
                          << "\n";
                std::exit(1);
            }
            options.request.body = std::move(*bytes);
            options.has_body = true;
        } else {
            options.request.body = value;
            options.has_body = true;
        }
    }
    if (options.has_body && !options.request.headers.contains("content-type")) {
        options.request.headers.set("content-type", "application/json");
    }
    return options;
}

// The exit status: 0 for an answer below 500, 1 for a 5xx answer or none at all.
http::Task<void> run(const http::Router& router, http::Request request, int& exit_code) {
    http::Response response = co_await router.call(std::move(request));
    exit_code = response.status >= 500 ? 1 : 0;
    std::cout << "HTTP/1.1 " << http::status_line(response.status) << "\n";
    for (const auto& [name, value] : response.headers) {
        std::cout << name << ": " << value << "\n";
    }
    std::cout << "\n";
    if (const auto* bytes = std::get_if<std::string>(&response.body)) {
        std::cout << *bytes;
    } else {
        const http::BodyStream& stream = std::get<http::BodyStream>(response.body);
        while (std::optional<std::string> chunk = co_await stream.next()) {
            std::cout << *chunk << std::flush;
        }
    }
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options = parse(argc, argv);
    if (!options) {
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
    boost::asio::co_spawn(io, run(router, std::move(options->request), exit_code),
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
