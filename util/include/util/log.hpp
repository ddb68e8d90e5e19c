// Retention and export of the desktop program's log directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "util/path.hpp"

namespace util {

// Removes from the top level of the log directory the dated files ("<name>log.YYYY-MM-DD") more than
// `retention_days` days before today's local date and every file that is not a log file; files with the
// extension "log" and everything in subdirectories stay. Problems are logged, never reported.
void clean_old_logs(const AppHandle& app, std::int64_t retention_days);
// The same on `dir` with the given date as today.
void clean_old_logs_in(const std::filesystem::path& dir, std::int64_t retention_days,
                       std::chrono::year_month_day today);

// Writes every regular file below the log directory, under its bare name, into "<identifier>.zip" in the
// export directory and returns the archive's path; the error is the underlying error's text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> export_log_archive(const AppHandle& app);
// The same from `log_dir` into `archive`.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> export_log_archive_to(
    const std::filesystem::path& log_dir, const std::filesystem::path& archive);

}  // namespace util
