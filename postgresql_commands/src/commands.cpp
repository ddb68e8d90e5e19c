/*
 * Turns the builders' fields into argument lists, runs the resulting process and judges how it
 * ended. build() joins program_path(), args() and envs through make_command, and run() takes the
 * finished command and chooses one of two ways to capture output by the program's name. Trouble
 * with creating the output file, starting or waiting becomes an Io error that holds just a
 * message. A process that ended without success becomes a Failed error with its texts, the
 * rendered command line and its status.
 */
#include "postgresql_commands/commands.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace postgresql_commands {
namespace {

constexpr std::string_view kTarget = "postgresql_commands::command_executor";

// The enumerator's value is the index, so kWords must keep the order of PgCtlMode: InitDb is 0 and
// gives "initdb", Status is 8 and gives "status". A mode inserted in the enum needs its word at
// the same place here.
std::string_view mode_word(PgCtlMode mode) {
    static constexpr std::string_view kWords[] = {"initdb", "kill",  "logrotate", "promote", "restart",
                                                  "reload", "start", "stop",      "status"};
    return kWords[static_cast<int>(mode)];
}

// Indexed like mode_word, so the order must match PgCtlShutdownMode: Fast is 1 and gives "fast".
std::string_view shutdown_word(PgCtlShutdownMode mode) {
    static constexpr std::string_view kWords[] = {"smart", "fast", "immediate"};
    return kWords[static_cast<int>(mode)];
}

// Collects the arguments in call order. An option and its value become two entries, not one joined
// with "=". An unset optional adds nothing, while one set to an empty string still adds both
// entries.
struct Args {
    std::vector<std::string> list;
    void flag(bool on, const char* name) {
        if (on)
            list.emplace_back(name);
    }
    void value(const std::optional<std::string>& v, const char* name) {
        if (v) {
            list.emplace_back(name);
            list.push_back(*v);
        }
    }
    void path(const std::optional<std::filesystem::path>& v, const char* name) {
        if (v) {
            list.emplace_back(name);
            list.push_back(v->string());
        }
    }
};

common::process::Command make_command(const std::filesystem::path& program, std::vector<std::string> args,
                                      const Envs& envs) {
    common::process::Command command(program);
    command.args(std::move(args));
    for (const auto& [name, value] : envs)
        command.env(name, value);
    return command;
}

// Without a directory the bare name is returned, such as "pg_ctl", and finding the program is left
// to whatever starts it.
std::filesystem::path program_path_of(const std::optional<std::filesystem::path>& dir,
                                      const std::string& name) {
    return dir ? *dir / name : std::filesystem::path(name);
}

PgCommandError io_failure(std::string message) {
    return PgCommandError{PgCommandError::Kind::Io, {}, {}, std::move(message), {}, {}};
}

// A private temporary file for pg_ctl's output, removed with this object.
class OutputFile {
  public:
    // mkstemp creates the file and writes its unique name over the X's, so it needs a mutable
    // string. The descriptor is closed at once because the command is later given the file by its
    // path.
    static tl::expected<OutputFile, std::string> create() {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        if (ec)
            dir = "/tmp";
        std::string name = (dir / "pg_ctl-output-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0)
            return tl::unexpected("create " + name + ": " + std::generic_category().message(errno));
        ::close(fd);
        return OutputFile(name);
    }
    // Emptying the source's path hands over the duty to delete the file; otherwise the destructor
    // of the moved-from object would remove a file still in use.
    OutputFile(OutputFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile() {
        if (!path_.empty()) {
            std::error_code ec;
            // The error_code overload is used so that a failed removal does not throw out of the
            // destructor.
            std::filesystem::remove(path_, ec);
        }
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace

std::string PgCommandError::to_string() const {
    if (kind == Kind::Failed) {
        std::string text = "Command error: stdout=" + stdout_text + "; stderr=" + stderr_text;
        // An error without a command line ends after the standard error text, with no empty
        // "command:" part.
        if (!command.empty())
            text += "; command: " + command + "; " + status;
        return text;
    }
    return message;
}

std::ostream& operator<<(std::ostream& os, const PgCommandError& e) {
    return os << e.to_string();
}

PgCtlBuilder PgCtlBuilder::from_settings(const PgSettingsSource& settings) {
    PgCtlBuilder b;
    b.program_dir = settings.binary_dir();
    return b;
}

std::filesystem::path PgCtlBuilder::program_path() const {
    return program_path_of(program_dir, program_name());
}

std::vector<std::string> PgCtlBuilder::args() const {
    Args a;
    if (mode)
        a.list.emplace_back(mode_word(*mode));
    a.path(pgdata, "--pgdata");
    a.flag(silent, "--silent");
    if (timeout) {
        a.list.emplace_back("--timeout");
        a.list.push_back(std::to_string(*timeout));
    }
    a.flag(version, "--version");
    a.flag(wait, "--wait");
    a.flag(no_wait, "--no-wait");
    a.flag(help, "--help");
    a.flag(core_files, "--core-files");
    a.path(log, "--log");
    // Every entry gets its own -o. pg_ctl hands the text on to the server's command line, so one
    // entry may hold several server arguments, such as "-F -p 5433".
    for (const auto& option : options) {
        a.list.emplace_back("-o");
        a.list.push_back(option);
    }
    a.path(path_to_postgres, "-p");
    if (shutdown_mode) {
        a.list.emplace_back("--mode");
        a.list.emplace_back(shutdown_word(*shutdown_mode));
    }
    // The signal and the process id are positional and come last, the signal first, as in "pg_ctl
    // kill TERM 42".
    if (signal)
        a.list.push_back(*signal);
    if (pid)
        a.list.push_back(*pid);
    return a.list;
}

common::process::Command PgCtlBuilder::build() const {
    return make_command(program_path(), args(), envs);
}

// Just the directory and the user name are taken over. The password is not, so a caller that wants
// one set must supply pwfile.
InitDbBuilder InitDbBuilder::from_settings(const PgSettingsSource& settings) {
    InitDbBuilder b;
    b.program_dir = settings.binary_dir();
    b.username = settings.username_text();
    return b;
}

std::filesystem::path InitDbBuilder::program_path() const {
    return program_path_of(program_dir, program_name());
}

std::vector<std::string> InitDbBuilder::args() const {
    Args a;
    a.value(auth, "--auth");
    a.value(auth_host, "--auth-host");
    a.value(auth_local, "--auth-local");
    a.path(pgdata, "--pgdata");
    a.value(encoding, "--encoding");
    a.flag(allow_group_access, "--allow-group-access");
    a.value(icu_locale, "--icu-locale");
    a.value(icu_rules, "--icu-rules");
    a.flag(data_checksums, "--data-checksums");
    a.value(locale, "--locale");
    a.value(lc_collate, "--lc-collate");
    a.value(lc_ctype, "--lc-ctype");
    a.value(lc_messages, "--lc-messages");
    a.value(lc_monetary, "--lc-monetary");
    a.value(lc_numeric, "--lc-numeric");
    a.value(lc_time, "--lc-time");
    a.flag(no_locale, "--no-locale");
    a.value(locale_provider, "--locale-provider");
    a.path(pwfile, "--pwfile");
    a.value(text_search_config, "--text-search-config");
    a.value(username, "--username");
    a.flag(pwprompt, "--pwprompt");
    a.path(waldir, "--waldir");
    a.value(wal_segsize, "--wal-segsize");
    a.value(set, "--set");
    a.flag(debug, "--debug");
    a.flag(discard_caches, "--discard-caches");
    a.value(directory, "--directory");
    a.flag(no_clean, "--no-clean");
    a.flag(no_sync, "--no-sync");
    a.flag(no_instructions, "--no-instructions");
    a.flag(show, "--show");
    a.flag(sync_only, "--sync-only");
    a.flag(version, "--version");
    a.flag(help, "--help");
    return a.list;
}

common::process::Command InitDbBuilder::build() const {
    return make_command(program_path(), args(), envs);
}

// The quotes show where each argument begins and ends. Quotes inside an argument are not escaped,
// so the text is meant for logs and messages, not for a shell.
std::string render(const common::process::Command& command) {
    std::string out = "\"" + common::fs::path_text(command.program()) + "\"";
    for (const auto& arg : command.arguments())
        out += " \"" + arg + "\"";
    return out;
}

tl::expected<std::pair<std::string, std::string>, PgCommandError> run(
    const common::process::Command& command) {
    common::log::debug(kTarget, "Executing command: {}", render(command));
    const std::string program = common::fs::path_text(command.program());
    std::optional<common::process::ExitStatus> status;
    std::string out;
    std::string err;
    // The test is on the end of the path, so both "pg_ctl" and "/opt/pg/bin/pg_ctl" take the
    // branch that writes to a file.
    if (program.ends_with("pg_ctl")) {
        // The file lives until the end of this branch, past the wait and the reading of its tail,
        // and the early returns remove it too.
        auto output = OutputFile::create();
        if (!output)
            return tl::unexpected(io_failure(output.error()));
        // The redirection is set on a copy, which leaves the caller's command unchanged; render()
        // below still uses the original.
        common::process::Command detached = command;
        detached.set_stdout(common::process::Stdio::file(output->path()))
            .set_stderr(common::process::Stdio::file(output->path()));
        auto child = common::process::spawn(detached);
        if (!child)
            return tl::unexpected(io_failure(common::process::to_string(child.error())));
        auto waited = child->wait();
        if (!waited)
            return tl::unexpected(io_failure(common::process::to_string(waited.error())));
        status = *waited;
        // A pg_ctl that succeeds gives two empty texts, and what it printed is dropped with the
        // file. Both streams went to one file, so after a failure the tail can hold lines of
        // either.
        if (!status->success())
            err = common::fs::log_tail(output->path(), 0);
    } else {
        auto result = common::process::output(command);
        if (!result)
            return tl::unexpected(io_failure(common::process::to_string(result.error())));
        status = result->status;
        out = common::text::decode_lossy(result->stdout_text);
        err = common::text::decode_lossy(result->stderr_text);
    }
    // In the log, -1 stands for a status that carries no exit code.
    common::log::debug(kTarget, "Result: {}\nstdout: {}\nstderr: {}", status->code().value_or(-1), out, err);
    if (status->success())
        return std::make_pair(std::move(out), std::move(err));
    return tl::unexpected(PgCommandError{PgCommandError::Kind::Failed,
                                         std::move(out),
                                         std::move(err),
                                         {},
                                         render(command),
                                         common::process::to_string(*status)});
}

}  // namespace postgresql_commands
