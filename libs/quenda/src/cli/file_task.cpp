/*
 * Takes one document from parsing to a delivered result, and keeps the list of failures. A task
 * waits for a permit, parses under a deadline, picks and claims a destination, renders JSON or
 * Markdown, writes it and then counts a success. Tasks share the counters, the failed paths and
 * the set of claimed outputs through BatchState, the last guarded by a mutex. Failures recorded
 * along the way return a normal result, so the batch goes on and does not report them twice.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "console.hpp"
#include "quenda/cli.hpp"
#include "quenda/doc_tree.hpp"

namespace quenda {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLongestDeadlineSeconds = 946'080'000;  // 30 years

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Adding a huge number of seconds to now would overflow the clock. A timeout of
// 18446744073709551615 exceeds the remaining room and becomes 946,080,000; a value of 600 is used
// as given. Whatever passes the comparison also fits the signed cast.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
    const auto now = std::chrono::steady_clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
    const std::uint64_t wait =
        seconds > static_cast<std::uint64_t>(room.count()) ? kLongestDeadlineSeconds : seconds;
    return now + std::chrono::seconds(static_cast<std::int64_t>(wait));
}

// The file name with its last extension replaced by EXT; a name without one (or a dot file) gets EXT added.
fs::path output_name(const fs::path& document, std::string_view ext) {
    const std::string name = document.filename().native();
    const std::size_t dot = name.find_last_of('.');
    // "report.v2.pdf" gives the stem "report.v2", while ".pdf" is kept whole and becomes
    // ".pdf.json".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return stem + "." + std::string(ext);
}

// Where a result goes: a file, or standard output when nothing is returned.
std::optional<fs::path> destination(const BatchState& state, const fs::path& document, std::string_view ext) {
    if (!state.args.output) {
        return std::nullopt;
    }
    const fs::path output(*state.args.output);
    std::error_code ec;
    // The directory test comes first, so that even a single document goes inside an existing
    // directory rather than being written over its path.
    if (fs::is_directory(output, ec)) {
        return output / output_name(document, ext);
    }
    if (state.total_files == 1) {
        return output;
    }
    // Several documents cannot share one file, so without a directory they are printed.
    return std::nullopt;
}

// Claims TARGET for this document; false when another document of the run has written it.
bool claim_output(const BatchState& state, const fs::path& target) {
    std::error_code ec;
    // Normalising makes "out/./a.json" and "out/a.json" the same key. It works on the text alone
    // and does not resolve links.
    fs::path key = fs::absolute(target, ec).lexically_normal();
    if (ec) {
        key = target.lexically_normal();
    }
    std::lock_guard lock(state.written->mutex);
    // Inputs a/report.pdf and b/report.docx both lead to report.json in one directory; the first
    // insert succeeds and the second returns false. Test and insert share the lock so that two
    // tasks cannot both win. A claim stays even if the later write fails.
    return state.written->paths.insert(key).second;
}

// One CSV field: as it is, or in double quotes (inner ones doubled) when it holds a comma, a quote or a
// line break, so that a file name such as "a,b,c.pdf" stays one field and cannot start a row of its own.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// A failure to write the CSV row is only printed: the document still enters the summary's list and
// count.
void record_failure(const BatchState& state, const std::string& path_text, const std::string& message) {
    if (auto appended = append_error_list(path_text, message); !appended) {
        write_stderr_line("Failed to write to error_list.csv: " + appended.error());
    }
    state.record_failed_file(path_text);
    state.failure_count->fetch_add(1);
}

}  // namespace

tl::expected<void, std::string> append_error_list(std::string_view path_text, std::string_view message) {
    // One writer at a time in this process, so the header is written once.
    static std::mutex mutex;
    const std::string row = local_time_text() + "," + csv_field(path_text) + "," + csv_field(message) + "\n";
    std::lock_guard lock(mutex);
    // The relative name puts the list in the current working directory. O_APPEND keeps rows of
    // earlier runs and adds new ones at the end.
    const int fd = ::open("error_list.csv", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return tl::unexpected(os_error_text(errno));
    }
    const auto close_fd = [fd] { ::close(fd); };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int code = errno;
        close_fd();
        return tl::unexpected(os_error_text(code));
    }
    // An empty file gets the header in the same text as its first row; the lock keeps a second
    // task from seeing the file empty too.
    const std::string text = st.st_size == 0 ? "timestamp,file_path,error\n" + row : row;
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 60 of 100 are written, the next call starts at
    // offset 60 with 40 left. An interrupted call is repeated from the same offset.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            close_fd();
            return tl::unexpected(os_error_text(code));
        }
        done += static_cast<std::size_t>(n);
    }
    close_fd();
    return {};
}

boost::asio::awaitable<tl::expected<void, std::string>> process_file_task(BatchState state, fs::path path) {
    // The permit is never read again but has to stay a local: it is held until the coroutine ends,
    // so the limit covers rendering and writing as well as parsing.
    auto permit = co_await state.semaphore->acquire();
    // File names may hold bytes that are not valid text, so messages use a decoded copy while the
    // parser gets the native path.
    const std::string display = common::text::decode_lossy(path.filename().native());
    // Counts finished documents, not the place in the list: after 3 successes and 1 failure it
    // shows 5.
    const std::size_t position = state.success_count->load() + state.failure_count->load() + 1;
    timestamped_line("Processing: " + display + " (" + std::to_string(position) + "/" +
                     std::to_string(state.total_files) + ")");
    const std::string path_text = common::text::decode_lossy(path.native());

    // The deadline is computed after the permit is obtained, so time spent waiting for a turn does
    // not use up the timeout.
    auto parsed = co_await state.parse(path.native(), deadline_after(state.args.timeout_seconds));
    if (!parsed) {
        std::string message = parsed.error().text;
        if (parsed.error().timed_out) {
            message = "Task timeout after " + std::to_string(state.args.timeout_seconds) + " seconds";
            write_stderr_line("✗ Timeout processing " + display + ": " + message);
        } else {
            write_stderr_line("✗ Error processing " + display + ": " + message);
        }
        record_failure(state, path_text, message);
        co_return tl::expected<void, std::string>{};
    }

    const std::string_view ext = state.args.markdown ? "md" : "json";
    const auto target = destination(state, path, ext);
    // Claiming after a successful parse means a document that failed to parse does not block the
    // name for another one.
    if (target && !claim_output(state, *target)) {
        const std::string message =
            "Output file already written in this run: " + common::fs::path_text(*target);
        write_stderr_line("✗ Error processing " + display + ": " + message);
        record_failure(state, path_text, message);
        co_return tl::expected<void, std::string>{};
    }

    std::string text;
    std::string_view kind = "JSON";
    if (state.args.markdown) {
        kind = "Markdown";
        // This moves the parsed value away, so the JSON rendering below has to stay limited to
        // runs without Markdown.
        auto tree = DocTree_from_value(std::move(*parsed));
        if (!tree) {
            co_return tl::unexpected(tree.error().to_string());
        }
        text = DocTree_to_markdown(*tree, state.args.min_chars, state.args.min_pages);
    }
    if (!target) {
        // Once quenda_run has switched the progress lines, this heading goes to standard error and
        // just the tree reaches standard output.
        timestamped_line("=== " + std::string(kind) + " for " + display + " ===");
        if (!state.args.markdown) {
            text = common::json::to_string_pretty(*parsed);
        }
        write_stdout_text(text);
    } else {
        if (!state.args.markdown) {
            text = common::json::to_string_pretty(*parsed);
        }
        // A result that cannot be delivered is this document's failure, not a silent loss.
        if (auto written = common::fs::atomic_write(*target, text); !written) {
            const std::string message = common::fs::to_string(written.error());
            write_stderr_line("✗ Error processing " + display + ": " + message);
            record_failure(state, path_text, message);
            co_return tl::expected<void, std::string>{};
        }
        timestamped_line("✓ " + std::string(kind) + " saved: " + common::fs::path_text(*target));
    }
    // Counted after delivery, so a document whose write failed is not a success as well.
    state.success_count->fetch_add(1);
    co_return tl::expected<void, std::string>{};
}

}  // namespace quenda
