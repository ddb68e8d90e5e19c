/*
 * Runs local llama-server processes, one per LlamaMode, and tells callers when they can be used. A
 * start marks the mode's slot as starting under a new generation number, ends the old child,
 * launches the new one and leaves two tasks behind: one copies its output to a log file, the other
 * polls its health check until it answers or ends. Their results go back under the same lock and
 * are dropped when the generation has moved on. The gate for model requests waits on that state,
 * and the log supplies the reason when a server ended.
 */
#include "desktop/llama.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/async/clock.hpp"
#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "conf/config.hpp"
#include "desktop/state.hpp"
#include "desktop/utils.hpp"
#include "model_hub/embedding.hpp"
#include "util/path.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "tessary_lib::llama";
// How far back from its end a server's log is searched for its last words.
constexpr std::size_t kErrorWindow = std::size_t{1} << 20;

// Index of the mode in slots_ and extra_, so the values of LlamaMode have to stay within the size
// of both.
std::size_t slot(LlamaMode mode) {
    return static_cast<std::size_t>(mode);
}

std::string_view log_file_name(LlamaMode mode) {
    return mode == LlamaMode::Rename ? "llama-cpp-rename.log" : "llama-cpp-embedding.log";
}

// A model argument stays below the models directory: relative, without "..".
bool inside_models_dir(const std::filesystem::path& model) {
    // A rooted path such as "/x" would replace the models directory when the two are joined with
    // operator/.
    if (model.empty() || model.has_root_path()) {
        return false;
    }
    for (const auto& part : model) {
        // Whole parts are compared, so "a/../b" is refused while a file named "a..b" passes.
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// One whole write of `bytes`; a failed write is dropped, the next event is tried.
void append(int fd, std::string_view bytes) {
    // write may take a part of the bytes, so the rest is offered again, and a call interrupted by
    // a signal is repeated. A result of zero ends the loop too, which keeps it from spinning.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string_view to_string(LlamaMode mode) {
    return mode == LlamaMode::Rename ? "Rename" : "Embedding";
}

boost::asio::awaitable<std::optional<host::shell::CommandChild>> LlamaChild::take_child(LlamaMode mode) {
    auto guard = co_await lock_.lock();
    std::optional<host::shell::CommandChild> taken = std::move(slots_[slot(mode)]);
    // Moving from an optional leaves it holding a value; without the reset, status would still
    // report a child.
    slots_[slot(mode)].reset();
    co_return taken;
}

// Stops a mode's server in two locked steps. The generation is renewed first, so the watcher of
// the old child cannot record its end as a failure; then the child is taken and killed. The guard
// ends with its block because take_child locks the same mutex.
boost::asio::awaitable<void> LlamaChild::kill_old_llama(LlamaMode mode) {
    common::log::info(kTarget, "will kill old llama {}", to_string(mode));
    {
        auto guard = co_await lock_.lock();
        // A stopped role is no longer starting, and what a watcher of its last child finds is stale.
        (void)extra_[slot(mode)].renew(false);
    }
    if (auto child = co_await take_child(mode)) {
        // A child that has ended already needs no kill; any failure is of no use to the caller.
        (void)child->kill();
    }
}

boost::asio::awaitable<void> LlamaChild::kill_all_llama() {
    common::log::info(kTarget, "will kill all llama");
    co_await kill_old_llama(LlamaMode::Rename);
    co_await kill_old_llama(LlamaMode::Embedding);
}

// Puts a launched child into its slot. begin_start emptied the slot before the launch, so a child
// found here was put in by another start in between; it is killed before it is replaced.
boost::asio::awaitable<void> LlamaChild::set_child(LlamaMode mode, host::shell::CommandChild child) {
    auto guard = co_await lock_.lock();
    auto& held = slots_[slot(mode)];
    if (held) {
        if (mode == LlamaMode::Rename) {
            common::log::info(kTarget, "kill old rename llamacpp");
        } else {
            common::log::info(kTarget, "kill old embedding llamacpp");
        }
        // As in kill_old_llama: an ended child needs no kill.
        (void)held->kill();
    }
    held.emplace(std::move(child));
    auto& extra = extra_[slot(mode)];
    extra.starting = true;  // until its watcher sees it answer or end
    extra.ready = false;
    extra.ever_started = true;
}

// First step of a start: under one lock it takes a new generation, notes the file and the log
// offset, and empties the slot. The caller gets the old child to kill and the number that its
// later reports must carry.
boost::asio::awaitable<std::pair<std::uint64_t, std::optional<host::shell::CommandChild>>>
LlamaChild::begin_start(LlamaMode mode, std::string model, std::uint64_t log_from) {
    auto guard = co_await lock_.lock();
    auto& extra = extra_[slot(mode)];
    const std::uint64_t generation = extra.renew(true);
    extra.model = std::move(model);
    extra.log_from = log_from;
    std::optional<host::shell::CommandChild> old = std::move(slots_[slot(mode)]);
    slots_[slot(mode)].reset();
    co_return std::pair{generation, std::move(old)};
}

// For a launch that returned an error. A report with an older number is ignored, since a later
// start or a stop owns the slot by then.
boost::asio::awaitable<void> LlamaChild::start_failed(LlamaMode mode, std::uint64_t generation,
                                                      std::string reason) {
    auto guard = co_await lock_.lock();
    auto& extra = extra_[slot(mode)];
    if (extra.generation == generation) {
        extra.starting = false;
        extra.failure = std::move(reason);
    }
}

// Called by the watcher once the server answers. `dimension` is empty for the Rename mode and when
// the probe got no vector.
boost::asio::awaitable<void> LlamaChild::mark_ready(LlamaMode mode, std::uint64_t generation,
                                                    std::optional<std::size_t> dimension) {
    auto guard = co_await lock_.lock();
    auto& extra = extra_[slot(mode)];
    if (extra.generation == generation) {
        extra.starting = false;
        extra.ready = true;
        extra.dimension = dimension;
    }
}

// Called by the watcher for a server that ended while loading, and by server_not_ready for one
// whose end has no reason yet. An empty reason still counts as a failure, because the optional is
// set.
boost::asio::awaitable<void> LlamaChild::mark_failed(LlamaMode mode, std::uint64_t generation,
                                                     std::string reason, bool damaged) {
    auto guard = co_await lock_.lock();
    auto& extra = extra_[slot(mode)];
    if (extra.generation == generation) {
        extra.starting = false;
        extra.ready = false;
        extra.damaged = damaged;
        extra.failure = std::move(reason);
    }
}

// Copies the state under one lock, so that pid, generation and flags belong together. A child that
// has ended stays in its slot until it is taken or replaced: has_child is then true and running
// false, which lets server_not_ready tell a server that ended from one that was never launched.
boost::asio::awaitable<ServerStatus> LlamaChild::status(LlamaMode mode) {
    auto guard = co_await lock_.lock();
    const auto& held = slots_[slot(mode)];
    const auto& extra = extra_[slot(mode)];
    ServerStatus out;
    out.has_child = held.has_value();
    out.running = held && held->running();
    out.pid = held ? std::optional<pid_t>(held->pid()) : std::nullopt;
    out.starting = extra.starting;
    out.ready = extra.ready;
    out.ever_started = extra.ever_started;
    out.damaged = extra.damaged;
    out.generation = extra.generation;
    out.model = extra.model;
    out.failure = extra.failure;
    out.dimension = extra.dimension;
    out.log_from = extra.log_from;
    co_return out;
}

boost::asio::awaitable<std::optional<pid_t>> LlamaChild::child_pid(LlamaMode mode) {
    auto guard = co_await lock_.lock();
    const auto& held = slots_[slot(mode)];
    co_return held ? std::optional<pid_t>(held->pid()) : std::nullopt;
}

boost::asio::awaitable<bool> LlamaChild::is_llama_alive(LlamaMode mode) {
    auto guard = co_await lock_.lock();
    const auto& held = slots_[slot(mode)];
    if (!held) {
        common::log::info(kTarget, "llamacpp {} is not start", to_string(mode));
        co_return false;
    }
    common::log::info(kTarget, "llama {} pid {}", to_string(mode), held->pid());
    co_return held->running();
}

std::string_view role_name(LlamaMode mode) {
    return mode == LlamaMode::Rename ? "naming" : "sorting";
}

std::uint64_t log_size(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Gives the last line after offset `from` that contains "error" in any case, trimmed and in its
// original spelling: the lines "ERROR: a", "ok", "error: b" give "error: b". An unreadable file
// and a log without such a line both give an empty string. At most the last kErrorWindow bytes are
// searched.
std::string last_error_line(const std::filesystem::path& path, std::uint64_t from) {
    auto text = common::fs::read_tail(path, from, kErrorWindow);
    if (!text) {
        return {};
    }
    std::string_view rest = text->bytes;
    if (text->cut) {
        // The window begins inside a line.
        const auto first_end = rest.find('\n');
        rest = first_end == std::string_view::npos ? std::string_view() : rest.substr(first_end + 1);
    }
    std::string found;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.find("error") != std::string::npos) {
            const std::string decoded = common::text::decode_lossy(line);
            found = std::string(common::text::trim(decoded));
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return found;
}

namespace {

// The inodes of the sockets listening on `port` of any address, from the kernel's tables; nothing when
// they cannot be read.
std::optional<std::set<std::string>> listening_inodes(std::uint16_t port) {
    char hex[8];
    // The tables write the port as four upper-case hex digits after the address: 8080 becomes
    // ":1F90" and matches a local address such as "0100007F:1F90".
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::set<std::string> inodes;
    bool read_any = false;
    // A server on the IPv6 wildcard address can take IPv4 connections too and is listed in the
    // second table. One readable table is enough for an answer.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) {
            continue;
        }
        read_any = true;
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string number, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> number >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // 0A is the kernel's code for a listening socket; established connections on the same
            // port have another code.
            if (state == "0A" && local.size() > 5 && local.ends_with(hex)) {
                inodes.insert(inode);
            }
        }
    }
    // Nothing readable and nothing found are told apart: listens_on answers true in the first case
    // and false in the second.
    if (!read_any) {
        return std::nullopt;
    }
    return inodes;
}

// `pid` and every process below it (a server started through a wrapper listens in a child).
std::set<pid_t> process_tree(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        pid_t child = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), child).ec != std::errc{}) {
            continue;
        }
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself contain spaces and ")", so the
        // fields are counted from the last one: "7 (a) b) S 3" leaves " S 3", which is state S and
        // parent 3.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(child);
    }
    std::set<pid_t> tree{pid};
    // Walks down from `pid`. The parents were read one after another while processes came and
    // went, so the set also guards against visiting a pid twice.
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        for (pid_t child : children[next]) {
            if (tree.insert(child).second) {
                pending.push_back(child);
            }
        }
    }
    return tree;
}

