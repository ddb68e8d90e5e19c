/*
 * Manages one local PostgreSQL cluster through its files on disk, the pg_ctl and initdb programs
 * and libpq connections. setup() finds or installs the binaries and initialises the data
 * directory; start() comes after it, and the database calls need a server that answers. The
 * cluster's state is not cached: status() works it out afresh from the files and the process list.
 * What is settled on the way, such as the exact version, the installation directory or a chosen
 * port, is written back to settings_, where later calls read it. The destructor stops a running
 * server and deletes a temporary cluster's data.
 */
#include "postgresql_embedded/pg_embedded.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include <libpq-fe.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "postgresql_embedded/carried_archive_version.hpp"
#include "tessary_resources/postgresql_archive.hpp"
#include "vastrel/vastrel.hpp"

namespace postgresql_embedded {
namespace {

namespace fs = std::filesystem;
using postgresql_commands::InitDbBuilder;
using postgresql_commands::PgCtlBuilder;
using postgresql_commands::PgCtlMode;
using postgresql_commands::PgCtlShutdownMode;

constexpr std::string_view kTarget = "postgresql_embedded::postgresql";

std::string text(const fs::path& p) {
    return common::fs::path_text(p);
}

PgError archive_error(const vastrel::ArchiveError& e) {
    return {PgError::Kind::Archive, e.to_string()};
}

// A new private directory in the system temporary directory, ".tmp" and six random characters.
std::optional<fs::path> fresh_temporary_dir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return std::nullopt;
    // mkdtemp writes the chosen name over the six X's, so it needs a mutable string, and creates
    // the directory with access for its owner only.
    std::string pattern = (base / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    return fs::path(pattern);
}

fs::path current_dir_or_dot() {
    std::error_code ec;
    auto dir = fs::current_path(ec);
    return ec ? fs::path(".") : dir;
}

// stat follows symbolic links, so a dangling link counts as absent. So does a path that cannot be
// examined for another reason, such as a parent directory without search permission.
bool present(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Inside single quotes a POSIX shell treats just the quote itself as special. Each one therefore
// closes the string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'. An
// empty value becomes '' and so remains an argument.
std::string shell_quote(const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// libpq ends its messages with a newline, which would break up the one-line errors built from
// them. A null message gives an empty string.
std::string trimmed(const char* message) {
    std::string out = message ? message : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// One connection to the administrative database as the superuser, from keyword parameters so that no value
// is ever parsed as part of a connection string.
struct Connection {
    PGconn* conn = nullptr;
    // libpq wants PQfinish even after a failed attempt, so the handle is released whatever
    // PQstatus reported.
    ~Connection() {
        if (conn)
            PQfinish(conn);
    }
};

// Keywords and values are paired by position and both arrays end with nullptr, so a new parameter
// goes at the same place in each. The user is always "postgres", the superuser that initialize()
// creates, and not settings.username. The last argument, 0, keeps dbname a plain name instead of a
// connection string to expand.
[[nodiscard]] tl::expected<std::unique_ptr<Connection>, PgError> pg_connect(const PgSettings& settings) {
    // Kept in a named variable because the values array holds a pointer into it until the
    // connection is made.
    const std::string port = std::to_string(settings.port);
    const char* keywords[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char* values[] = {settings.host.c_str(),
                            port.c_str(),
                            "postgres",
                            settings.password.c_str(),
                            "postgres",
                            "30",
                            nullptr};
    auto connection = std::make_unique<Connection>();
    connection->conn = PQconnectdbParams(keywords, values, 0);
    if (connection->conn == nullptr)
        return tl::unexpected(PgError{PgError::Kind::Database, "out of memory"});
    // A handle comes back even when connecting failed, so the status has to be tested separately.
    // The message is copied into the error before the connection that owns it is closed.
    if (PQstatus(connection->conn) != CONNECTION_OK)
        return tl::unexpected(PgError{PgError::Kind::Database, trimmed(PQerrorMessage(connection->conn))});
    return connection;
}

}  // namespace

std::string to_string(PgStatus status) {
    switch (status) {
        case PgStatus::NotInstalled:
            return "NotInstalled";
        case PgStatus::Installed:
            return "Installed";
        case PgStatus::Started:
            return "Started";
        case PgStatus::Stopped:
            return "Stopped";
    }
    return "";
}

std::ostream& operator<<(std::ostream& os, PgStatus status) {
    return os << to_string(status);
}
std::ostream& operator<<(std::ostream& os, const PgError& e) {
    return os << e.to_string();
}

std::string random_alphanumeric(std::size_t n) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(n);
    unsigned char buffer[64];
    // A round can yield fewer characters than the bytes it drew, since bytes 248 to 255 are
    // dropped, so drawing goes on until n characters are there. Byte 247 is the highest one used:
    // 247 % 62 = 61, the last character of the alphabet, "9". With n = 0 nothing is drawn.
    while (out.size() < n) {
        const ssize_t got = ::getrandom(buffer, sizeof buffer, 0);
        if (got <= 0)
            continue;
        for (ssize_t i = 0; i < got && out.size() < n; ++i) {
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (buffer[i] < 248)
                out += kAlphabet[buffer[i] % 62];
        }
    }
    return out;
}

// The leading "=" asks for exactly the carried version; install() compares settings_.version with
// this value to decide between the carried archive and a download. kCarriedArchiveVersion must be
// a version that parses.
const vastrel::VersionReq& default_version() {
    static const vastrel::VersionReq version = [] {
        auto req = vastrel::VersionReq::parse(std::string("=") + kCarriedArchiveVersion);
        common::log::debug(kTarget, "Bundled installation archive version {}", kCarriedArchiveVersion);
        return *req;
    }();
    return version;
}

std::span<const std::uint8_t> carried_archive() {
    for (const auto& entry : tessary_resources::postgresql_archive()) {
        if (entry.name == "postgresql/archive.tar.gz")
            return entry.bytes;
    }
    // An empty span means that no entry has the expected name.
    return {};
}

// Creates the temporary directories on disk right away, so each call leaves new ones behind. The
// port stays 0, which makes start() choose one.
PgSettings PgSettings::make_default() {
    PgSettings s;
    std::error_code ec;
    fs::path home;
    // Without a home directory the current one is used; if that cannot be read either, home stays
    // empty and the installation path is relative.
    if (auto h = common::fs::home_dir())
        home = *h;
    else if (auto cwd = fs::current_path(ec); !ec)
        home = cwd;
    // The password file gets a directory apart from the data directory, because initdb refuses a
    // data directory that already has files in it.
    const auto password_dir = fresh_temporary_dir();
    s.password_file = (password_dir ? *password_dir : current_dir_or_dot()) / ".pgpass";
    const auto data_dir = fresh_temporary_dir();
    s.data_dir = data_dir ? *data_dir : current_dir_or_dot() / random_alphanumeric(16);
    s.password = random_alphanumeric(16);
    s.releases_url = std::string(vastrel::kDefaultReleasesUrl);
    s.version = default_version();
    s.installation_dir = home / ".varrow" / "postgresql";
    // The socket shares the password file's private directory, and falls back to the data
    // directory if that one could not be created.
    s.unix_socket_dir = password_dir ? *password_dir : s.data_dir;
    return s;
}

PgEmbedded PgEmbedded::create(PgSettings settings) {
    // An exact requirement has its minor and patch numbers set, which is why they are read without
    // a test.
    if (settings.version.is_exact()) {
        const auto& c = settings.version.comparators[0];
        const std::string version =
            std::to_string(c.major) + "." + std::to_string(*c.minor) + "." + std::to_string(*c.patch);
        // The comparison keeps the version from being appended twice: for 1.2.3, "/pg" becomes
        // "/pg/1.2.3", while "/pg/1.2.3" stays as it is.
        if (settings.installation_dir.filename() != version)
            settings.installation_dir /= version;
    }
    return PgEmbedded(std::move(settings));
}

PgEmbedded::PgEmbedded(PgEmbedded&& other) noexcept : settings_(std::move(other.settings_)) {
    // Without the mark, the destructor of the moved-from object would go on to stop the server and
    // delete the files that now belong to the new one.
    other.moved_from_ = true;
}

namespace {

// The first line of postmaster.pid, when it is a process id.
std::optional<pid_t> pid_in(const fs::path& pid_file) {
    std::ifstream in(pid_file);
    // Read into a long first and then checked against the range of pid_t, so an oversized number
    // is refused instead of being cut down to some other process's id. A missing, empty or
    // non-numeric file gives no value, and so do zero and negative numbers.
    long pid = 0;
    if (in >> pid && pid > 0 && pid <= std::numeric_limits<pid_t>::max())
        return static_cast<pid_t>(pid);
    return std::nullopt;
}

// The command line of a process, its arguments in order; empty when it cannot be read.
std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // Linux ends each argument in cmdline with a zero byte, so splitting there keeps spaces inside
    // an argument: "postgres", "-D" and "/my data" come back as three entries.
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(std::move(arg));
    return args;
}

}  // namespace

// Asks the process itself instead of trusting the number, since process ids are reused. The
// program's name must fit and one of its -D arguments must lead to data_dir. A process that is
// gone or cannot be read gives false.
bool is_postmaster_of(int pid, const fs::path& data_dir) {
    const auto args = command_line(static_cast<pid_t>(pid));
    if (args.empty())
        return false;
    const std::string program = fs::path(args[0]).filename().string();
    if (program != "postgres" && program != "postmaster")
        return false;
    // pg_ctl starts it as `postgres -D DATA_DIR ...`; a relative directory is the process's own.
    const fs::path cwd = "/proc/" + std::to_string(pid) + "/cwd";
    // The bound i + 1 leaves out a -D in last place, which has no directory after it.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-D")
            continue;
        std::error_code ec;
        // Joining cwd with an absolute argument gives the argument itself, so both forms work.
        // equivalent compares the directories and not their spelling, so a symbolic link to
        // data_dir matches too; an error counts as no match.
        if (fs::equivalent(cwd / args[i + 1], data_dir, ec))
            return true;
    }
    return false;
}

// Stricter than is_running() for a file that holds no process id yet: here it gives no value,
// there it counts as running.
std::optional<int> postmaster_pid(const fs::path& data_dir) {
    const auto pid = pid_in(data_dir / "postmaster.pid");
    if (!pid || !is_postmaster_of(*pid, data_dir))
        return std::nullopt;
    return *pid;
}

bool PgEmbedded::is_running() const {
    const fs::path pid_file = settings_.data_dir / "postmaster.pid";
    if (!present(pid_file))
        return false;
    // A file left by a server that crashed names a process that is gone, or after a reboot one that is
    // something else; that server is not running. A file without a pid yet is being written by a start.
    const auto pid = pid_in(pid_file);
    // No pid yet counts as running, so the cluster is not reported as stopped while a start is
    // under way.
    return !pid || is_postmaster_of(*pid, settings_.data_dir);
}

// Needs no user or password, as a ping does not log in. It shows that some server answers at the
// address, not that it is this cluster's; is_running() answers that question.
bool PgEmbedded::answers() const {
    const std::string port = std::to_string(settings_.port);
    const char* keywords[] = {"host", "port", "dbname", "connect_timeout", nullptr};
    const char* values[] = {settings_.host.c_str(), port.c_str(), "postgres", "5", nullptr};
    const PGPing ping = PQpingParams(keywords, values, 0);
    // PQPING_REJECT comes from a server that is up but takes no connections at the moment, for
    // instance during startup, so it counts as an answer.
    return ping == PQPING_OK || ping == PQPING_REJECT;
}

bool PgEmbedded::is_initialized() const {
    // initdb writes postgresql.conf into the data directory, so its presence is taken as the sign
    // of an initialised cluster.
    return present(settings_.data_dir / "postgresql.conf");
}

std::optional<fs::path> PgEmbedded::find_installed_version() const {
    const auto& dir = settings_.installation_dir;
    // Handles an installation directory that is itself named after a version, as create() arranges
    // for an exact requirement. Otherwise the subdirectories are searched below.
    if (const auto own = vastrel::Version::parse(dir.filename().string());
        own && settings_.version.matches(*own) && present(dir))
        return dir;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An installation directory that does not exist or cannot be opened means that nothing is
    // installed, not an error.
    if (ec)
        return std::nullopt;
    std::optional<std::pair<vastrel::Version, fs::path>> best;
    for (const auto& entry : it) {
        std::error_code entry_ec;
        // is_directory follows links, so symbolic links need their own test to be left out. An
        // entry that cannot be examined is skipped and the search goes on.
        if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec) || entry_ec)
            continue;
        const auto version = vastrel::Version::parse(entry.path().filename().string());
        if (!version || !settings_.version.matches(*version))
            continue;
        // Compared as versions and not as text, so 1.10.0 wins over 1.9.0, which a comparison of
        // names would put the other way round.
        if (!best || *version > best->first)
            best = std::make_pair(*version, entry.path());
    }
    if (!best)
        return std::nullopt;
    return best->second;
}

