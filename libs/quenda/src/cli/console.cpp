/*
 * Builds each console line as one string and hands it to a single write and flush, so that lines
 * from concurrent tasks are not interleaved piece by piece. One process-wide switch moves progress
 * lines to standard error; result text and error lines keep their fixed streams.
 */
#include "console.hpp"

#include <time.h>

#include <atomic>
#include <cstdio>

#include "common/log.hpp"
#include "quenda/cli.hpp"

namespace quenda {
namespace {

// Atomic because tasks may read it while printing; nothing here sets it back to false.
std::atomic<bool> g_lines_to_stderr{false};

void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

std::string local_time_text() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // The format needs 19 characters and a terminator for a four-digit year, which fits.
    char buf[32];
    const std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

void write_stderr_line(std::string_view message) {
    write_all(stderr, "[" + local_time_text() + "] " + common::log::escaped(message) + "\n");
}

void write_stdout_text(std::string_view text) {
    write_all(stdout, std::string(text) + "\n");
}

void program_lines_to_stderr() {
    g_lines_to_stderr.store(true);
}

void write_program_text(std::string_view text) {
    write_all(g_lines_to_stderr.load() ? stderr : stdout, common::log::escaped(text) + "\n");
}

void timestamped_line(std::string_view message) {
    write_all(g_lines_to_stderr.load() ? stderr : stdout,
              "[" + local_time_text() + "] " + common::log::escaped(message) + "\n");
}

}  // namespace quenda
