// The `quenda` program: command line, environment defaults, the batch of documents and the per-file task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/async.hpp"
#include "common/cli.hpp"
#include "common/json.hpp"

namespace quenda {

struct Args {
    std::string input;
    std::optional<std::string> output;
    bool markdown = false;
    std::uint64_t min_chars = 500;
    std::uint64_t min_pages = 1;
    std::uint64_t max_concurrent = 10;
    std::uint64_t timeout_seconds = 600;
};

// The command definition: the seven options, help and version.
const common::cli::Command& quenda_args_command();

// Args, or the help, version or usage screen with its exit status.
[[nodiscard]] std::variant<Args, common::cli::ParseExit> quenda_args_from_command_line(
    const std::vector<std::string>& argv);

// ".env.local" (the working directory, then its parents) without overriding, then the seven defaults for
// variables still unset. QUENDA_URL's default is the build's QUENDA_DEFAULT_URL.
void set_default_env_vars();

// How one document's parse ended when it gave no tree.
struct ParseFailure {
    bool timed_out = false;  // the deadline passed while the parse waited on the service or the pipeline
    std::string text;        // the display text of the failure
};

// Parses one document by its path text under the deadline.
using ParseFn = std::function<boost::asio::awaitable<tl::expected<common::json::Json, ParseFailure>>(
    std::string path, std::chrono::steady_clock::time_point deadline)>;

// The state of one run, shared by every per-file task.
struct BatchState {
    Args args;
    std::size_t total_files = 0;
    std::shared_ptr<std::atomic<std::size_t>> success_count = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> failure_count = std::make_shared<std::atomic<std::size_t>>(0);
    struct Failed {
        std::mutex mutex;
        std::vector<std::string> paths;
    };
    std::shared_ptr<Failed> failed_files = std::make_shared<Failed>();
    std::shared_ptr<common::Semaphore> semaphore;
    // Output files written in this run, so that two documents never deliver into one file.
    struct Written {
        std::mutex mutex;
        std::set<std::filesystem::path> paths;
    };
    std::shared_ptr<Written> written = std::make_shared<Written>();
    ParseFn parse;

    void record_failed_file(std::string path_text) const;
};

[[nodiscard]] BatchState new_batch_state(Args args, ParseFn parse);

// The documents below PATH (or PATH itself when it is a file), in the walk's order.
[[nodiscard]] tl::expected<std::vector<std::filesystem::path>, std::string> collect_input_files(
    const std::filesystem::path& path);

// "[<local time>] MESSAGE" in one write: on standard output, or on standard error once the run prints
// its trees on standard output (`program_lines_to_stderr`), which then holds only the document texts.
void timestamped_line(std::string_view message);
void program_lines_to_stderr();

// Appends one row to error_list.csv in the working directory (the header first when the file is empty).
[[nodiscard]] tl::expected<void, std::string> append_error_list(std::string_view path_text,
                                                                std::string_view message);

// One document: permit, parse under the deadline, output or failure record.
[[nodiscard]] boost::asio::awaitable<tl::expected<void, std::string>> process_file_task(
    BatchState state, std::filesystem::path path);

// Whether the results of a run over TOTAL_FILES documents are printed rather than written to files.
bool trees_on_stdout(const Args& args, std::size_t total_files);

// The main operation after start-up: collect, run every task, summary. Returns the exit status. When the
// trees go to standard output, the program's own lines move to standard error and `on_trees_on_stdout`
// runs first (the program moves its logger there too).
[[nodiscard]] boost::asio::awaitable<int> quenda_run(Args args, ParseFn parse,
                                                     std::function<void()> on_trees_on_stdout = {});

}  // namespace quenda
