/*
 * Filters log events by level and target and hands them, with the names of the open spans, to one
 * installed sink. install() sets the filter and the sink for the whole process; until then
 * enabled() answers false and emit() drops what it gets. Filter::parse turns a text such as
 * "warn,carrisk=debug" into directives, of which Filter::enabled applies the most specific. Spans
 * are kept per thread, and emit() joins those of the calling thread into each event.
 */
#include "log.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace carrisk::log {
namespace {

// The mutex guards both other members: install() takes it exclusively, enabled() and emit() share
// it.
struct State {
    std::shared_mutex mutex;
    Filter filter;
    Sink sink;
};

State& state() {
    // Built on first use, which the language makes thread-safe, so logging works even during the
    // construction of other static objects.
    static State s;
    return s;
}

// The open spans of this thread, outermost first. No lock is needed, and a new thread starts with
// none: it does not inherit those of its creator.
thread_local std::vector<std::string> t_spans;

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f may
    // be.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off")
        return Level::Off;
    if (lower == "error" || lower == "1")
        return Level::Error;
    if (lower == "warn" || lower == "2")
        return Level::Warn;
    if (lower == "info" || lower == "3")
        return Level::Info;
    if (lower == "debug" || lower == "4")
        return Level::Debug;
    if (lower == "trace" || lower == "5")
        return Level::Trace;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty())
        return false;
    for (char c : target) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Matches whole path segments: "carrisk" covers "carrisk" and "carrisk::ocr" but not
// "carrisk_cli". The empty directive covers every target.
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty())
        return true;
    if (target.substr(0, directive.size()) != directive)
        return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    // Only the part below one second, padded to six digits when printed: 42 microseconds come out
    // as ".000042".
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06}Z", buf, micros);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

// Reads comma-separated directives. "warn, carrisk::ocr=debug" gives an empty target at Warn and
// "carrisk::ocr" at Debug. A bad directive is reported through `ignored`, if one is given, and
// skipped; the rest still apply.
Filter Filter::parse(std::string_view spec,
                     const std::function<void(std::string_view, std::string_view)>& ignored) {
    Filter filter;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view raw = trim(spec.substr(0, comma));
        // Without a comma, raw was the whole remainder, so the empty view ends the loop.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (raw.empty())
            continue;
        const auto eq = raw.find('=');
        if (eq == std::string_view::npos) {
            // The level is tried first because a word like "info" would also pass as a target. A
            // bare target lets everything of that target through.
            if (auto level = parse_level(raw)) {
                filter.directives.push_back({"", *level});
            } else if (valid_target(raw)) {
                filter.directives.push_back({std::string(raw), Level::Trace});
            } else if (ignored) {
                ignored(raw, "invalid filter directive");
            }
            continue;
        }
        const std::string_view target = trim(raw.substr(0, eq));
        const auto level = parse_level(trim(raw.substr(eq + 1)));
        if (!level) {
            if (ignored)
                ignored(raw,
                        "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
                        "\"debug\", "
                        "\"trace\", or a number 0-5");
            continue;
        }
        if (!valid_target(target)) {
            if (ignored)
                ignored(raw, "invalid filter directive");
            continue;
        }
        filter.directives.push_back({std::string(target), *level});
    }
    return filter;
}

// The longest matching target decides, whatever the order. With "warn,carrisk=info", an Info event
// of "carrisk::image" passes and one of another library does not. If no directive matches, only
// errors pass.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        // With >= the later of two directives for the same target wins.
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    }
    const Level limit = best ? best->level : Level::Error;
    // Relies on the levels being numbered from the most severe to the most detailed.
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(limit);
}

void install(Filter filter, Sink sink) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.filter = std::move(filter);
    s.sink = std::move(sink);
}

// The sink keeps a reference to `out`, so the stream must outlive it.
Sink console_sink(std::ostream& out, bool color) {
    // Shared, so that copies of the sink lock the same mutex; a plain mutex member would make the
    // closure impossible to copy.
    auto write_mutex = std::make_shared<std::mutex>();
    return [&out, color, write_mutex](const Event& e) {
        std::string_view paint;
        switch (e.level) {
            case Level::Error:
                paint = "\x1b[31m";
                break;
            case Level::Warn:
                paint = "\x1b[33m";
                break;
            case Level::Info:
                paint = "\x1b[32m";
                break;
            case Level::Debug:
                paint = "\x1b[34m";
                break;
            default:
                paint = "\x1b[35m";
                break;
        }
        // Padded on the left to five characters, so " INFO" lines up with "ERROR".
        const std::string level = fmt::format("{:>5}", level_name(e.level));
        std::string line;
        if (color) {
            line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", timestamp(), paint, level);
            if (!e.spans.empty())
                line += fmt::format("\x1b[1m{}\x1b[0m: ", e.spans);
            line += fmt::format("\x1b[2m{}:\x1b[0m {}\n", e.target, e.message);
        } else {
            line = fmt::format("{} {} ", timestamp(), level);
            if (!e.spans.empty())
                line += fmt::format("{}: ", e.spans);
            line += fmt::format("{}: {}\n", e.target, e.message);
        }
        // Several threads can be in the sink at once, as emit() holds only a shared lock. The line
        // is already complete here, so the lock covers just the write and lines do not mix.
        std::lock_guard lock(*write_mutex);
        out << line << std::flush;
    };
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    return s.sink && s.filter.enabled(level, target);
}

// Does not consult the filter; that is the job of enabled().
void emit(Level level, std::string_view target, std::string message) {
    std::string spans;
    for (const auto& span : t_spans) {
        if (!spans.empty())
            spans += ':';
        spans += span;
    }
    auto& s = state();
    // Held while the sink runs, so install() waits for running sinks before replacing them. A sink
    // must therefore not call install() itself.
    std::shared_lock lock(s.mutex);
    if (s.sink)
        s.sink(Event{level, target, spans, message});
}

// The outcome of the level check is stored, since the filter may change during the span's life and
// the destructor must pop exactly when this pushed. The doubled braces print as single ones, as in
// "parse_image{format=Bmp}".
Span::Span(std::string_view target, std::string_view name, std::string_view fields)
    : active_(enabled(Level::Info, target)) {
    if (active_)
        t_spans.push_back(fields.empty() ? std::string(name) : fmt::format("{}{{{}}}", name, fields));
}

// Removes the newest entry, whichever it is, so spans must end in reverse order and on the thread
// that opened them.
Span::~Span() {
    if (active_)
        t_spans.pop_back();
}

}  // namespace carrisk::log
