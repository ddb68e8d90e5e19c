/*
 * Holds the process-wide logger and turns log calls into lines. Installing a config builds an
 * immutable State, swaps it into g_state and updates the level shortcut. A record then passes
 * through vemit, which bounds long text arguments and formats the message, and emit, which escapes
 * it and hands it to each sink of the state it loaded. LineFormatter lays out the line and reads
 * the span prefix and thread name from thread-local storage, so it has to run on the thread that
 * logs.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "log_internal.hpp"

namespace common::log {
namespace {

// Never changed once published, so a thread that has loaded the pointer can use the filter and the
// sink list without a lock.
struct State {
    Filter filter;
    std::vector<Sink> sinks;
};

// Loggers load this without taking g_install_mutex. Their shared_ptr keeps the state and its sinks
// alive even if another thread replaces it meanwhile.
std::atomic<std::shared_ptr<const State>> g_state;
std::mutex g_install_mutex;  // keeps the state and the level shortcut consistent

// The joined text of the spans open on this thread, such as "sync{folder=/docs n=2}:embed". Spans
// append to it and cut it back.
thread_local std::string t_spans;
thread_local std::optional<std::string> t_thread_name;

// Each sink gets a formatter of its own, because set_formatter takes ownership. The sinks are
// changed here, before the state is published, and must not be null.
std::shared_ptr<const State> make_state(Config config) {
    for (auto& sink : config.sinks) {
        sink->set_formatter(detail::make_formatter(config.format));
    }
    return std::make_shared<const State>(State{std::move(config.filter), std::move(config.sinks)});
}

// Call with g_install_mutex held, so that the level belongs to the state just stored. Without a
// state the level is off.
void publish(const std::shared_ptr<const State>& state) {
    auto max = state ? state->filter.max_level() : Level::off;
    detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

// The swap and the level update share one lock; otherwise two concurrent installs could leave the
// state of one with the level of the other. The old state is returned so that shutdown can flush
// it and Capture can restore it.
std::shared_ptr<const State> exchange_state(std::shared_ptr<const State> next) {
    std::lock_guard lock(g_install_mutex);
    auto previous = g_state.exchange(next);
    publish(next);
    return previous;
}

// Writes time, level, thread, spans, target, location and message in that order, leaving out what
// the format turns off or the record lacks.
class LineFormatter final : public spdlog::formatter {
  public:
    explicit LineFormatter(Format format) : format_(format) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto out = std::back_inserter(dest);
        write_time(msg.time, out);
        dest.push_back(' ');
        auto level = to_string(detail::from_spdlog(msg.level));
        // Pads on the left to five columns, so INFO and WARN line up with ERROR. This comes before
        // the colour range starts, so that a colouring sink marks only the word.
        for (auto pad = level.size(); pad < 5; ++pad) {
            dest.push_back(' ');
        }
        msg.color_range_start = dest.size();
        dest.append(level.data(), level.data() + level.size());
        msg.color_range_end = dest.size();
        if (format_.thread != Format::Thread::none) {
            auto name = detail::current_thread_name();
            if (!name.empty()) {
                fmt::format_to(out, " {}", name);
            }
            // The id also stands in for a missing name, so every line with thread output
            // identifies its thread.
            if (name.empty() || format_.thread == Format::Thread::name_and_id) {
                fmt::format_to(out, " {}", msg.thread_id);
            }
        }
        if (auto spans = detail::current_spans(); !spans.empty()) {
            fmt::format_to(out, " {}:", spans);
        }
        if (format_.target) {
            // emit passes the target in the logger name field of the message.
            fmt::format_to(out, " {}:", std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        }
        if (format_.location && msg.source.filename != nullptr) {
            std::string_view file = msg.source.filename;
            if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
                file.remove_prefix(slash + 1);
            }
            fmt::format_to(out, " {}:{}:", file, msg.source.line);
        }
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(format_);
    }

  private:
    template <typename Out>
    void write_time(spdlog::log_clock::time_point time, Out out) const {
        using namespace std::chrono;
        auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
        auto seconds = static_cast<std::time_t>(micros / 1'000'000);
        auto fraction = micros % 1'000'000;
        // Division truncates towards zero, so times before 1970 need a correction: -1 microsecond
        // gives second 0 and fraction -1, which becomes second -1 and fraction 999999.
        if (fraction < 0) {
            fraction += 1'000'000;
            --seconds;
        }
        std::tm tm{};
        if (format_.time == Format::Time::utc) {
            // The _r variants fill the local tm; the plain ones share a static buffer between
            // threads.
            gmtime_r(&seconds, &tm);
        } else {
            localtime_r(&seconds, &tm);
        }
        fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
        if (format_.time == Format::Time::utc) {
            fmt::format_to(out, "Z");
        } else {
            // tm_gmtoff is in seconds: 19800 becomes 330 minutes and prints as "+05:30". The sign
            // is taken off first, since -330 would otherwise put a minus on both the hours and the
            // minutes.
            long offset = tm.tm_gmtoff / 60;
            char sign = offset < 0 ? '-' : '+';
            offset = offset < 0 ? -offset : offset;
            fmt::format_to(out, "{}{:02}:{:02}", sign, offset / 60, offset % 60);
        }
    }

    Format format_;
};

}  // namespace

namespace detail {

std::atomic<std::uint8_t> max_level{0};

// The view points into t_spans, so it is valid only until this thread opens or closes a span.
std::string_view current_spans() {
    return t_spans;
}

// Prefers the name set for this thread and falls back to "main" on the main thread. An empty
// result tells the formatter to print the id.
std::string_view current_thread_name() {
    if (t_thread_name) {
        return *t_thread_name;
    }
    // On Linux the main thread's id equals the process id.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) {
        return "main";
    }
    return {};
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error:
            return spdlog::level::err;
        case Level::warn:
            return spdlog::level::warn;
        case Level::info:
            return spdlog::level::info;
        case Level::debug:
            return spdlog::level::debug;
        case Level::trace:
            return spdlog::level::trace;
        case Level::off:
            break;
    }
    return spdlog::level::off;
}

// Not a strict inverse of to_spdlog: critical has no counterpart and becomes error, and unknown
// values become off.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err:
            return Level::error;
        case spdlog::level::warn:
            return Level::warn;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::trace:
            return Level::trace;
        default:
            return Level::off;
    }
}

std::unique_ptr<spdlog::formatter> make_formatter(Format format) {
    return std::make_unique<LineFormatter>(format);
}

// The full check against the filter, including the target. With nothing installed it answers
// false.
bool enabled_slow(Level level, std::string_view target) {
    auto state = g_state.load();
    return state && state->filter.enabled(level, target);
}

// Does not consult the filter, so callers must have checked the level and target before. The
// loaded state is held until the last sink returns.
void emit(Level level, std::string_view target, std::string_view message, const std::source_location& loc) {
    auto state = g_state.load();
    if (!state) {
        return;
    }
    // Escaped here, so that every sink (the capture of the tests too) gets the record as its line shows it.
    std::string safe_target;
    std::string safe_message;
    // Plain text, the common case, is passed on without a copy. Otherwise the view is redirected
    // to a local string, which must outlive the loop below because log_msg stores only views.
    if (!is_plain_text(target)) {
        safe_target = escaped(target);
        target = safe_target;
    }
    if (!is_plain_text(message)) {
        safe_message = escaped(message);
        message = safe_message;
    }
    spdlog::details::log_msg msg(
        spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
        spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
        spdlog::string_view_t(message.data(), message.size()));
    for (const auto& sink : state->sinks) {
        try {
            sink->log(msg);
        } catch (...) {
            // A failing output must not take the caller down; the other sinks still get the record.
        }
    }
}

// Makes one pass over the arguments and builds a replacement list only once a text is too long.
// From then on every argument is copied into the list, so positions still match the placeholders:
// a long text, 7 and "x" become the cut text, 7 and "x".
void vemit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
           const std::source_location& loc) {
    // Text arguments past the bound are formatted from their bounded copies; the others as they are.
    std::vector<fmt::basic_format_arg<fmt::format_context>> replaced;
    std::vector<std::string> bounded_texts;
    bool cut = false;
    // max_size() may be larger than the number of arguments passed, so the loop ends at the first
    // empty one.
    for (int i = 0; i < args.max_size(); ++i) {
        const auto arg = args.get(i);
        if (!arg) {
            break;
        }
        const auto text = fmt::visit_format_arg(
            [](auto value) -> std::optional<std::string_view> {
                if constexpr (std::is_same_v<decltype(value), fmt::string_view>) {
                    return std::string_view(value.data(), value.size());
                } else if constexpr (std::is_same_v<decltype(value), const char*>) {
                    // A null C string is not measured; it stays in place as it is.
                    return value ? std::optional<std::string_view>(value) : std::nullopt;
                } else {
                    return std::nullopt;
                }
            },
            arg);
        if (text && text->size() > kOutsideTextLimit) {
            if (!cut) {
                cut = true;
                // The replaced arguments point into these strings, so the vector must never
                // reallocate. At most one string is added per argument, which makes max_size()
                // enough.
                bounded_texts.reserve(static_cast<std::size_t>(args.max_size()));
                // Earlier arguments were not copied while nothing was cut, so they are filled in
                // now to keep the indices right.
                for (int k = 0; k < i; ++k) {
                    replaced.push_back(args.get(k));
                }
            }
            bounded_texts.push_back(bounded(*text));
            const std::string_view kept = bounded_texts.back();
            // The extracted argument holds the pointer and length of the text in bounded_texts,
            // not the address of `kept`, so it stays usable after this iteration.
            replaced.push_back(fmt::format_args(fmt::make_format_args(kept)).get(0));
        } else if (cut) {
            replaced.push_back(arg);
        }
    }
    if (cut) {
        // format_args only refers to `replaced`, which therefore has to live until formatting is
        // done.
        args = fmt::format_args(replaced.data(), static_cast<int>(replaced.size()));
    }
    fmt::memory_buffer buffer;
    try {
        fmt::vformat_to(std::back_inserter(buffer), format, args);
    } catch (const fmt::format_error& e) {
        // Only runtime format strings get here; the record says what went wrong instead.
        buffer.clear();
        fmt::format_to(std::back_inserter(buffer), "invalid log format \"{}\": {}",
                       std::string_view(format.data(), format.size()), e.what());
    }
    emit(level, target, std::string_view(buffer.data(), buffer.size()), loc);
}

}  // namespace detail

// Replaces whatever is installed, unlike try_init.
void init(Config config) {
    exchange_state(make_state(std::move(config)));
}

// The lock spans the check and the store, so only one of several concurrent callers can win.
// exchange_state cannot be used here because it locks the same non-recursive mutex. A refused
// config returns before make_state, which leaves its sinks untouched.
bool try_init(Config config) {
    std::lock_guard lock(g_install_mutex);
    if (g_state.load()) {
        return false;
    }
    auto state = make_state(std::move(config));
    g_state.store(state);
    publish(state);
    return true;
}

bool installed() {
    return g_state.load() != nullptr;
}

// Uninstalls first and flushes afterwards, so new records no longer reach the sinks being flushed.
// A second call finds no state and does nothing.
void shutdown() {
    if (auto previous = exchange_state(nullptr)) {
        for (const auto& sink : previous->sinks) {
            try {
                sink->flush();
            } catch (...) {
                // Nothing is left to report a failed flush to.
            }
        }
    }
}

// Installs a state whose single sink is shared with this object, and keeps the replaced state for
// the destructor. Nested captures must end in reverse order, or a destructor would bring back the
// wrong state.
Capture::Capture(std::string_view directives) : sink_(std::make_shared<CaptureSink>()) {
    Config config{.filter = Filter::parse(directives, Level::trace), .sinks = {sink_}, .format = {}};
    previous_ = exchange_state(make_state(std::move(config)));
}

Capture::~Capture() {
    // If nothing was installed before, the pointer is null and logging is off again.
    exchange_state(std::static_pointer_cast<const State>(previous_));
}

// Matches level, target and message exactly; the spans of the record are not compared.
bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
    for (const auto& r : sink_->records()) {
        if (r.level == level && r.target == target && r.message == message) {
            return true;
        }
    }
    return false;
}

// Remembers the prefix length before appending, so that closing is a plain truncation. Spans on
// one thread must therefore close in reverse order of opening.
Span::Span(std::string_view name, std::initializer_list<Field> fields)
    : owner_(&t_spans), previous_size_(t_spans.size()) {
    if (!t_spans.empty()) {
        t_spans.push_back(':');
    }
    t_spans.append(escaped(name));
    if (fields.size() != 0) {
        t_spans.push_back('{');
        bool first = true;
        for (const auto& field : fields) {
            if (!first) {
                t_spans.push_back(' ');
            }
            first = false;
            t_spans.append(escaped(field.name));
            t_spans.push_back('=');
            // Bounded before escaping, so the limit and the reported length refer to the original
            // bytes.
            t_spans.append(escaped(bounded(field.value)));
        }
        t_spans.push_back('}');
    }
}

Span::~Span() {
    // Only the thread that opened the span may close it; elsewhere it would cut another thread's prefix.
    if (owner_ == &t_spans) {
        t_spans.resize(previous_size_);
    }
}

// Affects only the calling thread. Escaping once here spares each record the work, and an empty
// name restores the fallback to "main" or the id.
void set_thread_name(std::string name) {
    if (name.empty()) {
        t_thread_name.reset();
    } else {
        t_thread_name = escaped(name);
    }
}

}  // namespace common::log
