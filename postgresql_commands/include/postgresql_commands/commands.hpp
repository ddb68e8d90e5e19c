// Typed command lines for PostgreSQL's pg_ctl and initdb, built from a settings source, and the runner that
// starts a built command, waits for it and judges its exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/process.hpp"

namespace postgresql_commands {

// What the builders take from the settings.
class PgSettingsSource {
  public:
    virtual ~PgSettingsSource() = default;
    virtual std::filesystem::path binary_dir() const = 0;
    virtual std::string host_text() const = 0;
    virtual std::uint16_t port_number() const = 0;
    virtual std::string username_text() const = 0;
    virtual std::string password_text() const = 0;
};

struct PgCommandError {
    enum class Kind { Failed, Io };
    Kind kind = Kind::Io;
    std::string stdout_text;  // Failed
    std::string stderr_text;  // Failed
    std::string message;      // Io
    std::string command;      // Failed: the command line as render() gives it
    std::string status;       // Failed: "exit status: N" or "signal: N (NAME)"

    // "Command error: stdout=...; stderr=...; command: ...; exit status: N" or the I/O message.
    std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const PgCommandError& e);

using Envs = std::vector<std::pair<std::string, std::string>>;

enum class PgCtlMode { InitDb, Kill, LogRotate, Promote, Restart, Reload, Start, Stop, Status };
enum class PgCtlShutdownMode { Smart, Fast, Immediate };

// pg_ctl; options are emitted in the order of the fields.
struct PgCtlBuilder {
    std::optional<std::filesystem::path> program_dir;
    Envs envs;

    std::optional<PgCtlMode> mode;
    std::optional<std::filesystem::path> pgdata;
    bool silent = false;
    std::optional<std::uint16_t> timeout;
    bool version = false;
    bool wait = false;
    bool no_wait = false;
    bool help = false;
    bool core_files = false;
    std::optional<std::filesystem::path> log;
    std::vector<std::string> options;
    std::optional<std::filesystem::path> path_to_postgres;
    std::optional<PgCtlShutdownMode> shutdown_mode;
    std::optional<std::string> signal;
    std::optional<std::string> pid;

    static PgCtlBuilder from_settings(const PgSettingsSource& settings);
    PgCtlBuilder& env(std::string name, std::string value) {
        envs.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    std::string program_name() const { return "pg_ctl"; }
    std::filesystem::path program_path() const;
    std::vector<std::string> args() const;
    common::process::Command build() const;
};

// initdb; valued options are emitted as the flag and then the value, in the order of the fields.
struct InitDbBuilder {
    std::optional<std::filesystem::path> program_dir;
    Envs envs;

    std::optional<std::string> auth;
    std::optional<std::string> auth_host;
    std::optional<std::string> auth_local;
    std::optional<std::filesystem::path> pgdata;
    std::optional<std::string> encoding;
    bool allow_group_access = false;
    std::optional<std::string> icu_locale;
    std::optional<std::string> icu_rules;
    bool data_checksums = false;
    std::optional<std::string> locale;
    std::optional<std::string> lc_collate;
    std::optional<std::string> lc_ctype;
    std::optional<std::string> lc_messages;
    std::optional<std::string> lc_monetary;
    std::optional<std::string> lc_numeric;
    std::optional<std::string> lc_time;
    bool no_locale = false;
    std::optional<std::string> locale_provider;
    std::optional<std::filesystem::path> pwfile;
    std::optional<std::string> text_search_config;
    std::optional<std::string> username;
    bool pwprompt = false;
    std::optional<std::filesystem::path> waldir;
    std::optional<std::string> wal_segsize;
    std::optional<std::string> set;
    bool debug = false;
    bool discard_caches = false;
    std::optional<std::string> directory;
    bool no_clean = false;
    bool no_sync = false;
    bool no_instructions = false;
    bool show = false;
    bool sync_only = false;
    bool version = false;
    bool help = false;

    static InitDbBuilder from_settings(const PgSettingsSource& settings);
    InitDbBuilder& env(std::string name, std::string value) {
        envs.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    std::string program_name() const { return "initdb"; }
    std::filesystem::path program_path() const;
    std::vector<std::string> args() const;
    common::process::Command build() const;
};

// The command line as logged: the program and its arguments, each quoted.
std::string render(const common::process::Command& command);

// Runs the command to its end on the calling thread. pg_ctl's output goes to a temporary file rather than
// pipes (the server it starts would otherwise hold them), and a failed pg_ctl reports the last lines of it
// as its standard error; other programs have both outputs captured and decoded as UTF-8.
// Exit code 0 gives (stdout, stderr); any other end gives Failed with both texts, the command and its status.
[[nodiscard]] tl::expected<std::pair<std::string, std::string>, PgCommandError> run(
    const common::process::Command& command);

}  // namespace postgresql_commands