// The tests run from the furthest state back, because a running cluster is also an initialised
// one. Stopped therefore says nothing about whether the binaries are still there.
PgStatus PgEmbedded::status() const {
    common::log::Span span("status");
    if (is_running())
        return PgStatus::Started;
    if (is_initialized())
        return PgStatus::Stopped;
    if (find_installed_version())
        return PgStatus::Installed;
    return PgStatus::NotInstalled;
}

PgEmbedded::CommandResult PgEmbedded::execute_command(const PgCtlBuilder& builder) const {
    common::log::Span span("execute_command", {{"program", builder.program_name()}});
    return postgresql_commands::run(builder.build());
}

PgEmbedded::CommandResult PgEmbedded::execute_command(const InitDbBuilder& builder) const {
    common::log::Span span("execute_command", {{"program", builder.program_name()}});
    return postgresql_commands::run(builder.build());
}

tl::expected<void, PgError> PgEmbedded::setup() {
    common::log::Span span("setup");
    if (auto found = find_installed_version()) {
        // The match may be a version's subdirectory, and binary_dir() is derived from this field,
        // so the builders would look in the wrong place without the update. install() sets the
        // field itself.
        settings_.installation_dir = *found;
    } else if (auto installed = install(); !installed) {
        return installed;
    }
    // An initialised data directory is left untouched, so setup() can be called again on a
    // finished cluster.
    if (is_initialized())
        return {};
    return initialize();
}

