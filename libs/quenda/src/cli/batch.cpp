/*
 * Runs a whole batch: finds the documents, decides whether results go to files or standard output,
 * starts one task per document and sums up the outcome. Each task gets its own copy of BatchState,
 * but the counters, the failed list and the semaphore sit behind pointers, so all copies update
 * the same ones. The output choice has to come before the first progress line, and the output
 * directory has to exist before the tasks start. The summary is read after every task has been
 * joined, when the counts are final.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "console.hpp"
#include "quenda/cli.hpp"

namespace quenda {
namespace {

namespace fs = std::filesystem;

// The extension is compared without regard to case: "Report.PDF" passes, while "notes.pdf.txt" and
// the dot file ".pdf" do not.
bool is_document_name(const fs::path& name) {
    const std::string text = name.filename().string();
    const std::size_t dot = text.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    std::string ext = text.substr(dot + 1);
    // Taking the character as unsigned char matters because tolower has undefined behaviour for
    // negative values, which bytes of non-ASCII names can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "pdf" || ext == "doc" || ext == "docx";
}

// The directory's identity, to notice a directory reached again through a link.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return std::make_pair(st.st_dev, st.st_ino);
}

// Adds documents depth first, with a subdirectory's files at the place of its name: a.pdf,
// b/x.pdf, c.pdf. An error in a nested directory stops the whole walk, and collect_input_files
// then drops what was gathered so far.
tl::expected<void, std::string> walk(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen,
                                     std::vector<fs::path>& out) {
    // A directory already seen adds nothing, which also ends cycles made by links. If the identity
    // cannot be read, the walk goes on and leaves any error to the listing.
    if (auto id = identity(dir)) {
        if (!seen.insert(*id).second) {
            return {};
        }
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return tl::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    // The listing comes in the file system's own order; sorted by name, a run is the same on every machine.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return tl::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
        }
        entries.push_back(dir / it->path().filename());
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked for here; otherwise a partial listing would pass as complete.
    if (ec) {
        return tl::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    for (const auto& child : entries) {
        std::error_code type_error;
        // status follows links, so linked files and directories are included. A dangling link is
        // neither kind and is skipped, which is why type_error is not examined.
        const auto status = fs::status(child, type_error);
        if (fs::is_regular_file(status)) {
            if (is_document_name(child)) {
                out.push_back(child);
            }
        } else if (fs::is_directory(status)) {
            if (auto nested = walk(child, seen, out); !nested) {
                return nested;
            }
        }
    }
    return {};
}

void print_summary(const BatchState& state) {
    timestamped_line("✓ Processing completed!");
    timestamped_line("  Total files: " + std::to_string(state.total_files));
    timestamped_line("  Successful: " + std::to_string(state.success_count->load()));
    timestamped_line("  Failed: " + std::to_string(state.failure_count->load()));
    std::vector<std::string> failed;
    {
        // The list is copied under the lock so that the mutex is not held during console output.
        std::lock_guard lock(state.failed_files->mutex);
        failed = state.failed_files->paths;
    }
    if (!failed.empty()) {
        timestamped_line("Failed files:");
        for (const auto& path : failed) {
            write_program_text("  - " + path);
        }
    }
}

}  // namespace

// Can be const because it changes the list behind the pointer, not the state itself; the lock is
// needed as several tasks may fail at once.
void BatchState::record_failed_file(std::string path_text) const {
    std::lock_guard lock(failed_files->mutex);
    failed_files->paths.push_back(std::move(path_text));
}

// Leaves total_files to the caller, which has to set it before tasks copy the state: the choice of
// destination depends on it.
BatchState new_batch_state(Args args, ParseFn parse) {
    BatchState state;
    state.semaphore = std::make_shared<common::Semaphore>(static_cast<std::size_t>(args.max_concurrent));
    state.args = std::move(args);
    state.parse = std::move(parse);
    return state;
}

tl::expected<std::vector<fs::path>, std::string> collect_input_files(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (fs::is_regular_file(status)) {
        // A file named directly is taken whatever its extension; the extension filter applies to
        // directory walks.
        return std::vector<fs::path>{path};
    }
    if (!fs::is_directory(status)) {
        return tl::unexpected("Path is neither a file nor a directory: " + path.string());
    }
    std::vector<fs::path> files;
    std::set<std::pair<dev_t, ino_t>> seen;
    if (auto walked = walk(path, seen, files); !walked) {
        return tl::unexpected(walked.error());
    }
    return files;
}

// Has to agree with destination() in the file task. A single document with an OUTPUT gives false,
// since OUTPUT is then its file or its directory; three documents with an existing plain file as
// OUTPUT give true.
bool trees_on_stdout(const Args& args, std::size_t total_files) {
    if (!args.output) {
        return true;
    }
    // Two or more documents go into the OUTPUT directory, made when missing; anything else there means
    // they are printed.
    std::error_code ec;
    const auto status = fs::status(*args.output, ec);
    return total_files >= 2 && fs::exists(status) && !fs::is_directory(status);
}

boost::asio::awaitable<int> quenda_run(Args args, ParseFn parse, std::function<void()> on_trees_on_stdout) {
    const auto start = std::chrono::steady_clock::now();
    const auto report = [](const std::string& message) {
        std::fputs(("Error: " + message + "\n").c_str(), stderr);
        std::fflush(stderr);
        return 1;
    };
    // With zero permits every task would wait forever at the semaphore.
    if (args.max_concurrent == 0) {
        co_return report("--max-concurrent must be at least 1");
    }
    auto files = collect_input_files(args.input);
    if (!files) {
        co_return report(files.error());
    }
    if (files->empty()) {
        timestamped_line("No files found to process in: " + args.input);
        co_return 0;
    }
    // Switching before the next line keeps progress messages out of standard output, where a
    // reader expects just the trees.
    if (trees_on_stdout(args, files->size())) {
        if (on_trees_on_stdout) {
            on_trees_on_stdout();
        }
        program_lines_to_stderr();
    }
    timestamped_line("Found " + std::to_string(files->size()) + " files to process");
    // destination() puts several results in OUTPUT only if it is already a directory, so it is
    // made before any task runs.
    if (args.output && files->size() >= 2) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(*args.output, ec))) {
            fs::create_directories(*args.output, ec);
            if (ec) {
                co_return report(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
            }
            timestamped_line("Created output directory: " + *args.output);
        }
    }
    BatchState state = new_batch_state(std::move(args), std::move(parse));
    state.total_files = files->size();

    timestamped_line("Starting processing with " + std::to_string(state.args.max_concurrent) +
                     " concurrent tasks...");
    std::vector<common::JoinHandle<tl::expected<void, std::string>>> handles;
    handles.reserve(files->size());
    // All tasks are spawned at once and the semaphore holds them back: 50 files with a limit of 10
    // give 50 tasks, 10 of them past the acquire. The paths are moved out, so files keeps its size
    // but no usable names.
    for (auto& file : *files) {
        handles.push_back(common::spawn([state, path = std::move(file)]() mutable {
            return process_file_task(std::move(state), std::move(path));
        }));
    }
    for (std::size_t k = 0; k < handles.size(); ++k) {
        // Joining follows list order, whatever order tasks finish in. A returned error is printed
        // and the loop goes on, whereas an exception ends the run with exit code 1.
        try {
            auto outcome = co_await handles[k].join();
            if (!outcome) {
                write_stderr_line("Error processing file: " + outcome.error());
            }
        } catch (const std::exception& e) {
            co_return report("task " + std::to_string(k + 1) + " failed: " + e.what());
        }
    }
    print_summary(state);
    common::log::info("quenda", "Total processing time: {}",
                      common::http::format_duration(std::chrono::steady_clock::now() - start));
    // Failed documents do not change the exit code; they show in the summary.
    co_return 0;
}

}  // namespace quenda
