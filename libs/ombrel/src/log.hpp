// The module's logging, kept behind these few functions so the program's logger can be swapped in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Installs the process logger: events on standard output, filtered by the directives in TESSARY_LOG
// (errors only when it holds none). Safe to call more than once.
void install();

void event(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
    event(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
    event(Level::Warn, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
    event(Level::Debug, target, message);
}

struct Record {
    Level level;
    std::string target;
    std::string message;
};

// Records every event, whatever the filter, while alive; for tests.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    std::size_t count(Level level) const;
};

}  // namespace ombrel::log