tl::expected<void, PgError> PgEmbedded::install() {
    common::log::Span span("install");
    common::log::debug(kTarget, "Starting installation process for version {}",
                       settings_.version.to_string());
    if (!settings_.version.is_exact()) {
        // A loose requirement is settled to one version from the releases first. Pinning it in
        // settings_ and naming the directory after it gives the same layout that create() makes
        // for an exact requirement.
        const auto version = vastrel::get_version(settings_.releases_url, settings_.version);
        if (!version)
            return tl::unexpected(archive_error(version.error()));
        const auto exact = vastrel::exact_version_req(*version);
        if (!exact)
            return tl::unexpected(archive_error(exact.error()));
        settings_.version = *exact;
        settings_.installation_dir /= version->to_string();
    }
    // Must come after the step above, which may have changed the directory. An existing directory
    // counts as installed and ends the work before anything is downloaded.
    if (present(settings_.installation_dir)) {
        common::log::debug(kTarget, "Installation directory already exists");
        return {};
    }
    // Owns the downloaded data that bytes only refers to, so it is declared outside the branch and
    // lives until extract() has finished.
    std::vector<std::uint8_t> downloaded;
    std::span<const std::uint8_t> bytes;
    if (settings_.version == default_version()) {
        common::log::debug(kTarget, "Using bundled installation archive");
        bytes = carried_archive();
    } else {
        auto archive = vastrel::get_archive(settings_.releases_url, settings_.version);
        if (!archive)
            return tl::unexpected(archive_error(archive.error()));
        const auto exact = vastrel::exact_version_req(archive->first);
        if (!exact)
            return tl::unexpected(archive_error(exact.error()));
        // Pinned to the version that came with the archive, so that settings_ names what is really
        // unpacked.
        settings_.version = *exact;
        downloaded = std::move(archive->second);
        bytes = downloaded;
    }
    const auto extracted = vastrel::extract(settings_.releases_url, bytes, settings_.installation_dir);
    if (!extracted)
        return tl::unexpected(archive_error(extracted.error()));
    common::log::debug(kTarget, "Installed PostgreSQL version {} to {}", settings_.version.to_string(),
                       text(settings_.installation_dir));
    return {};
}

