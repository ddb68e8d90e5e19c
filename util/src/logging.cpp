/*
 * Hands a log record first to the live captures and then to spdlog's default logger. Captures add
 * themselves to a process-wide list when built and leave it when destroyed, so records made on
 * other threads reach them too.
 */
#include "logging.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace util::detail {

namespace {

std::mutex captures_mutex;
std::vector<LogCapture*> captures;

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
    }
    return spdlog::level::info;
}

}  // namespace

void log_write(Level level, std::string_view target, std::string_view message) {
    {
        std::lock_guard lock(captures_mutex);
        for (auto* capture : captures) {
            // Locks are taken list first, then capture. records() and contains() take just the
            // capture's own lock, so the two paths cannot deadlock.
            std::lock_guard record_lock(capture->mutex_);
            capture->records_.push_back({level, std::string(target), std::string(message)});
        }
    }
    // The list lock is released by now, so a slow sink does not hold up captures. The message goes
    // in as an argument, so braces in it stay plain text.
    spdlog::default_logger_raw()->log(to_spdlog(level), "{}: {}", target, message);
}

LogCapture::LogCapture() {
    std::lock_guard lock(captures_mutex);
    captures.push_back(this);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(captures_mutex);
    captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool LogCapture::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
        return r.level == level && r.target == target && r.message == message;
    });
}

}  // namespace util::detail
