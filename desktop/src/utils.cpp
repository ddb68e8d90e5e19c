/*
 * Reserves the ports for the two llama servers, writes the env file that carries them, and handles
 * leftovers of interrupted file moves. Filling the template asks for both ports, so they are
 * reserved by then at the latest, and each stays the same for the whole run. Preparing the env
 * file gathers its messages in a PreparedEnv, and a separate step logs them and then reads the
 * configuration.
 */
#include "desktop/utils.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "conf/config.hpp"
#include "util/device.hpp"
#include "util/path.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "tessary_lib::utils";
// The carried .env template is a few hundred bytes.
constexpr std::uint64_t kMaxTemplateBytes = 1024 * 1024;

// The search resumes after the inserted text, so a value that contains the placeholder is not
// expanded again. from must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::filesystem::path port_lock_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 and uid 1000 the
    // result is /run/user/1000/tessary-ports-1000; the uid keeps users who share a temporary
    // folder apart.
    const std::filesystem::path base = runtime != nullptr && *runtime != '\0'
                                           ? std::filesystem::path(runtime)
                                           : std::filesystem::temp_directory_path(ec);
    return (base.empty() ? std::filesystem::path("/tmp") : base) /
           ("tessary-ports-" + std::to_string(::getuid()));
}

// Probes for a free port and then claims it with a file lock, which other processes using the same
// folder respect even before a server listens there. Returns nullopt when the probe finds nothing
// or the range runs out.
std::optional<std::uint16_t> reserve_port(std::uint16_t first, const std::filesystem::path& lock_dir) {
    std::error_code ec;
    std::filesystem::create_directories(lock_dir, ec);
    std::filesystem::permissions(lock_dir, std::filesystem::perms::owner_all, ec);
    // The counter is wider than a port so that stepping past 65535 gives 65536 and ends the loop
    // instead of wrapping to 0.
    for (std::uint32_t from = first; from < 65535;) {
        const auto port = util::find_free_port(static_cast<std::uint16_t>(from));
        if (!port) {
            return std::nullopt;
        }
        const std::string lock = (lock_dir / ("llama-" + std::to_string(*port) + ".lock")).string();
        // O_CLOEXEC keeps the descriptor out of programs started later; one that inherited it
        // would hold the lock after this process had ended.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Without a lock folder the probe alone decides, as it did before there were locks.
        if (fd < 0) {
            return port;
        }
        // LOCK_NB makes a taken lock fail at once instead of waiting for its holder. A second open
        // of the same file conflicts too, even within one process.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return port;  // the descriptor stays open, and the lock held, until the process ends
        }
        ::close(fd);
        // If 20500 probes free but its lock is taken, the next probe starts at 20501.
        from = static_cast<std::uint32_t>(*port) + 1;
    }
    return std::nullopt;
}

std::uint16_t llama_rename_port() {
    // The embedding port is locked by this process already, so the search steps over it.
    static const std::uint16_t port = [] {
        (void)llama_embedding_port();
        // When no port could be reserved, 20805 is used without a probe or a lock.
        return reserve_port(20800, port_lock_dir()).value_or(20805);
    }();
    return port;
}

std::uint16_t llama_embedding_port() {
    // The static is initialised once, even with concurrent callers, so the env file and later
    // callers see the same number.
    static const std::uint16_t port = reserve_port(20500, port_lock_dir()).value_or(20505);
    return port;
}

