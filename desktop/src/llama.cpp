#include "desktop/llama.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "desktop/state.hpp"
#include "desktop/utils.hpp"
#include "util/path.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "tessary_lib::llama";

std::size_t slot(LlamaMode mode) {
    return static_cast<std::size_t>(mode);
}

std::string_view log_file_name(LlamaMode mode) {
    return mode == LlamaMode::Rename ? "llama-cpp-rename.log" : "llama-cpp-embedding.log";
}

// A model argument stays below the models directory: relative, without "..".
bool inside_models_dir(const std::filesystem::path& model) {
    if (model.empty() || model.has_root_path()) {
        return false;
    }
    for (const auto& part : model) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// One whole write of `bytes`; a failed write is dropped, the next event is tried.
void append(int fd, std::string_view bytes) {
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
    slots_[slot(mode)].reset();
    co_return taken;
}

boost::asio::awaitable<void> LlamaChild::kill_old_llama(LlamaMode mode) {
    common::log::info(kTarget, "will kill old llama {}", to_string(mode));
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

boost::asio::awaitable<tl::expected<void, std::string>> start_llama_server(const host::AppHandle& app,
                                                                           std::filesystem::path model,
                                                                           std::uint16_t port,
                                                                           LlamaMode mode) {
    if (!inside_models_dir(model)) {
        co_return tl::unexpected("model path " + common::fs::path_text(model) +
                                 " is outside the models directory");
    }
    if (auto children = app.try_state<LlamaChild>()) {
        common::log::info(kTarget, "kill old llamacpp {}", to_string(mode));
        co_await children->kill_old_llama(mode);
    } else {
        common::log::info(kTarget, "init llama child");
        (void)app.state().emplace<LlamaChild>();  // a start racing this one may have registered it first
    }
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
    co_await app.try_state<LlamaChild>()->set_child(mode, std::move(spawned->child));
    common::spawn(record_llama_log(log_path, std::move(spawned->events)));
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> kill_llama(const host::AppHandle& app, LlamaMode mode) {
    common::log::info(kTarget, "kill llama {}", to_string(mode));
    if (auto children = app.try_state<LlamaChild>()) {
        co_await children->kill_old_llama(mode);
    }
}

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

}  // namespace desktop
