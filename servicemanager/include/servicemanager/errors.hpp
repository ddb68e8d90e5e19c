// The service manager's errors. Each displays as its kind's name, ": " and its content
// ("Archive: Download: IoError: No such file or directory (os error 2)").
#pragma once

#include <ostream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace service_manager {

// An operating-system error as the error texts show it: "No such file or directory (os error 2)".
std::string io_error_text(std::error_code error);

// Starting, stopping or checking a service's process.
struct SvcProcessError {
    enum class Kind { IoError, AlreadyRunning, NotStarted, Postgres, PostgresStatus, NotFound };
    Kind kind;
    std::string text;  // the system error's text, a name, a service key or a status
    std::string to_string() const;
};

struct SvcDownloadError {
    enum class Kind { HttpError, IoError, FileNameNotUrl, FileNameNoFile, PostgresNotInitialized, Other };
    Kind kind;
    std::string text;  // the client's or system's error text, the address or file name, a free text
    std::string to_string() const;
};

struct SvcUnpackError {
    enum class Kind { FileNotExits, IoError, ZipError, YamlSerialize, CopyError };
    Kind kind;
    std::string text;
    std::string to_string() const;
};

struct SvcArchiveError {
    enum class Kind { Download, UnPack, Service, PostgresDownload, SignalError };
    Kind kind;
    // Download: SvcDownloadError; UnPack: SvcUnpackError; Service: SvcProcessError;
    // PostgresDownload: the embedded PostgreSQL error's text; SignalError: nothing.
    std::variant<std::monostate, SvcDownloadError, SvcUnpackError, SvcProcessError, std::string> inner;

    static SvcArchiveError download(SvcDownloadError e) { return {Kind::Download, std::move(e)}; }
    static SvcArchiveError unpack(SvcUnpackError e) { return {Kind::UnPack, std::move(e)}; }
    static SvcArchiveError service(SvcProcessError e) { return {Kind::Service, std::move(e)}; }
    static SvcArchiveError postgres_download(std::string text) {
        return {Kind::PostgresDownload, std::move(text)};
    }
    static SvcArchiveError signal_error() { return {Kind::SignalError, std::monostate{}}; }
    std::string to_string() const;
};

// Reading the configuration and classifying model directories.
struct SvcConfigError {
    enum class Kind { IoError, NotPath, UnknowModelType, ConfigParse, ConfigVersionNotMatch };
    Kind kind;
    std::string text;  // the I/O error's, carried or JSON reader's text; empty for the version kind
    std::string to_string() const;
};

struct SvcError {
    enum class Kind {
        Archive,
        InitError,
        TcpBind,
        Install,
        ServiceNotFound,
        ModelParamNotFond,
        ModelNotInstalled,
        RemoveError,
        ProcessError,
        DepServiceNotStarted,
    };
    Kind kind;
    // Archive: SvcArchiveError; InitError: SvcConfigError; ProcessError: the requested job ids;
    // TcpBind, ServiceNotFound, RemoveError (the I/O error's text), DepServiceNotStarted: a text.
    std::variant<std::monostate, std::string, SvcArchiveError, SvcConfigError, std::vector<std::string>>
        payload;

    static SvcError archive(SvcArchiveError e) { return {Kind::Archive, std::move(e)}; }
    static SvcError init(SvcConfigError e) { return {Kind::InitError, std::move(e)}; }
    static SvcError with_text(Kind kind, std::string text) { return {kind, std::move(text)}; }
    static SvcError plain(Kind kind) { return {kind, std::monostate{}}; }
    static SvcError process(std::vector<std::string> ids) { return {Kind::ProcessError, std::move(ids)}; }
    std::string to_string() const;
};

std::ostream& operator<<(std::ostream& os, const SvcProcessError& e);
std::ostream& operator<<(std::ostream& os, const SvcDownloadError& e);
std::ostream& operator<<(std::ostream& os, const SvcUnpackError& e);
std::ostream& operator<<(std::ostream& os, const SvcArchiveError& e);
std::ostream& operator<<(std::ostream& os, const SvcConfigError& e);
std::ostream& operator<<(std::ostream& os, const SvcError& e);

}  // namespace service_manager