std::string escape_env_dir(const std::filesystem::path& dir) {
    std::string out;
    for (char c : common::fs::path_text(dir)) {
        switch (c) {
            case '\\':
            case ' ':
            case '"':
            case '\'':
            case '$':
                out += '\\';
                out += c;
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    out += '/';
    return out;
}

std::string fill_env_template(std::string_view text, const EnvValues& values) {
    std::string out(text);
    replace_all(out, "{{APP_DATA}}", escape_env_dir(values.app_data));
    replace_all(out, "{{LLAMA_EMBEDDING_PORT}}", std::to_string(values.embedding_port));
    replace_all(out, "{{LLAMA_RENAME_PORT}}", std::to_string(values.rename_port));
    replace_all(out, "{{APP_LOG_DIR}}", escape_env_dir(values.log_dir));
    return out;
}

// Logs nothing itself: what happened is returned as notes, with true marking an error, for
// report_env_file to write out.
PreparedEnv write_and_load_env(const host::AppHandle& app) {
    PreparedEnv out;
    const util::AppHandle paths{app.config().identifier};
    const auto base = util::app_base_dir(paths);
    std::error_code ec;
    if (!std::filesystem::exists(base, ec)) {
        out.notes.push_back({false, "create app data dir " + common::fs::path_text(base)});
        std::filesystem::create_directories(base, ec);
    }

    auto fallback = [&] {
        // Without a file the variables come from the environment alone.
        (void)common::env::load_nearest(".env");
        // Moves out the notes gathered so far and leaves printed unset, so each path must return
        // straight after calling this.
        return std::move(out);
    };
    auto resources = app.path().resource_dir();
    if (!resources) {
        out.notes.push_back(
            {true, "Can not get the env file, just fallback to .env. " + resources.error().message});
        return fallback();
    }
    const auto template_path = *resources / "resources" / "env";
    // A missing template is not reported as an error; it leads quietly to the fallback.
    if (!std::filesystem::exists(template_path, ec)) {
        return fallback();
    }

    const auto text = common::fs::read_file(template_path, kMaxTemplateBytes);
    if (!text) {
        out.notes.push_back({true, "read env template error, " + common::fs::to_string(text.error())});
        return fallback();
    }
    const auto filled = fill_env_template(
        *text, EnvValues{base, llama_embedding_port(), llama_rename_port(), util::app_log_dir(paths)});

    // A failed write keeps the previous file whole; then nothing of this run's template is loaded.
    const auto env_path = base / "env";
    if (auto written = common::fs::atomic_write(env_path, filled); !written) {
        out.notes.push_back({true, "write config to " + common::fs::path_text(env_path) + " failed. " +
                                       common::fs::to_string(written.error())});
        return fallback();
    }
    out.notes.push_back({false, "load .env file from " + common::fs::path_text(env_path)});
    // A failed load does not go to the fallback; it is passed on as the Err text in printed.
    auto loaded = common::env::load(env_path);
    out.printed = loaded ? "Ok(\"" + common::fs::path_text(*loaded) + "\")"
                         : "Err(" + common::env::to_string(loaded.error()) + ")";
    return out;
}

void report_env_file(const PreparedEnv& prepared, const std::function<void()>& read_config) {
    for (const auto& [error, text] : prepared.notes) {
        if (error) {
            common::log::error(kTarget, "{}", text);
        } else {
            common::log::info(kTarget, "{}", text);
        }
    }
    if (prepared.printed) {
        std::printf("%s\n", prepared.printed->c_str());
        std::fflush(stdout);
    }
    // Runs last, once the messages are out, and also when the notes hold errors.
    read_config();
}

void report_env_file(const PreparedEnv& prepared) {
    report_env_file(prepared, [] { (void)conf::backend_config(); });
}

void prepare_env_file(const host::AppHandle& app) {
    report_env_file(write_and_load_env(app));
}

void prepare_env_file(const host::AppHandle& app, const std::function<void()>& read_config) {
    report_env_file(write_and_load_env(app), read_config);
}

std::filesystem::path moves_journal_dir(const host::AppHandle& app) {
    return util::app_base_dir(util::AppHandle{app.config().identifier}) / "moves";
}

// The library call does the recovery and sorts the results into four groups; the loops below
// report them. An empty aside path means the record could not be moved out of the way.
void remove_abandoned_moves(const host::AppHandle& app) {
    const auto moves = common::fs::remove_abandoned_moves(moves_journal_dir(app));
    for (const auto& partial : moves.removed) {
        common::log::info(kTarget, "removed {} left by a move that ended without finishing",
                          common::fs::path_text(partial));
    }
    for (const auto& source : moves.finished) {
        common::log::info(kTarget,
                          "removed {}: the move that ended without finishing had placed its whole copy",
                          common::fs::path_text(source));
    }
    for (const auto& source : moves.kept) {
        common::log::warn(kTarget,
                          "kept {} beside its copy: it changed after a move that ended without finishing",
                          common::fs::path_text(source));
    }
    for (const auto& record : moves.set_aside) {
        if (record.aside.empty()) {
            common::log::error(kTarget, "move record {} is not acted on ({}) and cannot be set aside",
                               common::fs::path_text(record.record), record.why);
        } else {
            common::log::error(kTarget, "move record {} is not acted on ({}); set aside as {}",
                               common::fs::path_text(record.record), record.why,
                               common::fs::path_text(record.aside));
        }
    }
}

// Swaps each unwanted byte for one space, so the length is kept: "a/b:c" becomes "a b c". An empty
// name stays empty.
std::string sanitize_filename(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        // Where char is signed, bytes of UTF-8 letters are negative and would pass the test for
        // control characters; the cast keeps them intact.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
            c == '"') {
            c = ' ';
        }
    }
    return out;
}

}  // namespace desktop
