// A local PostgreSQL cluster: binaries installed from the carried archive or a release, a data directory
// initialised with a password file, the server started and stopped with pg_ctl, databases checked and
// created.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "postgresql_commands/commands.hpp"
#include "vastrel/semver.hpp"

namespace postgresql_embedded {

struct PgSettings final : postgresql_commands::PgSettingsSource {
    std::string releases_url;
    vastrel::VersionReq version;
    std::filesystem::path installation_dir;
    std::filesystem::path password_file;
    std::filesystem::path data_dir;
    std::string host = "localhost";
    std::uint16_t port = 0;
    std::string username = "postgres";
    std::string password;
    bool temporary = true;
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(5);
    std::map<std::string, std::string> configuration;
    // Where the server puts its Unix-domain socket (unless `configuration` sets unix_socket_directories):
    // by default the private temporary directory of the password file, so that a server run by a normal
    // user does not need the system's socket directory.
    std::filesystem::path unix_socket_dir;

    // Throw-away defaults: fresh temporary directories, a random password, the carried version.
    static PgSettings make_default();

    std::filesystem::path binary_dir() const override { return installation_dir / "bin"; }
    std::string host_text() const override { return host; }
    std::uint16_t port_number() const override { return port; }
    std::string username_text() const override { return username; }
    std::string password_text() const override { return password; }
};

enum class PgStatus { NotInstalled, Installed, Started, Stopped };
std::string to_string(PgStatus status);
std::ostream& operator<<(std::ostream& os, PgStatus status);

struct PgError {
    enum class Kind { Archive, CreateDatabase, Database, DatabaseExists, Initialize, Start, Stop, Io };
    Kind kind = Kind::Io;
    std::string message;

    std::string to_string() const { return message; }
};
std::ostream& operator<<(std::ostream& os, const PgError& e);

// The process id in DATA_DIR/postmaster.pid when that process is the postmaster of DATA_DIR (by its
// command line): the running server's postmaster.
std::optional<int> postmaster_pid(const std::filesystem::path& data_dir);
// Whether process PID is a PostgreSQL server started on DATA_DIR.
bool is_postmaster_of(int pid, const std::filesystem::path& data_dir);

// "=" and the carried archive's version, built once per process.
const vastrel::VersionReq& default_version();
// N characters drawn uniformly from A-Z, a-z and 0-9 with a cryptographically secure generator.
std::string random_alphanumeric(std::size_t n);
// The carried archive's bytes.
std::span<const std::uint8_t> carried_archive();

class PgEmbedded {
  public:
    // An exact requirement (=MAJOR.MINOR.PATCH) puts the installation in a subdirectory named after it.
    static PgEmbedded create(PgSettings settings);
    ~PgEmbedded();
    PgEmbedded(PgEmbedded&& other) noexcept;
    PgEmbedded& operator=(PgEmbedded&&) = delete;
    PgEmbedded(const PgEmbedded&) = delete;
    PgEmbedded& operator=(const PgEmbedded&) = delete;

    const PgSettings& settings() const { return settings_; }

    // postmaster.pid exists and names the postmaster of this data directory.
    bool is_running() const;
    // The server on the settings' host and port answers a connection attempt.
    bool answers() const;
    bool is_initialized() const;
    std::optional<std::filesystem::path> find_installed_version() const;
    PgStatus status() const;

    [[nodiscard]] tl::expected<void, PgError> setup();
    [[nodiscard]] tl::expected<void, PgError> install();
    [[nodiscard]] tl::expected<void, PgError> initialize();
    [[nodiscard]] tl::expected<void, PgError> start();
    [[nodiscard]] tl::expected<void, PgError> stop();
    [[nodiscard]] tl::expected<bool, PgError> database_exists(const std::string& database_name) const;
    [[nodiscard]] tl::expected<void, PgError> create_database(const std::string& database_name) const;

    using CommandResult =
        tl::expected<std::pair<std::string, std::string>, postgresql_commands::PgCommandError>;
    CommandResult execute_command(const postgresql_commands::PgCtlBuilder& builder) const;
    CommandResult execute_command(const postgresql_commands::InitDbBuilder& builder) const;

  private:
    explicit PgEmbedded(PgSettings settings) : settings_(std::move(settings)) {}
    PgSettings settings_;
    bool moved_from_ = false;
};

}  // namespace postgresql_embedded