// Whether the socket that listens on `port` belongs to the server `pid` (or a process below it); true
// when the system does not tell.
bool listens_on(pid_t pid, std::uint16_t port) {
    const auto inodes = listening_inodes(port);
    if (!inodes) {
        return true;
    }
    if (inodes->empty()) {
        return false;
    }
    for (pid_t member : process_tree(pid)) {
        std::error_code ec;
        const std::filesystem::path fds = "/proc/" + std::to_string(member) + "/fd";
        for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
            // Socket descriptors are links such as "socket:[12345]": dropping the 8 characters in
            // front and the one behind leaves the inode 12345 to look up.
            if (target.starts_with("socket:[") && target.ends_with("]") &&
                inodes->contains(target.substr(8, target.size() - 9))) {
                return true;
            }
        }
    }
    return false;
}

std::string server_base(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// The vector length of the embedding model, asked of the server once it answers.
boost::asio::awaitable<std::optional<std::size_t>> probe_dimension(std::uint16_t port) {
    const conf::BackendConfig& config = conf::backend_config();
    model_hub::EmbeddingEndpoint endpoint{server_base(port) + "/v1", config.infinity_api_key,
                                          config.local_embedding_model.value_or(config.embedding_model)};
    model_hub::CallOptions options;
    options.timeouts.connect = std::chrono::seconds(5);
    options.timeouts.request = std::chrono::seconds(60);
    // The text is arbitrary, since nothing but the length of the returned vector is used.
    auto vector = co_await model_hub::create_embedding(common::json::Json("dimension"), std::move(endpoint),
                                                       std::move(options));
    // A probe without a vector does not fail the start: watch_start still marks the server ready,
    // with no known dimension.
    if (!vector || vector->empty()) {
        common::log::warn(kTarget, "the embedding server gave no vector to measure: {}",
                          vector ? std::string("empty") : vector.error().to_string());
        co_return std::nullopt;
    }
    co_return vector->size();
}

// What the log says of a server that ended: why, and whether it could not load its file (then the
// loader's own line, which names the fault better than the server's last words).
std::pair<std::string, bool> exit_reason(const std::filesystem::path& log, std::uint64_t from) {
    auto text = common::fs::read_tail(log, from, kErrorWindow);
    const std::string output = text ? std::move(text->bytes) : std::string();
    std::string lower = output;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (const auto at = lower.find("error loading model"); at != std::string::npos) {
        const auto newline = lower.rfind('\n', at);
        const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
        std::string_view line(output);
        // Cuts out the line around the match, with positions from `lower` that hold for `output`
        // too, as lower-casing kept the length. If no newline follows, the count becomes huge and
        // substr limits it to the end of the text.
        line = line.substr(begin, lower.find('\n', at) - begin);
        // Without the server's time stamp and level ("0.00.006.564 E ").
        const auto stamp = line.find_first_not_of("0123456789.");
        if (stamp != std::string_view::npos && stamp > 0 && line.size() > stamp + 3 && line[stamp] == ' ' &&
            std::isupper(static_cast<unsigned char>(line[stamp + 1])) && line[stamp + 2] == ' ') {
            line.remove_prefix(stamp + 3);
        }
        return {std::string(common::text::trim(common::text::decode_lossy(line))), true};
    }
    // These phrases say that loading failed but not why, so they set the flag and the text comes
    // from the last error line.
    const bool damaged = lower.find("failed to load model") != std::string::npos ||
                         lower.find("model loading error") != std::string::npos;
    return {last_error_line(log, from), damaged};
}

// Follows a started server until it answers its health check on its own port (then it is ready) or
// ends (then the reason is kept); a later start of the mode ends the watch.
boost::asio::awaitable<void> watch_start(std::shared_ptr<LlamaChild> children, LlamaMode mode,
                                         std::uint64_t generation, pid_t pid, std::uint16_t port,
                                         std::filesystem::path log, std::uint64_t log_from) {
    static const common::http_client::Client client;
    while (true) {
        const ServerStatus now = co_await children->status(mode);
        // The pid is empty after kill_old_llama and different after a new launch, so the watcher
        // of a replaced server ends here without reporting.
        if (now.generation != generation || now.pid != pid) {
            co_return;
        }
        if (!now.running) {
            // The output reaches the log a moment after the exit.
            co_await common::sleep(std::chrono::milliseconds(300));
            auto read = [log, log_from] { return exit_reason(log, log_from); };
            auto [line, damaged] = co_await common::blocking(std::move(read));
            common::log::warn(kTarget, "llama {} ended before it answered. {}", to_string(mode), line);
            co_await children->mark_failed(mode, generation, line, damaged);
            co_return;
        }
        common::http_client::Request request;
        request.url = server_base(port) + "/health";
        // Short limits bring the loop back to the status check soon: a server that accepts a
        // connection but does not answer costs about a second and the pause.
        request.connect_timeout = std::chrono::milliseconds(500);
        request.total_timeout = std::chrono::milliseconds(1000);
        auto response = co_await client.send(std::move(request));
        if (response && response->status == 200) {
            // Another program may hold the port and answer 200 as well, so the listening socket
            // has to belong to this server or a process below it. If it does not, polling goes on
            // until the server ends, is replaced or gets the port.
            auto ours = [pid, port] { return listens_on(pid, port); };
            if (co_await common::blocking(std::move(ours))) {
                std::optional<std::size_t> dimension;
                // Measured before mark_ready, so a request that waited for the ready flag finds
                // the dimension stored with it.
                if (mode == LlamaMode::Embedding) {
                    dimension = co_await probe_dimension(port);
                }
                common::log::info(kTarget, "llama {} is ready on port {}", to_string(mode), port);
                co_await children->mark_ready(mode, generation, dimension);
                co_return;
            }
            common::log::warn(kTarget, "port {} answers, but not from the llama {} server", port,
                              to_string(mode));
        }
        co_await common::sleep(std::chrono::milliseconds(200));
    }
}

}  // namespace

