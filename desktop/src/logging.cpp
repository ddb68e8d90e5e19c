/*
 * Gathers the destinations for the log, a daily file in the app's log directory and on request the
 * console, and hands them to common::log::init with one filter and one line format.
 */
#include "desktop/logging.hpp"

#include "common/log.hpp"
#include "util/path.hpp"

namespace desktop {

void init_logger(const host::AppHandle& app, bool console, common::log::Stream stream) {
    const auto dir = util::app_log_dir(util::AppHandle{app.config().identifier});
    // The file sink is in the list from the start, so with console false the log still has one
    // destination.
    std::vector<common::log::Sink> sinks{common::log::daily_file_sink(dir, std::string(kLogFilePrefix))};
    if (console) {
        sinks.push_back(common::log::console_sink(stream, common::log::Color::unless_no_color));
    }
    common::log::init({.filter = common::log::Filter::parse(kLogFilter, common::log::Level::info),
                       .sinks = std::move(sinks),
                       .format = {.time = common::log::Format::Time::utc,
                                  .thread = common::log::Format::Thread::name_and_id,
                                  .target = true,
                                  .location = false}});
}

}  // namespace desktop
