/*
 * Filters log events by target and level and writes those that pass to standard output. All
 * functions work on one State behind a mutex, so lines from several threads don't mix. install
 * reads the environment once and fills the filter; until then event prints nothing. While a
 * Capture is alive, event also hands it a copy of each event before the filter is applied.
 */
#include "log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace ombrel::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    int level = 0;       // 0: off
};

// The fields are read and written only with `mutex` held. `capture` is null unless a Capture is
// alive; since there is one pointer, only one Capture may exist at a time.
struct State {
    std::mutex mutex;
    bool installed = false;
    bool colour = true;
    std::vector<Directive> directives;
    std::vector<Record>* capture = nullptr;
};

// Created on first use, so logging also works during the static initialisation of other files.
State& state() {
    static State s;
    return s;
}

// The position in kNames is the level number, so the order has to follow Level, with "off" as the
// extra 0. Case is ignored: "WARN" gives 2.
std::optional<int> parse_level(std::string_view word) {
    std::string w(word);
    // The parameter is an unsigned char because tolower is undefined for negative values other
    // than EOF.
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        if (w == kNames[i]) {
            return i;
        }
    }
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-';
    });
}

// Directives are "level", "target" (everything from that target) or "target=level", separated by commas.
std::vector<Directive> parse_filter(std::string_view spec) {
    std::vector<Directive> out;
    std::size_t pos = 0;
    // With `pos` equal to the size, one last empty piece is read and skipped; `pos` then becomes
    // size + 1 and the loop ends. The text "info, ombrel=debug" gives {"", 3} and {"ombrel", 4}.
    while (pos <= spec.size()) {
        const std::size_t comma = std::min(spec.find(',', pos), spec.size());
        std::string_view d = spec.substr(pos, comma - pos);
        pos = comma + 1;
        while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front())))
            d.remove_prefix(1);
        while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back())))
            d.remove_suffix(1);
        if (d.empty()) {
            continue;
        }
        const std::size_t eq = d.find('=');
        std::optional<Directive> parsed;
        if (eq == std::string_view::npos) {
            // Levels are tried before targets, so a bare "debug" is a level for every target and
            // never a target of that name.
            if (auto l = parse_level(d)) {
                parsed = Directive{"", *l};
            } else if (valid_target(d)) {
                parsed = Directive{std::string(d), 5};
            }
        } else if (valid_target(d.substr(0, eq))) {
            if (auto l = parse_level(d.substr(eq + 1))) {
                parsed = Directive{std::string(d.substr(0, eq)), *l};
            }
        }
        if (parsed) {
            out.push_back(*parsed);
        } else {
            // A bad directive is dropped alone and the others still apply. It goes straight to
            // stderr because event would try to take the mutex that install is holding. The length
            // is passed along since a string_view has no terminating zero.
            std::fprintf(stderr, "warning: invalid filter directive '%.*s' ignored\n",
                         static_cast<int>(d.size()), d.data());
        }
    }
    return out;
}

// Compares whole path components: "ombrel" matches "ombrel" and "ombrel::mappers", but not
// "ombrel_tools".
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) {
        return true;
    }
    if (target.substr(0, directive.size()) != directive) {
        return false;
    }
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The longest matching target decides, and among equal lengths the later directive, because of the
// >=. With "info,ombrel=off" an event from "ombrel::cli" gets 0 and is dropped, as each level is
// at least 1. The caller must hold the mutex.
bool enabled(const State& s, Level level, std::string_view target) {
    int allowed = static_cast<int>(Level::Error);
    std::size_t best = 0;
    bool found = false;
    for (const auto& d : s.directives) {
        if (target_matches(d.target, target) && (!found || d.target.size() >= best)) {
            allowed = d.level;
            best = d.target.size();
            found = true;
        }
    }
    return static_cast<int>(level) <= allowed;
}

// WARN and INFO carry a leading space so that all names are five columns wide and the targets line
// up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

// Seconds and microseconds come from one clock reading, so they belong to the same instant. The
// result is UTC and 27 characters long for a four-digit year.
std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    return buf;
}

}  // namespace

// Later calls return before the environment is read, so changes to the variables after the first
// call have no effect.
void install() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installed) {
        return;
    }
    s.installed = true;
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set and leaves the colours on.
    s.colour = no_colour == nullptr || *no_colour == '\0';
    const char* spec = std::getenv("TESSARY_LOG");
    s.directives = parse_filter(spec == nullptr ? "" : spec);
}

void event(Level level, std::string_view target, std::string_view message) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Comes before the check of `installed` and the filter, so tests see events that would not be
    // printed.
    if (s.capture != nullptr) {
        s.capture->push_back(Record{level, std::string(target), std::string(message)});
    }
    if (!s.installed || !enabled(s, level, target)) {
        return;
    }
    std::string line;
    if (s.colour) {
        line = "\x1b[2m" + timestamp() + "\x1b[0m " + std::string(level_colour(level)) +
               std::string(level_text(level)) + "\x1b[0m \x1b[2m" + std::string(target) + ":\x1b[0m ";
    } else {
        line = timestamp() + " " + std::string(level_text(level)) + " " + std::string(target) + ": ";
    }
    line += message;
    line += '\n';
    // The finished line goes out in one call and is flushed while the mutex is held.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Capture::Capture() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.capture = new std::vector<Record>();
}

// The lock keeps an event from appending while the list is freed; the null pointer then stops
// further recording.
Capture::~Capture() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    delete s.capture;
    s.capture = nullptr;
}

// Returns a copy, so the caller can examine it while other threads go on logging.
std::vector<Record> Capture::records() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return *s.capture;
}

// records takes and releases the mutex itself. Locking here as well would deadlock, since a
// std::mutex can't be locked twice by one thread.
std::size_t Capture::count(Level level) const {
    const auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Record& r) { return r.level == level; }));
}

}  // namespace ombrel::log