tl::expected<void, PgError> PgEmbedded::initialize() {
    common::log::Span span("initialize");
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as an existing file and is not
    // replaced. An existing file is kept with its contents, which must match settings_.password:
    // initdb takes the password from the file, but pg_connect() sends the one in the settings.
    if (::lstat(settings_.password_file.c_str(), &st) != 0) {
        // The password file is a secret: readable by its owner only.
        if (auto written = common::fs::atomic_write(settings_.password_file, settings_.password, 0600);
            !written)
            return tl::unexpected(PgError{PgError::Kind::Io, common::fs::to_string(written.error())});
    }
    common::log::debug(kTarget, "Initializing database {}", text(settings_.data_dir));
    auto builder = InitDbBuilder::from_settings(settings_);
    builder.pgdata = settings_.data_dir;
    // Replaces the name that from_settings() took from the settings, because pg_connect() logs in
    // as "postgres".
    builder.username = "postgres";
    // With password authentication initdb insists on being given a superuser password, so pwfile
    // has to be set along with it.
    builder.auth = "password";
    builder.pwfile = settings_.password_file;
    builder.encoding = "UTF8";
    if (auto result = execute_command(builder); !result)
        return tl::unexpected(PgError{PgError::Kind::Initialize, result.error().to_string()});
    common::log::debug(kTarget, "Initialized database {}", text(settings_.data_dir));
    return {};
}

