#include <common/env.hpp>
#include <common/log.hpp>
#include <conf/cli.hpp>
#include <conf/config.hpp>
#include <cstdio>
#include <cstdlib>

namespace conf {

void init_backend_logging(std::uint8_t verbose) {
    if (common::log::installed())
        return;
    const auto level = static_cast<common::log::Level>(verbosity_for(verbose));
    common::log::Config config{
        .filter = common::log::Filter::parse(common::log::to_string(level), level),
        .sinks = {common::log::console_sink(common::log::Stream::standard_output, common::log::Color::never)},
        .format = {.time = common::log::Format::Time::local,
                   .thread = common::log::Format::Thread::name_or_id,
                   .target = false,
                   .location = true},
    };
    if (!common::log::try_init(std::move(config)) && !common::log::installed()) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

namespace {

BackendConfig build_process_config() {
    // A missing or unreadable file is not an error: the variables may come from the environment alone.
    (void)common::env::load_nearest(".env");
    init_backend_logging(process_cli().verbose);
    auto config = BackendConfig::from_env();
    if (!config) {
        common::log::error("conf", "{}", config.error().to_string());
        std::fprintf(stderr, "invalid backend configuration: %s\n", config.error().to_string().c_str());
        std::fflush(nullptr);
        // Other threads may be waiting for the configuration; end the process without unwinding them.
        std::_Exit(1);
    }
    common::log::info("conf", "config: {}", describe(*config));
    return std::move(*config);
}

}  // namespace

const BackendConfig& backend_config() {
    static const BackendConfig config = build_process_config();
    return config;
}

}  // namespace conf
