// Start-up helpers of the desktop program: the environment file written from its template, the two
// model-server ports, the journal of moves, and file-name sanitising.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app.hpp"

namespace desktop {

// Ports of the local model servers, probed once per run on first read (from 20800, else 20805; from
// 20500, else 20505). The rename port is never the embedding port. A port is taken only when it is free
// and this process can hold its lock (`port_lock_dir`), which it keeps for the rest of the run: two
// instances that start at once, or one whose server is restarting, never share a port.
std::uint16_t llama_rename_port();
std::uint16_t llama_embedding_port();

// The first port from `first` on that is free and whose lock in `lock_dir` this process could take.
std::optional<std::uint16_t> reserve_port(std::uint16_t first, const std::filesystem::path& lock_dir);
// The user's folder of port locks: "tessary-ports-<uid>" in XDG_RUNTIME_DIR, else in the temporary folder.
std::filesystem::path port_lock_dir();

// A directory as an unquoted value of the environment file: backslashes, spaces, quotes, "$" and line
// feeds escaped, and a trailing "/" added, so that the loaded variable is the directory followed by one
// separator and names below it can be appended directly.
std::string escape_env_dir(const std::filesystem::path& dir);

struct EnvValues {
    std::filesystem::path app_data;
    std::uint16_t embedding_port = 0;
    std::uint16_t rename_port = 0;
    std::filesystem::path log_dir;
};

// Replaces every "{{APP_DATA}}", "{{LLAMA_EMBEDDING_PORT}}", "{{LLAMA_RENAME_PORT}}" and
// "{{APP_LOG_DIR}}", in this order.
std::string fill_env_template(std::string_view text, const EnvValues& values);

// What writing and loading "env" did, to be logged and printed once the logger runs: the variables are
// set before the window's threads start, since setting one while another thread reads the environment
// can crash that thread.
struct PreparedEnv {
    std::vector<std::pair<bool, std::string>> notes;  // (an error, the text), in order
    std::optional<std::string> printed;  // "Ok(\"PATH\")" or "Err(REASON)" when a file was loaded
};
// The work of prepare_env_file below, without a log line or a read configuration.
PreparedEnv write_and_load_env(const host::AppHandle& app);
// Logs and prints what `prepared` tells, then calls `read_config`.
void report_env_file(const PreparedEnv& prepared, const std::function<void()>& read_config);
// The same, then builds the backend configuration from the environment.
void report_env_file(const PreparedEnv& prepared);

// Writes "env" in the application base directory from the template "resources/env" of the resource
// directory and loads it without overriding set variables (without a template: the nearest ".env"), then
// builds the backend configuration from the environment.
void prepare_env_file(const host::AppHandle& app);
// The same with `read_config` in place of building the backend configuration.
void prepare_env_file(const host::AppHandle& app, const std::function<void()>& read_config);

// Where the page's moves record their partial copies while they run: "moves" in the application base
// directory.
std::filesystem::path moves_journal_dir(const host::AppHandle& app);

// Removes the partial copies that moves of an earlier run left behind when the program was killed.
void remove_abandoned_moves(const host::AppHandle& app);

// Replaces "/", "\", ":", "*", "?", the double quote, line feed, NUL and the other control characters
// below U+0020 (and DEL) by a space each; the length stays.
std::string sanitize_filename(std::string_view name);

}  // namespace desktop