tl::expected<void, PgError> PgEmbedded::start() {
    common::log::Span span("start");
    // Port 0 asks for a free one: the system assigns it when the socket is bound, and getsockname
    // reads it back. The choice stays in settings_, so connections and later starts use the same
    // port.
    if (settings_.port == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return tl::unexpected(PgError{PgError::Kind::Io, std::generic_category().message(errno)});
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // Saved first, because close() may overwrite errno. The socket is closed on success
            // too, since the server has to bind the port itself.
            const int e = errno;
            ::close(fd);
            return tl::unexpected(PgError{PgError::Kind::Io, std::generic_category().message(e)});
        }
        ::close(fd);
        // The address holds the port in network byte order, so it is converted before use.
        settings_.port = ntohs(addr.sin_port);
    }
    common::log::debug(kTarget, "Starting database {} on port {}", text(settings_.data_dir), settings_.port);
    auto builder = PgCtlBuilder::from_settings(settings_);
    builder.mode = PgCtlMode::Start;
    builder.pgdata = settings_.data_dir;
    // Makes pg_ctl return once the server is ready or has failed, so a success here means that
    // connections can be made.
    builder.wait = true;
    builder.log = settings_.data_dir / "start.log";
    // fsync stays on for a cluster that is kept: turning it off risks the data after a crash.
    builder.options.push_back((settings_.temporary ? "-F -p " : "-p ") + std::to_string(settings_.port));
    // pg_ctl starts the server through a shell, so the directory is quoted to survive spaces and
    // quotes. An entry for the setting in configuration takes the place of this default.
    if (!settings_.unix_socket_dir.empty() && !settings_.configuration.contains("unix_socket_directories"))
        builder.options.push_back("-c unix_socket_directories=" +
                                  shell_quote(settings_.unix_socket_dir.string()));
    for (const auto& [key, value] : settings_.configuration)
        builder.options.push_back("-c " + key + "=" + value);
    builder.env("PGDATABASE", "");
    // The server refuses to start beside a pid file that names a live process; one that names anything but
    // the postmaster of this cluster is stale. The process it names is left alone.
    const fs::path pid_file = settings_.data_dir / "postmaster.pid";
    // A file without a readable process id is left in place, since another start may be writing
    // it.
    if (const auto pid = pid_in(pid_file); pid && !is_postmaster_of(*pid, settings_.data_dir)) {
        std::error_code ec;
        fs::remove(pid_file, ec);
        if (ec)
            return tl::unexpected(PgError{PgError::Kind::Start,
                                          "cannot remove the stale " + text(pid_file) + ": " + ec.message()});
        common::log::info(kTarget, "Removed the stale {} of process {}", text(pid_file), *pid);
    }
    std::error_code size_ec;
    // The log is appended to across starts, so its size before this attempt marks where the new
    // lines begin. If it holds 2000 bytes now, a failure is explained from byte 2000 on and not
    // with an older error. On a first start there is no file, size_ec is set and the tail is taken
    // from 0.
    const auto log_start = fs::file_size(*builder.log, size_ec);
    if (auto result = execute_command(builder); !result) {
        // The server's own log says why it would not start (a bad setting, a port taken, a damaged cluster).
        std::string why = result.error().to_string();
        if (auto tail = common::fs::log_tail(*builder.log, size_ec ? 0 : log_start); !tail.empty())
            why += "; last lines of " + text(*builder.log) + ": " + tail;
        return tl::unexpected(PgError{PgError::Kind::Start, std::move(why)});
    }
    common::log::debug(kTarget, "Started database {} on port {}", text(settings_.data_dir), settings_.port);
    return {};
}

