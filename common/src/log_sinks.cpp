/*
 * Provides the destinations for log records: a coloured console stream, a file per UTC day, and an
 * in-memory list. The console and file sinks write lines rendered by the shared formatter, while
 * the capture sink keeps the fields of each record apart. The file sink leaves locking to its
 * spdlog base class; the capture sink takes its own mutex in each method.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "log_internal.hpp"

namespace common::log {
namespace {

// A variable that is set but empty counts as not set.
bool no_color_requested() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

// The file is opened by the first record, not by the constructor. The base class calls sink_it_
// and flush_ with its mutex held, so the fields need no lock of their own.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    DailyFileSink(std::filesystem::path dir, std::string prefix)
        : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
    ~DailyFileSink() override { close(); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto date = utc_date(msg.time);
        // The date comes from the record, not from the current time. It starts out empty, so the
        // first record opens a file.
        if (date != date_) {
            reopen(date);
        }
        // After a failed open, records of that date are dropped; the next attempt comes with a
        // record of another date.
        if (file_ == nullptr) {
            return;
        }
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), file_);
        // Flushing after each record hands it to the system at once, so a later crash of the
        // process does not lose it.
        std::fflush(file_);
    }

    void flush_() override {
        if (file_ != nullptr) {
            std::fflush(file_);
        }
    }

  private:
    static std::string utc_date(spdlog::log_clock::time_point time) {
        auto seconds = spdlog::log_clock::to_time_t(time);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 prints as "03".
        return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }

    void reopen(const std::string& date) {
        close();
        // The date is stored before the open is tried, so a failure is printed once per change of
        // date and not for each record.
        date_ = date;
        // Append mode keeps what an earlier run wrote on the same day. The directory must exist
        // already; fopen does not create it.
        auto path = dir_ / (prefix_ + "." + date);
        // "e": close-on-exec, so that child processes do not inherit the log file.
        file_ = std::fopen(path.c_str(), "abe");
        if (file_ == nullptr) {
            std::fprintf(stderr, "log file %s cannot be opened: %s\n", path.c_str(), std::strerror(errno));
        }
    }

    void close() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

    std::filesystem::path dir_;
    std::string prefix_;
    std::string date_;
    std::FILE* file_ = nullptr;
};

}  // namespace

Sink console_sink(Stream stream, Color color) {
    std::shared_ptr<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>> sink;
    if (stream == Stream::standard_output) {
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::never);
    } else {
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never);
    }
    bool colored = false;
    switch (color) {
        case Color::always:
            colored = true;
            break;
        case Color::never:
            break;
        case Color::unless_no_color:
            colored = !no_color_requested();
            break;
        case Color::automatic:
            // The terminal check is made on the chosen stream, so redirecting standard output does
            // not take the colour from standard error.
            colored = !no_color_requested() &&
                      ::isatty(stream == Stream::standard_output ? STDOUT_FILENO : STDERR_FILENO) == 1;
            break;
    }
    sink->set_color_mode(colored ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_color(spdlog::level::err, "\033[31m");
    sink->set_color(spdlog::level::warn, "\033[33m");
    sink->set_color(spdlog::level::info, "\033[32m");
    sink->set_color(spdlog::level::debug, "\033[34m");
    sink->set_color(spdlog::level::trace, "\033[35m");
    sink->set_formatter(detail::make_formatter({}));
    return sink;
}

Sink daily_file_sink(std::filesystem::path dir, std::string prefix) {
    auto sink = std::make_shared<DailyFileSink>(std::move(dir), std::move(prefix));
    sink->set_formatter(detail::make_formatter({}));
    return sink;
}

void CaptureSink::log(const spdlog::details::log_msg& msg) {
    // The name and payload are only views during this call and must be copied. The spans belong to
    // the calling thread, so they are read here and not when the records are fetched.
    Record record{detail::from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                  std::string(msg.payload.data(), msg.payload.size()), std::string(detail::current_spans())};
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace common::log
