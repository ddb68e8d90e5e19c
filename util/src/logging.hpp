// The module's log output, one call per record with the message already formatted.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace util::detail {

enum class Level { error, warn, info, debug, trace };

void log_write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

struct LogRecord {
    Level level;
    std::string target;
    std::string message;
};

// Collects the records made while it lives, for tests.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<LogRecord> records() const;
    bool contains(Level level, std::string_view target, std::string_view message) const;

  private:
    friend void log_write(Level, std::string_view, std::string_view);
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace util::detail
