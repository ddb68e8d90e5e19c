// The two local model servers (llama-server children, one per mode): starting, stopping, liveness and
// the per-mode log files "llama-cpp-rename.log" / "llama-cpp-embedding.log" in the log directory.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/async/sync.hpp"
#include "desktop/selected_model.hpp"
#include "host/app.hpp"
#include "host/shell.hpp"

namespace desktop {

enum class LlamaMode { Rename = 0, Embedding = 1 };

// "Rename" or "Embedding".
std::string_view to_string(LlamaMode mode);

// The running children, one slot per mode; registered by the first start.
class LlamaChild {
  public:
    [[nodiscard]] boost::asio::awaitable<std::optional<host::shell::CommandChild>> take_child(LlamaMode mode);
    // Takes the mode's child out of its slot and kills it after the slot's lock is released.
    boost::asio::awaitable<void> kill_old_llama(LlamaMode mode);
    // Rename, then Embedding.
    boost::asio::awaitable<void> kill_all_llama();
    // Puts the child in the mode's slot, killing the one it replaces.
    boost::asio::awaitable<void> set_child(LlamaMode mode, host::shell::CommandChild child);
    [[nodiscard]] boost::asio::awaitable<std::optional<pid_t>> child_pid(LlamaMode mode);
    // Whether the mode's recorded child still runs; false with no child.
    [[nodiscard]] boost::asio::awaitable<bool> is_llama_alive(LlamaMode mode);

  private:
    common::AsyncMutex lock_;
    std::array<std::optional<host::shell::CommandChild>, 2> slots_;
};

// The words after the program: "-m <model> --host 127.0.0.1 --port <port> --parallel 4 --no-webui",
// for Embedding "--embeddings -c 0 -ub 4096", then "--device none".
std::vector<std::string> llama_args(const std::filesystem::path& model, std::uint16_t port, LlamaMode mode);

// "<role dir>/<file name>" of a local model file.
std::filesystem::path model_relative_path(const svc::ModelFile& file);

// "<name> is not installed: download it or choose another model".
std::string not_installed_text(const svc::ModelFile& file);
// Whether the model file lies in the models directory of the service home; true while the application
// state does not exist yet, when that cannot be told.
[[nodiscard]] boost::asio::awaitable<bool> model_file_installed(const host::AppHandle& app,
                                                                const svc::ModelFile& file);

// Stops the mode's server, then starts "llama-server" from the resource directory on `model` (relative to
// the models directory of the service home) and `port`, in "<resource dir>/libs/x86_64-linux", its output
// appended to the mode's log file. Errors: "model path {} is outside the models directory",
// "app state is not init yet", "failed to start llamacpp. {}".
[[nodiscard]] boost::asio::awaitable<tl::expected<void, std::string>> start_llama_server(
    const host::AppHandle& app, std::filesystem::path model, std::uint16_t port, LlamaMode mode);
boost::asio::awaitable<void> kill_llama(const host::AppHandle& app, LlamaMode mode);

// The file the mode's server output goes to: "llama-cpp-rename.log" or "llama-cpp-embedding.log" in the
// application's log directory.
std::filesystem::path llama_log_path(const host::AppHandle& app, LlamaMode mode);

// Appends every output chunk and error text to `path` as delivered, and the termination text; drains the
// stream to its end even when the file cannot be opened.
boost::asio::awaitable<void> record_llama_log(std::filesystem::path path, host::shell::EventStream events);

// Embedding first, then rename, from the selection; the first failed start ends it. A chosen file that
// is not installed is not started (its server is stopped) and the other role goes on.
[[nodiscard]] boost::asio::awaitable<tl::expected<void, std::string>> start_llama_at_start(
    const host::AppHandle& app, SelectedModel selection);

}  // namespace desktop
