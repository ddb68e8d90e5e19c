// The library's logging, kept behind these few functions so that it can move onto the project's shared
// logger without touching the parsers. Events carry a level, a target ("carrisk::dispatcher") and a
// message; spans name the operation an event happens in.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace carrisk::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Filter directives in the env-filter form: "info", "carrisk::ocr=debug", "carrisk", comma separated.
struct Directive {
    std::string target;  // empty: every target
    Level level = Level::Error;
};

struct Filter {
    std::vector<Directive> directives;  // none: error level only

    // Directives that cannot be read are passed to `ignored` (the directive, the reason) and skipped.
    static Filter parse(std::string_view spec,
                        const std::function<void(std::string_view, std::string_view)>& ignored = {});
    bool enabled(Level level, std::string_view target) const;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view spans;  // "parse_image{format=Png}:other", empty outside spans
    std::string_view message;
};
using Sink = std::function<void(const Event&)>;

// Installs the filter and the sink for the process; without a sink events are dropped.
void install(Filter filter, Sink sink);
// One line per event: time stamp, level, spans, target, message; coloured unless `color` is false.
Sink console_sink(std::ostream& out, bool color);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Error, target))
        emit(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Warn, target))
        emit(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Info, target))
        emit(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Debug, target))
        emit(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// An info-level span on the current thread; it shows in events only when info is enabled for its target.
class Span {
  public:
    Span(std::string_view target, std::string_view name, std::string_view fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

  private:
    bool active_;
};

}  // namespace carrisk::log