// The server listens on the loopback address alone. The Embedding mode adds the embedding
// endpoint, a context size taken from the model (0) and a physical batch of 4096 tokens, which
// limits how long an input to embed can be. Neither mode offloads to a device.
std::vector<std::string> llama_args(const std::filesystem::path& model, std::uint16_t port, LlamaMode mode) {
    std::vector<std::string> args{"-m",        common::fs::path_text(model), "--host",     "127.0.0.1",
                                  "--port",    std::to_string(port),         "--parallel", "4",
                                  "--no-webui"};
    if (mode == LlamaMode::Embedding) {
        args.insert(args.end(), {"--embeddings", "-c", "0", "-ub", "4096"});
    }
    args.insert(args.end(), {"--device", "none"});
    return args;
}

// The type's name in lower case is the folder below the models directory: a variant named "Xy"
// with the file m.gguf gives "xy/m.gguf".
std::filesystem::path model_relative_path(const svc::ModelFile& file) {
    std::string dir(svc::variant_name(file.type));
    for (auto& c : dir) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::filesystem::path(dir) / file.name;
}

std::string not_installed_text(const svc::ModelFile& file) {
    return file.name + " is not installed: download it or choose another model";
}

// Says whether the chosen file is there. Without an app state, or for a path that leaves the
// models directory, it answers true and leaves the error to the start, which names the real cause.
boost::asio::awaitable<bool> model_file_installed(const host::AppHandle& app, const svc::ModelFile& file) {
    const std::filesystem::path model = model_relative_path(file);
    auto state = app.try_state<AppState>();
    if (!state || !inside_models_dir(model)) {
        co_return true;
    }
    std::filesystem::path path;
    {
        auto guard = co_await state->service_manager.api.state->mutex.lock();
        path = state->service_manager.api.state->value.home / "models" / model;
    }
    std::error_code ec;
    co_return std::filesystem::is_regular_file(path, ec);
}

