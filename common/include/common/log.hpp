// Structured logging: records with a level and a target (the emitting module's path, such as
// "server::state"), per-target level filters written as comma-separated directives, spans that
// prefix the records made inside them, and sinks built on spdlog.
//
// Usage:
//   common::log::init({.filter = common::log::Filter::from_env("CARRISK_LOG", common::log::Level::error),
//                      .sinks = {common::log::console_sink(Stream::standard_output,
//                      Color::unless_no_color)}});
//   common::log::info("server::state", "running at {} mode", mode);
//
// Directives ("warn,server=debug,server::state=trace"):
//   LEVEL          the level of every target that no other directive names
//   TARGET=LEVEL   the level of TARGET and of the modules below it ("server" covers "server::state"
//                  but not "serverless"); the longest matching target wins
//   TARGET         the same as TARGET=trace
// LEVEL is off, error, warn, info, debug or trace in any letter case, or a digit 0 (off) to 5 (trace).
// A directive that does not parse is skipped and reported. When no directive is valid the caller's
// fallback level applies to every target; when only targeted directives are valid, other targets are
// off.
//
// Record line (console and file sinks), fields separated by one space:
//   2026-01-31T12:00:00.123456Z  INFO main 4242 sync{folder=/a}:embed: profile_sync::sync: message
//   timestamp   RFC 3339, UTC with microseconds and "Z" (or local time with its offset)
//   level       ERROR, WARN, INFO, DEBUG or TRACE, right-aligned to five characters
//   thread      optional: the thread's name when it has one and its kernel thread id, or only the
//               name (the id for a thread without one)
//   spans       the enclosing spans of this thread, outermost first, each as name{field=value ...},
//               joined by ":" and followed by ": "
//   target      followed by ": " (can be turned off), or file:line of the call (optional)
//   message
//
// Every field of a line (thread name, spans, target, message) is written with its control characters
// escaped ("\n", "\r", "\t", "\0", "\xNN"; DEL, the C1 controls and the Unicode line and paragraph
// separators as "\uNNNN", as JSON has them), and bytes that are not UTF-8 as "\xNN", so that one record is
// one line whatever its arguments hold. Each text argument of a formatted record is cut to kOutsideTextLimit
// bytes first.
//
// A record whose level the filter rejects costs one relaxed atomic load when it is above every
// directive's level, and a short directive scan otherwise; its arguments are never formatted.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>
#include <spdlog/sinks/sink.h>

namespace common::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The longest text argument a record holds: answers, document text, bodies and names from outside are
// logged up to this many bytes.
inline constexpr std::size_t kOutsideTextLimit = 4096;

// TEXT unchanged when it is at most LIMIT bytes long; else its first LIMIT bytes (cut back to a whole
// UTF-8 character) followed by "… (N bytes)", N being TEXT's full length.
std::string bounded(std::string_view text, std::size_t limit = kOutsideTextLimit);
// TEXT as a line field: control characters and bytes that are not UTF-8 escaped (see above). Applying
// it to its own result changes nothing.
std::string escaped(std::string_view text);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for off).
std::string_view to_string(Level level);
std::optional<Level> parse_level(std::string_view text);

struct DirectiveError {
    std::string directive;
    std::string reason;
};

class Filter {
  public:
    // Everything off.
    Filter() = default;

    static Filter parse(std::string_view directives, Level fallback,
                        std::vector<DirectiveError>* errors = nullptr);
    // Reads the directives from the environment variable (unset counts as empty) and reports each
    // skipped directive on standard error as "ignoring `DIRECTIVE`: REASON".
    static Filter from_env(const char* variable, Level fallback);

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        return level != Level::off && level <= level_for(target);
    }
    // The most verbose level any target can have.
    Level max_level() const { return max_; }

  private:
    struct Directive {
        std::string target;
        Level level;
    };
    std::vector<Directive> directives_;  // longest target first
    Level default_ = Level::off;
    Level max_ = Level::off;
};

enum class Stream { standard_output, standard_error };

enum class Color {
    automatic,        // when the stream is a terminal and NO_COLOR is unset or empty
    unless_no_color,  // unless NO_COLOR is set to a non-empty value
    always,
    never,
};

struct Format {
    enum class Time { utc, local };
    enum class Thread { none, name_and_id, name_or_id };
    Time time = Time::utc;
    Thread thread = Thread::none;
    bool target = true;
    bool location = false;
};

using Sink = std::shared_ptr<spdlog::sinks::sink>;

// Console output; only the level is coloured.
Sink console_sink(Stream stream, Color color);
// Appends to DIR/PREFIX.YYYY-MM-DD, the date of each record taken in UTC, so a new file starts at
// midnight UTC. Each record is written and flushed before the call returns. A file that cannot be
// opened is reported once on standard error and its records are dropped.
Sink daily_file_sink(std::filesystem::path dir, std::string prefix);

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::string spans;  // as in the record line, without the trailing ": "

    bool operator==(const Record&) const = default;
};

// Keeps every record it receives, for tests.
class CaptureSink final : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    std::vector<Record> records() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

struct Config {
    Filter filter;
    std::vector<Sink> sinks;
    Format format;  // applied to every sink that formats lines
};

// Installs the process's logger, replacing any earlier one.
void init(Config config);
// Installs the logger only when none is installed yet; tells whether it did.
bool try_init(Config config);
bool installed();
// Flushes and removes the installed logger; later records go nowhere.
void shutdown();

// Installs a capture sink behind the given directives for its lifetime, then puts the earlier
// logger (or none) back. Meant for tests, one at a time.
class [[nodiscard]] Capture {
  public:
    explicit Capture(std::string_view directives = "trace");
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const { return sink_->records(); }
    bool contains(Level level, std::string_view target, std::string_view message) const;
    void clear() { sink_->clear(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<const void> previous_;
};

struct Field {
    std::string_view name;
    std::string value;
};

// Adds "name{field=value ...}" to the records made on this thread while it lives. Spans nest.
// A span belongs to the thread that made it: do not keep one across a co_await that may resume on
// another thread.
class [[nodiscard]] Span {
  public:
    explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

  private:
    std::string* owner_;
    std::size_t previous_size_;
};

// Names the calling thread in record lines; an empty name restores the default, which is "main" for
// the process's main thread and no name for other threads.
void set_thread_name(std::string name);

namespace detail {
extern std::atomic<std::uint8_t> max_level;
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, const std::source_location& loc);
void vemit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
           const std::source_location& loc);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed) &&
           level != Level::off && detail::enabled_slow(level, target);
}

// A format string checked at compile time, with the caller's source location.
template <typename... Args>
struct FormatString {
    template <typename S>
    requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& text, std::source_location loc = std::source_location::current())
        : str(text), location(loc) {}
    FormatString(fmt::basic_runtime<char> text, std::source_location loc = std::source_location::current())
        : str(text), location(loc) {}

    fmt::format_string<Args...> str;
    std::source_location location;
};

// A message formatted elsewhere (for example forwarded from another logger).
inline void write(Level level, std::string_view target, std::string_view message,
                  const std::source_location& loc = std::source_location::current()) {
    if (enabled(level, target)) {
        detail::emit(level, target, message, loc);
    }
}

template <typename... Args>
void log(Level level, std::string_view target, FormatString<std::type_identity_t<Args>...> format,
         Args&&... args) {
    if (enabled(level, target)) {
        detail::vemit(level, target, format.str, fmt::make_format_args(args...), format.location);
    }
}

template <typename... Args>
void error(std::string_view target, FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
    log<Args...>(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
    log<Args...>(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
    log<Args...>(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
    log<Args...>(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
    log<Args...>(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace common::log
