/*
 * Turns a comma-separated list of level directives into a filter, and answers which level applies
 * to a given target. Parsing gathers per-target entries and a separate default, then orders the
 * entries so that a lookup can stop at its first match. A bad piece is reported and skipped
 * without losing the rest of the list. The environment variant feeds a variable's text through the
 * same parser and prints the rejected pieces to standard error.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"

namespace common::log {
namespace {

constexpr std::string_view kBadLevel =
    R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)";
constexpr std::string_view kBadDirective = "invalid filter directive";

// The result is a view into the caller's text, so it lives no longer than that text. Input of
// blanks alone comes back empty, which parse takes as nothing to do.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// An empty target fails, which is what rejects "=debug". Blanks fail too, so "server = x" is
// refused: only the ends of the whole piece were trimmed, and the target is still "server ".
bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// "server" covers "server" and "server::state", not "serverless".
bool covers(std::string_view directive, std::string_view target) {
    // The prefix test has to come first: it proves that TARGET is at least as long as DIRECTIVE,
    // so substr cannot throw.
    return target.starts_with(directive) &&
           (target.size() == directive.size() || target.substr(directive.size()).starts_with("::"));
}

}  // namespace

std::string_view to_string(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
        case Level::off:
            break;
    }
    return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
    };
    for (const auto& [name, level] : kNames) {
        if (text::ascii_iequals(text, name)) {
            return level;
        }
    }
    // The cast needs the enumerators numbered 0 to 5 from off to trace, so "3" gives info. Longer
    // numbers such as "10" are no level.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        return static_cast<Level>(text[0] - '0');
    }
    return std::nullopt;
}

// ERRORS may be null, in which case rejected pieces are dropped silently.
Filter Filter::parse(std::string_view directives, Level fallback, std::vector<DirectiveError>* errors) {
    Filter filter;
    std::optional<Level> default_level;
    auto reject = [&](std::string_view directive, std::string_view reason) {
        if (errors != nullptr) {
            errors->push_back({std::string(directive), std::string(reason)});
        }
    };
    auto add = [&](std::string_view target, Level level) {
        // One entry is kept per target. With two, the stable sort below would leave the earlier
        // one in front and it would win the lookup.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
            same->level = level;  // a later directive for the same target wins
        } else {
            filter.directives_.push_back({std::string(target), level});
        }
    };

    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto piece = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (piece.empty()) {
            continue;
        }
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            // Levels are tried before targets, so a bare "info" sets the default; a target of that
            // name needs the form "info=trace".
            if (auto level = parse_level(piece)) {
                default_level = *level;
            } else if (valid_target(piece)) {
                add(piece, Level::trace);
            } else {
                reject(piece, kBadDirective);
            }
            continue;
        }
        auto target = piece.substr(0, eq);
        auto level_text = piece.substr(eq + 1);
        // The split is at the first '=', so "b=c=d" leaves "c=d" as the level text; it is refused
        // for its shape, not as an unknown level.
        if (!valid_target(target) || level_text.find('=') != std::string_view::npos) {
            reject(piece, kBadDirective);
        } else if (auto level = parse_level(level_text)) {
            add(target, *level);
        } else {
            reject(piece, kBadLevel);
        }
    }

    // The fallback counts only when no piece was valid. With "server=debug" alone there is an
    // entry but no default, and other targets end up off.
    if (filter.directives_.empty() && !default_level) {
        default_level = fallback;
    }
    filter.default_ = default_level.value_or(Level::off);
    // When two directives cover one target, both are prefixes of it, so the longer one is the more
    // specific and must come first for level_for.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // An upper bound on what level_for can return. The comparison relies on more verbose levels
    // having larger values.
    filter.max_ = filter.default_;
    for (const auto& d : filter.directives_) {
        filter.max_ = std::max(filter.max_, d.level);
    }
    return filter;
}

Filter Filter::from_env(const char* variable, Level fallback) {
    const char* value = std::getenv(variable);
    std::vector<DirectiveError> errors;
    auto filter = parse(value == nullptr ? std::string_view{} : std::string_view{value}, fallback, &errors);
    for (const auto& e : errors) {
        std::fprintf(stderr, "ignoring `%s`: %s\n", e.directive.c_str(), e.reason.c_str());
    }
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto& d : directives_) {
        if (covers(d.target, target)) {
            return d.level;
        }
    }
    return default_;
}

}  // namespace common::log