namespace {

// The launch of a start whose slot already says "starting".
boost::asio::awaitable<tl::expected<void, std::string>> launch(
    const host::AppHandle& app, std::shared_ptr<LlamaChild> children, const std::filesystem::path& model,
    std::uint16_t port, LlamaMode mode, std::uint64_t generation, std::uint64_t log_from) {
    auto state = app.try_state<AppState>();
    if (!state) {
        co_return tl::unexpected(std::string("app state is not init yet"));
    }
    std::filesystem::path model_path;
    {
        auto guard = co_await state->service_manager.api.state->mutex.lock();
        model_path = state->service_manager.api.state->value.home / "models" / model;
    }
    common::log::info(kTarget, "model path {}", common::fs::path_text(model_path));

    auto command = host::shell::SidecarCommand::sidecar(app, "llama-server");
    if (!command) {
        co_return tl::unexpected("failed to start llamacpp. " + command.error());
    }
    command->args(llama_args(model_path, port, mode)).kill_with_parent();
    if (auto resources = app.path().resource_dir()) {
        command->current_dir(*resources / "libs" / "x86_64-linux");
    }
    const auto log_path = llama_log_path(app, mode);
    auto spawned = command->spawn();
    if (!spawned) {
        co_return tl::unexpected("failed to start llamacpp. " + spawned.error());
    }
    const pid_t pid = spawned->child.pid();
    // The child has to be in its slot before the watcher runs: a watcher that finds another pid
    // there, or none, ends at once, and nobody would then report the server ready.
    co_await children->set_child(mode, std::move(spawned->child));
    common::spawn(record_llama_log(log_path, std::move(spawned->events)));
    common::spawn(watch_start(children, mode, generation, pid, port, log_path, log_from));
    co_return tl::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<tl::expected<void, std::string>> start_llama_server(const host::AppHandle& app,
                                                                           std::filesystem::path model,
                                                                           std::uint16_t port,
                                                                           LlamaMode mode) {
    // Refused before anything is touched, so a bad path leaves the running server alone.
    if (!inside_models_dir(model)) {
        co_return tl::unexpected("model path " + common::fs::path_text(model) +
                                 " is outside the models directory");
    }
    if (!app.try_state<LlamaChild>()) {
        common::log::info(kTarget, "init llama child");
        (void)app.state().emplace<LlamaChild>();  // a start racing this one may have registered it first
    }
    // Looked up again instead of using what emplace gave, so that racing starts work on the
    // registered object.
    auto children = app.try_state<LlamaChild>();
    common::log::info(kTarget, "kill old llamacpp {}", to_string(mode));
    common::log::info(kTarget, "will kill old llama {}", to_string(mode));
    // The slot says "starting" from here on, so that requests wait for the new server instead of finding
    // none while it comes up.
    const std::uint64_t log_from = log_size(llama_log_path(app, mode));
    // The old child leaves its slot here and is killed before the launch, as the new server may
    // need the same port.
    auto begun = co_await children->begin_start(mode, common::fs::path_text(model.filename()), log_from);
    if (begun.second) {
        (void)begun.second->kill();  // a child that has ended already needs no kill
    }
    auto launched = co_await launch(app, children, model, port, mode, begun.first, log_from);
    if (!launched) {
        // Clears the starting flag and keeps the reason for server_not_ready; without it, requests
        // would wait out their full limit.
        co_await children->start_failed(mode, begun.first, launched.error());
    }
    co_return launched;
}

boost::asio::awaitable<void> kill_llama(const host::AppHandle& app, LlamaMode mode) {
    common::log::info(kTarget, "kill llama {}", to_string(mode));
    if (auto children = app.try_state<LlamaChild>()) {
        co_await children->kill_old_llama(mode);
    }
}

// One file per mode, appended to across starts; the offset taken with log_size before a launch
// keeps the output of earlier runs out of the search for a reason.
std::filesystem::path llama_log_path(const host::AppHandle& app, LlamaMode mode) {
    return util::app_log_dir(util::AppHandle{app.config().identifier}) / log_file_name(mode);
}

boost::asio::awaitable<void> record_llama_log(std::filesystem::path path, host::shell::EventStream events) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        common::log::error(kTarget, "open {} file error. {}", common::fs::path_text(path),
                           std::strerror(errno));
    }
    // Read to the end either way, so the child never stalls on a full pipe.
    while (auto event = co_await events->receive()) {
        if (fd < 0) {
            continue;
        }
        if (event->kind == host::shell::CommandEvent::Kind::terminated) {
            append(fd, host::shell::termination_text(*event));
        } else {
            append(fd, event->bytes);
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

namespace {

// A start at start-up; a failure is logged here since nobody above shows it. A file that is not
// installed is not started, and that is no failure: the page names it and the role waits for a choice.
boost::asio::awaitable<tl::expected<void, std::string>> start_selected(const host::AppHandle& app,
                                                                       const svc::ModelFile& file,
                                                                       std::uint16_t port, LlamaMode mode) {
    if (!co_await model_file_installed(app, file)) {
        common::log::warn(kTarget, "{}; the {} server is not started", not_installed_text(file),
                          to_string(mode));
        // Stops a server that may still be running with an earlier choice.
        co_await kill_llama(app, mode);
        co_return tl::expected<void, std::string>{};
    }
    auto started = co_await start_llama_server(app, model_relative_path(file), port, mode);
    if (!started) {
        common::log::error(kTarget, "start {} llama server failed. {}", to_string(mode), started.error());
    }
    co_return started;
}

}  // namespace

// Brings both servers in line with the selection: a local choice is started, another kind is
// stopped. The embedding goes first, and a failed start of it returns before the rename role is
// looked at. A file that is not installed counts as success, so it does not hold back the other
// role.
boost::asio::awaitable<tl::expected<void, std::string>> start_llama_at_start(const host::AppHandle& app,
                                                                             SelectedModel selection) {
    if (const auto* file = std::get_if<Local>(&selection.embedding)) {
        common::log::info(kTarget, "will switch or start embedding model");
        if (auto started = co_await start_selected(app, *file, llama_embedding_port(), LlamaMode::Embedding);
            !started) {
            co_return started;
        }
    } else {
        common::log::info(kTarget, "will stop embedding model");
        co_await kill_llama(app, LlamaMode::Embedding);
    }
    if (const auto* file = std::get_if<Local>(&selection.rename)) {
        common::log::info(kTarget, "will switch or start rename model");
        co_return co_await start_selected(app, *file, llama_rename_port(), LlamaMode::Rename);
    }
    co_await kill_llama(app, LlamaMode::Rename);
    co_return tl::expected<void, std::string>{};
}

namespace {

// The port of ours that `api_base` names ("http://127.0.0.1:<port>…" or localhost), else 0.
std::uint16_t loopback_port(std::string_view api_base) {
    constexpr std::string_view kScheme = "http://";
    if (!api_base.starts_with(kScheme)) {
        return 0;
    }
    api_base.remove_prefix(kScheme.size());
    for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
        if (api_base.starts_with(host)) {
            api_base.remove_prefix(host.size());
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(api_base.data(), api_base.data() + api_base.size(), port);
            const bool whole = end == api_base.data() + api_base.size() || *end == '/';
            return ec == std::errc{} && whole && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
        }
    }
    return 0;
}

// The chosen local file of the mode, when the selection is known and local.
boost::asio::awaitable<std::optional<svc::ModelFile>> chosen_file(const host::AppHandle& app,
                                                                  LlamaMode mode) {
    auto models = app.try_state<ModelState>();
    if (!models) {
        co_return std::nullopt;
    }
    const SelectedModel selection = co_await current_selection(*models);
    const ModelType& choice = mode == LlamaMode::Rename ? selection.rename : selection.embedding;
    if (const auto* file = std::get_if<Local>(&choice)) {
        co_return *file;
    }
    co_return std::nullopt;
}

}  // namespace

// Returns nothing when the mode's server can take requests, else a text that says why not. It
// waits up to `limit` while a start is under way and does not wait when the server is stopped, has
// failed or was never started.
boost::asio::awaitable<std::optional<std::string>> server_not_ready(const host::AppHandle& app,
                                                                    LlamaMode mode,
                                                                    std::chrono::milliseconds limit) {
    const std::string role(role_name(mode));
    const auto chosen = co_await chosen_file(app, mode);
    // Checked before the wait, since start-up launches no server for a missing file.
    if (chosen && !co_await model_file_installed(app, *chosen)) {
        co_return "the " + role + " model " + not_installed_text(*chosen);
    }
    auto children = app.try_state<LlamaChild>();
    ServerStatus now;
    if (children) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The status is read inside the loop, so `limit` has to be above zero for an answer about
        // the real server.
        while (std::chrono::steady_clock::now() < deadline) {
            now = co_await children->status(mode);
            const bool ended = now.has_child && !now.running;
            // A server that ended while loading is waited for until its watcher has read why.
            const bool settled = ended ? now.ready || !now.starting : !now.starting;
            // Leaves the wait when the server is ready, when it ended and its watcher has
            // reported, when it ended after being ready, or when no start is under way.
            if ((now.ready && now.running) || settled) {
                break;
            }
            co_await common::sleep(std::chrono::milliseconds(200));
        }
    }
    if (now.ready && now.running) {
        co_return std::nullopt;
    }
    std::string file = now.model.empty() && chosen ? chosen->name : now.model;
    const std::string server = "the " + role + " model server" + (file.empty() ? "" : " for " + file);
    if (now.has_child && !now.running && !now.failure && children) {
        // It answered once and has ended since: its log says why, once.
        const auto log = llama_log_path(app, mode);
        auto read = [log, from = now.log_from] { return last_error_line(log, from); };
        std::string line = co_await common::blocking(std::move(read));
        // Stored so that the next caller finds a failure and does not read the log again. Even an
        // empty line counts, and the message then ends at "stopped".
        co_await children->mark_failed(mode, now.generation, line, false);
        now.failure = std::move(line);
    }
    // Tested before the general failure, since a damaged file sets a failure as well and needs the
    // advice to download it again.
    if (now.damaged) {
        co_return "the " + role + " model file " + file + " is damaged: the server could not load it (" +
            now.failure.value_or("") + "); download it again";
    }
    if (now.failure) {
        // No child means that the launch itself failed; with a child, the server ran and then
        // ended.
        if (!now.has_child) {
            co_return server + " could not be started: " + *now.failure;
        }
        co_return server + " stopped" + (now.failure->empty() ? std::string() : ": " + *now.failure);
    }
    // The wait reached its limit with the server still loading. The limit is shown in whole
    // seconds, so 1500 ms reads as "1 s".
    if (now.starting && now.running) {
        co_return server + " did not answer its health check within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
    }
    co_return server + " is not running";
}

// Installs the check for requests to the local servers: Chat goes with the Rename server, any
// other service with the Embedding one. When the server cannot be used, the error carries the text
// of server_not_ready.
void install_local_gate(const host::AppHandle& app) {
    model_hub::set_local_gate(
        [app](model_hub::LocalService service, std::string api_base)
            -> boost::asio::awaitable<tl::expected<model_hub::LocalGrant, std::string>> {
            const LlamaMode mode =
                service == model_hub::LocalService::Chat ? LlamaMode::Rename : LlamaMode::Embedding;
            const std::uint16_t ours =
                mode == LlamaMode::Rename ? llama_rename_port() : llama_embedding_port();
            if (loopback_port(api_base) != ours) {
                co_return model_hub::LocalGrant{};  // an endpoint the user chose
            }
            if (auto problem = co_await server_not_ready(app, mode, kServerReadyLimit)) {
                co_return tl::unexpected(std::move(*problem));
            }
            model_hub::LocalGrant grant;
            // Read after the wait, when the watcher has stored the dimension; it stays empty for
            // the Rename server.
            if (auto children = app.try_state<LlamaChild>()) {
                grant.dimension = (co_await children->status(mode)).dimension;
            }
            co_return grant;
        });
}

}  // namespace desktop
