// The two local model servers (llama-server children, one per mode): starting, stopping, liveness and
// the per-mode log files "llama-cpp-rename.log" / "llama-cpp-embedding.log" in the log directory.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// How long a started server may take to load its model and answer its health check; requests for it wait
// that long while it starts.
inline constexpr std::chrono::seconds kServerReadyLimit{60};

// What is known of a mode's server beside its process.
struct ServerStatus {
    bool has_child = false;
    bool running = false;   // the recorded child's process still runs
    bool starting = false;  // the old server is being replaced or the new one is loading
    bool ready = false;     // this child answered its health check on its own port
    bool ever_started = false;
    bool damaged = false;  // the server could not load the file
    std::uint64_t generation = 0;
    std::optional<pid_t> pid;
    std::string model;                     // the file name it runs on
    std::optional<std::string> failure;    // why the last start did not come up, or why it stopped
    std::optional<std::size_t> dimension;  // the vector length of the embedding model
    std::uint64_t log_from = 0;            // where its output starts in the mode's log
};

// The running children, one slot per mode; registered by the first start.
class LlamaChild {
  public:
    // Marks the mode as starting on `model` and takes its old child out to be killed: the slot is never
    // seen empty while its replacement starts. Gives the new start's generation.
    [[nodiscard]] boost::asio::awaitable<std::pair<std::uint64_t, std::optional<host::shell::CommandChild>>>
    begin_start(LlamaMode mode, std::string model, std::uint64_t log_from);
    // The start of `generation` did not launch a server.
    boost::asio::awaitable<void> start_failed(LlamaMode mode, std::uint64_t generation, std::string reason);
    // The child of `generation` answered on its port (with the vector length of an embedding model).
    boost::asio::awaitable<void> mark_ready(LlamaMode mode, std::uint64_t generation,
                                            std::optional<std::size_t> dimension);
    // The child of `generation` did not come up; `damaged` when it could not load its file.
    boost::asio::awaitable<void> mark_failed(LlamaMode mode, std::uint64_t generation, std::string reason,
                                             bool damaged);
    [[nodiscard]] boost::asio::awaitable<ServerStatus> status(LlamaMode mode);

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
    struct Extra {
        bool starting = false;
        bool ready = false;
        bool ever_started = false;
        bool damaged = false;
        std::uint64_t generation = 0;
        std::string model;
        std::optional<std::string> failure;
        std::optional<std::size_t> dimension;
        std::uint64_t log_from = 0;
        // Forgets what was known of the last child; gives the new generation.
        std::uint64_t renew(bool start) {
            starting = start;
            ready = false;
            damaged = false;
            failure.reset();
            dimension.reset();
            return ++generation;
        }
    };
    common::AsyncMutex lock_;
    std::array<std::optional<host::shell::CommandChild>, 2> slots_;
    std::array<Extra, 2> extra_;
};

// "naming" or "sorting".
std::string_view role_name(LlamaMode mode);

// The last line holding "error" (in any letter case) that `path` got after byte `from`, else "".
std::string last_error_line(const std::filesystem::path& path, std::uint64_t from);
// The size of a log file, 0 when it is not there.
std::uint64_t log_size(const std::filesystem::path& path);

// Waits up to `limit` while the mode's server starts or loads; then nothing when it is ready, else why
// not, naming the role and its model file: not installed, never started, stopped (with the last error
// line of its log), damaged, not answering in time, or a port held by another program.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> server_not_ready(
    const host::AppHandle& app, LlamaMode mode, std::chrono::milliseconds limit);

// Installs the model hub's gate: a request to the port of one of our servers goes only while that server
// runs and has answered (it waits while the server starts); requests to other endpoints go as they are.
void install_local_gate(const host::AppHandle& app);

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
