/*
 * Tidies the log directory and packs it into one zip archive. Cleaning makes two passes over the
 * top level: model server logs last written on an earlier day get a dated name, then files are
 * kept or removed by name alone, so the second pass depends on the names the first one leaves.
 * Exporting walks the whole tree, copies the files through one ZipWriter as flat entries and then
 * finishes it. Cleaning logs a failed rename or removal and goes on, while an export stops at the
 * first failed copy and returns its text.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "util/zip.hpp"

namespace util {

namespace {

constexpr std::string_view kTarget = "util::log";

// The C calendar counts years from 1900 and months from 0, hence the two offsets.
std::chrono::year_month_day local_today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

// "YYYY-MM-DD" exactly, and a real calendar date.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    // Digits are checked one by one, so signs and spaces are refused as well as letters.
    auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto year = number(0, 4);
    auto month = number(5, 2);
    auto day = number(8, 2);
    if (!year || !month || !day) {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year{*year},
                                     std::chrono::month{static_cast<unsigned>(*month)},
                                     std::chrono::day{static_cast<unsigned>(*day)}};
    // Digits alone are not enough: 2025-02-30 gets this far and is refused here.
    if (!date.ok()) {
        return std::nullopt;
    }
    return date;
}

// The text after the last dot of the name; none without a dot or when the only dot leads the name.
std::optional<std::string> extension_of(const std::string& name, std::string& stem) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        return std::nullopt;
    }
    stem = name.substr(0, dot);
    return name.substr(dot + 1);
}

// Decides by the name only. A ".log" file stays whatever its age; otherwise the name must be a
// stem ending in "log" followed by a date within the retention. Everything else is reported as
// removable, including files without an extension, so foreign files in the log directory do not
// survive cleaning.
bool keep_log_file(const std::filesystem::path& path, std::int64_t retention_days,
                   std::chrono::year_month_day today) {
    std::string stem;
    auto extension = extension_of(path.filename().string(), stem);
    if (!extension) {
        return false;
    }
    if (*extension == "log") {
        return true;
    }
    // Only the end of the stem counts, so "tessary.log" and "catalog" both pass.
    if (!common::text::decode_lossy(stem).ends_with("log")) {
        return false;
    }
    auto date = parse_date(common::text::decode_lossy(*extension));
    if (!date) {
        return false;
    }
    // Counted in whole days with the limit included: with 3 days and today 2025-01-10, a file of
    // 2025-01-07 has age 3 and stays, one of 2025-01-06 has age 4 and goes. A future date gives a
    // negative age and stays.
    auto age = std::chrono::sys_days{today} - std::chrono::sys_days{*date};
    return age.count() <= retention_days;
}

void remove_log_file(const std::filesystem::path& path) {
    common::log::info(kTarget, "Removing old log file: {}", common::fs::path_text(path));
    std::error_code error;
    // remove() returns false without an error when the file is already gone; that case gets an
    // error code below so that the log line has a text.
    if (!std::filesystem::remove(path, error) || error) {
        if (!error) {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        common::log::error(kTarget, "Failed to remove file {}: {}", common::fs::path_text(path),
                           error.message());
    }
}

// Regular files below `dir`, depth first in listing order, links not followed while walking; unreadable
// entries are skipped.
template <typename Visit>
[[nodiscard]] tl::expected<void, std::string> walk_files(const std::filesystem::path& dir, Visit& visit) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    // A directory that cannot be opened counts as empty, which is why exporting a missing log
    // directory still succeeds.
    if (error) {
        return {};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        const auto& entry = *it;
        std::error_code status_error;
        // A link to a directory is not descended into, which also rules out endless loops through
        // links. A link to a regular file still passes the next test, because is_regular_file
        // resolves it.
        if (entry.is_symlink(status_error) || !entry.is_directory(status_error)) {
            if (entry.is_regular_file(status_error)) {
                if (auto visited = visit(entry.path()); !visited) {
                    return visited;
                }
            }
            continue;
        }
        if (auto walked = walk_files(entry.path(), visit); !walked) {
            return walked;
        }
    }
    return {};
}

// Adds one file under its bare name, without its directory. Two files of the same name in
// different subdirectories therefore collide, and start_entry refuses the second. The error is
// logged here with the step that failed, so the callers only pass it on.
[[nodiscard]] tl::expected<void, std::string> copy_into(ZipWriter& zip, const std::filesystem::path& path) {
    auto name = common::text::decode_lossy(path.filename().string());
    if (name.empty()) {
        name = "default.log";
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::string error = std::strerror(errno);
        common::log::error(kTarget, "open {} error. {}", common::fs::path_text(path), error);
        return tl::unexpected(error);
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Only the bytes present now: the logger keeps appending while the export runs.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        std::string error = std::strerror(errno);
        common::log::error(kTarget, "open {} error. {}", common::fs::path_text(path), error);
        return tl::unexpected(error);
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    if (auto started = zip.start_entry(name, size); !started) {
        common::log::error(kTarget, "compose {} error. {}", common::fs::path_text(path), started.error());
        return tl::unexpected(started.error());
    }
    char buffer[64 * 1024];
    std::uint64_t remaining = size;
    // Reads at most what is left of the measured size: 200000 bytes take three full buffers of
    // 65536 and a last read of 3392, provided the reads are not cut short.
    while (remaining > 0) {
        ssize_t got =
            ::read(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof buffer)));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::string error = std::strerror(errno);
            common::log::error(kTarget, "copy {} error. {}", common::fs::path_text(path), error);
            return tl::unexpected(error);
        }
        // The file became shorter after it was measured; without this stop the loop would never
        // end, as remaining could not reach zero.
        if (got == 0) {
            break;
        }
        if (auto written = zip.write(std::string_view(buffer, static_cast<std::size_t>(got))); !written) {
            common::log::error(kTarget, "copy {} error. {}", common::fs::path_text(path), written.error());
            return tl::unexpected(written.error());
        }
        remaining -= static_cast<std::uint64_t>(got);
    }
    return {};
}

// The model servers append to one file each across runs ("llama-cpp-rename.log"). One last written
// before today is set aside under that day's name, so that the dated rule keeps it as long as the program's
// own daily logs and then removes it.
void set_aside_server_log(const std::filesystem::path& path, std::chrono::year_month_day today) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    std::tm written{};
    gmtime_r(&info.st_mtime, &written);
    const std::chrono::year_month_day day{std::chrono::year{written.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(written.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(written.tm_mday)}};
    // A file written today may still be in use and keeps its name; a later cleaning looks at it
    // again.
    if (std::chrono::sys_days{day} >= std::chrono::sys_days{today}) {
        return;
    }
    // The date goes after the old name, in the form keep_log_file reads: "llama-cpp-rename.log"
    // last written on 2025-01-09 becomes "llama-cpp-rename.log.2025-01-09".
    const auto dated =
        path.parent_path() / fmt::format("{}.{:04}-{:02}-{:02}", path.filename().string(),
                                         static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                                         static_cast<unsigned>(day.day()));
    // Never over a file of that name: it is left for the next start.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dated.c_str(), RENAME_NOREPLACE) != 0) {
        common::log::error(kTarget, "Failed to set aside log file {}: {}", common::fs::path_text(path),
                           std::strerror(errno));
        return;
    }
    common::log::info(kTarget, "Set aside log file {} as {}", common::fs::path_text(path),
                      common::fs::path_text(dated));
}

}  // namespace

// Looks only at the top level of the directory; subdirectories and their files are left alone. The
// day is a parameter, so the outcome does not depend on the clock read here.
void clean_old_logs_in(const std::filesystem::path& dir, std::int64_t retention_days,
                       std::chrono::year_month_day today) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) {
        common::log::info(kTarget, "log path is not exits yet, will not clean");
        return;
    }
    // The paths are collected first and renamed afterwards, because a directory listing need not
    // show entries consistently while they are being renamed.
    std::vector<std::filesystem::path> server_logs;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = it->path().filename().string();
        if (name.starts_with("llama-cpp-") && name.ends_with(".log")) {
            server_logs.push_back(it->path());
        }
    }
    for (const auto& path : server_logs) {
        set_aside_server_log(path, today);
    }
    // A fresh listing is needed to see the dated names, so that a server log set aside just now
    // can be removed in the same run if it is too old.
    it = std::filesystem::directory_iterator(dir, error);
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code status_error;
        if (it->is_directory(status_error)) {
            continue;
        }
        if (!keep_log_file(it->path(), retention_days, today)) {
            remove_log_file(it->path());
        }
    }
}

void clean_old_logs(const AppHandle& app, std::int64_t retention_days) {
    clean_old_logs_in(app_log_dir(app), retention_days, local_today());
}

// Returns the archive's path on success. After a failed copy the archive file stays on disk,
// closed by the ZipWriter destructor with what was added until then.
tl::expected<std::filesystem::path, std::string> export_log_archive_to(const std::filesystem::path& log_dir,
                                                                       const std::filesystem::path& archive) {
    auto zip = ZipWriter::create(archive);
    if (!zip) {
        common::log::error(kTarget, "open file error {}. {}", common::fs::path_text(archive), zip.error());
        return tl::unexpected(zip.error());
    }
    // A named object, since walk_files takes the visitor by non-const reference and passes the
    // same one down its recursion.
    auto visit = [&](const std::filesystem::path& file) { return copy_into(*zip, file); };
    if (auto walked = walk_files(log_dir, visit); !walked) {
        return tl::unexpected(walked.error());
    }
    // Without its central directory the archive cannot be opened, so an unfinished one is a failure.
    if (auto finished = zip->finish(); !finished) {
        common::log::error(kTarget, "finish {} error. {}", common::fs::path_text(archive), finished.error());
        return tl::unexpected(finished.error());
    }
    return archive;
}

tl::expected<std::filesystem::path, std::string> export_log_archive(const AppHandle& app) {
    auto log_dir = app_log_dir(app);
    auto dir = export_dir(app);
    std::error_code error;
    // A failure is not reported at this point; it shows when the archive cannot be created in the
    // directory.
    std::filesystem::create_directories(dir, error);
    return export_log_archive_to(log_dir, dir / (app.identifier + ".zip"));
}

}  // namespace util