// Fast mode ends open sessions instead of waiting for clients to leave, and wait holds the call
// until the server is down. With no server running, pg_ctl fails and the result is a Stop error.
tl::expected<void, PgError> PgEmbedded::stop() {
    common::log::Span span("stop");
    common::log::debug(kTarget, "Stopping database {}", text(settings_.data_dir));
    auto builder = PgCtlBuilder::from_settings(settings_);
    builder.mode = PgCtlMode::Stop;
    builder.pgdata = settings_.data_dir;
    builder.wait = true;
    builder.shutdown_mode = PgCtlShutdownMode::Fast;
    if (auto result = execute_command(builder); !result)
        return tl::unexpected(PgError{PgError::Kind::Stop, result.error().to_string()});
    common::log::debug(kTarget, "Stopped database {}", text(settings_.data_dir));
    return {};
}

PgEmbedded::~PgEmbedded() {
    if (moved_from_)
        return;
    // Judged by the data directory, so a server on it is stopped even if another object or process
    // started it.
    if (status() == PgStatus::Started) {
        auto builder = PgCtlBuilder::from_settings(settings_);
        builder.mode = PgCtlMode::Stop;
        builder.pgdata = settings_.data_dir;
        builder.wait = true;
        builder.shutdown_mode = PgCtlShutdownMode::Fast;
        auto command = builder.build();
        // The outputs are discarded, so the temporary file that run() needs is not involved and
        // the server has no pipe to hold. Nothing can be reported from a destructor anyway.
        command.set_stdout(common::process::Stdio::null()).set_stderr(common::process::Stdio::null());
        // Stopping on drop is best effort: the cluster may have stopped on its own.
        if (auto child = common::process::spawn(command))
            (void)child->wait();
    }
    // Comes after the wait above, so that the server is not still writing to the directory being
    // deleted. The installed binaries stay for later clusters. Errors go to ec because a
    // destructor must not throw.
    if (settings_.temporary) {
        std::error_code ec;
        fs::remove_all(settings_.data_dir, ec);
        fs::remove(settings_.password_file, ec);
    }
}

tl::expected<bool, PgError> PgEmbedded::database_exists(const std::string& database_name) const {
    common::log::Span span("database_exists", {{"database_name", "\"" + database_name + "\""}});
    common::log::debug(kTarget, "Checking if database {} exists for {}:{}", database_name, settings_.host,
                       settings_.port);
    auto connection = pg_connect(settings_);
    if (!connection)
        return tl::unexpected(connection.error());
    // The name travels as parameter $1, apart from the SQL text, so it needs no escaping and is
    // compared exactly, including upper and lower case.
    const char* params[] = {database_name.c_str()};
    PGresult* result =
        PQexecParams((*connection)->conn, "SELECT COUNT(*) FROM pg_database WHERE datname = $1", 1, nullptr,
                     params, nullptr, nullptr, 0);
    // COUNT gives one row even when nothing matches, so any other number of rows is treated as a
    // failure.
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
        std::string message = trimmed(PQresultErrorMessage(result));
        // libpq returns a null result when it could not send the query or ran out of memory. Its
        // result message is then empty and the reason is found on the connection.
        if (message.empty())
            message = trimmed(PQerrorMessage((*connection)->conn));
        // Frees the text that the result owns, so the message has to be copied before.
        PQclear(result);
        return tl::unexpected(PgError{PgError::Kind::DatabaseExists, message});
    }
    const long long count = std::strtoll(PQgetvalue(result, 0, 0), nullptr, 10);
    PQclear(result);
    // The result was requested as text, hence the conversion to a number. Database names are
    // unique in a cluster, so the count is 0 or 1.
    return count == 1;
}

// An existing database of that name makes the server refuse the statement, which comes back as a
// CreateDatabase error; database_exists() can be asked first.
tl::expected<void, PgError> PgEmbedded::create_database(const std::string& database_name) const {
    common::log::Span span("create_database", {{"database_name", "\"" + database_name + "\""}});
    common::log::debug(kTarget, "Creating database {} for {}:{}", database_name, settings_.host,
                       settings_.port);
    auto connection = pg_connect(settings_);
    if (!connection)
        return tl::unexpected(connection.error());
    PGconn* conn = (*connection)->conn;
    // The name goes into the statement as an identifier escaped by the client library.
    char* escaped = PQescapeIdentifier(conn, database_name.c_str(), database_name.size());
    if (escaped == nullptr)
        return tl::unexpected(PgError{PgError::Kind::CreateDatabase, trimmed(PQerrorMessage(conn))});
    // CREATE DATABASE takes no parameters, unlike the query in database_exists(), so the name must
    // be part of the text. The escaped form brings its own double quotes and doubles those inside:
    // my"db becomes "my""db". Quoting also preserves upper and lower case.
    const std::string statement = std::string("CREATE DATABASE ") + escaped;
    // libpq allocated the string, so libpq has to free it; the statement already holds a copy.
    PQfreemem(escaped);
    PGresult* result = PQexec(conn, statement.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        std::string message = trimmed(PQresultErrorMessage(result));
        if (message.empty())
            message = trimmed(PQerrorMessage(conn));
        PQclear(result);
        return tl::unexpected(PgError{PgError::Kind::CreateDatabase, message});
    }
    PQclear(result);
    common::log::debug(kTarget, "Created database {} for {}:{}", database_name, settings_.host,
                       settings_.port);
    return {};
}

}  // namespace postgresql_embedded
