/*
 * Renders the service manager's error types as text for people and logs. Each to_string starts
 * with the name of its kind and appends the detail; wrapping errors call to_string on the error
 * they hold, so prefixes pile up from the outside in. The stream operators print the same text.
 */
#include <servicemanager/errors.hpp>

#include <common/debug_text.hpp>

namespace service_manager {

namespace {

// Gives an empty string when the variant holds something other than text. get_if is used so that a
// mismatch shortens the message and does not throw.
template <class T>
std::string inner_text(const T& payload) {
    if (const auto* text = std::get_if<std::string>(&payload))
        return *text;
    return {};
}

}  // namespace

// Puts the numeric code after the system's message, as in "No such file or directory (os error
// 2)".
std::string io_error_text(std::error_code error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// The last kind leaves the switch and is handled by the final return, so every path returns a
// value. There is no default label, which lets the compiler warn when a new kind is not listed.
// The other to_string methods follow the same pattern.
std::string SvcProcessError::to_string() const {
    switch (kind) {
        case Kind::IoError:
            return "IoError: " + text;
        case Kind::AlreadyRunning:
            return "AlreadyRunning: " + text;
        case Kind::NotStarted:
            return "NotStarted: " + text;
        case Kind::Postgres:
            return "Postgres: " + text;
        case Kind::PostgresStatus:
            return "PostgresStatus: " + text;
        case Kind::NotFound:
            break;
    }
    return "NotFound: " + text;
}

std::string SvcDownloadError::to_string() const {
    switch (kind) {
        case Kind::HttpError:
            return "HttpError: " + text;
        case Kind::IoError:
            return "IoError: " + text;
        // The two file name faults share the prefix "FileName: " and differ in the second word.
        case Kind::FileNameNotUrl:
            return "FileName: NotUrl: " + text;
        case Kind::FileNameNoFile:
            return "FileName: NoFile: " + text;
        // Fixed wording; any text stored with this kind is not shown.
        case Kind::PostgresNotInitialized:
            return "Postgres: NotInitialized";
        case Kind::Other:
            break;
    }
    return "Other: " + text;
}

std::string SvcUnpackError::to_string() const {
    switch (kind) {
        case Kind::FileNotExits:
            return "FileNotExits: " + text;
        case Kind::IoError:
            return "IoError: " + text;
        case Kind::ZipError:
            return "ZipError: " + text;
        case Kind::YamlSerialize:
            return "YamlSerialize: " + text;
        case Kind::CopyError:
            break;
    }
    return "CopyError: " + text;
}

// kind and inner must agree: std::get throws std::bad_variant_access if, say, a Download error
// does not hold an SvcDownloadError. The text-only kind goes through inner_text, which tolerates a
// mismatch.
std::string SvcArchiveError::to_string() const {
    switch (kind) {
        case Kind::Download:
            return "Download: " + std::get<SvcDownloadError>(inner).to_string();
        case Kind::UnPack:
            return "UnPack: " + std::get<SvcUnpackError>(inner).to_string();
        case Kind::Service:
            return "Service: " + std::get<SvcProcessError>(inner).to_string();
        case Kind::PostgresDownload:
            return "PostgresDownload: " + inner_text(inner);
        case Kind::SignalError:
            break;
    }
    return "SignalError: Unable to register ctrl c signal listener";
}

// Unlike the other kinds, a version mismatch is printed without a kind prefix and without its
// text.
std::string SvcConfigError::to_string() const {
    switch (kind) {
        case Kind::IoError:
            return "IoError: " + text;
        case Kind::NotPath:
            return "NotPath: " + text;
        case Kind::UnknowModelType:
            return "UnknowModelType: " + text;
        case Kind::ConfigParse:
            return "ConfigParse: " + text;
        case Kind::ConfigVersionNotMatch:
            break;
    }
    return "Config Version Not Match";
}

// A failed download passes through three levels: SvcDownloadError gives "HttpError: timed out",
// SvcArchiveError puts "Download: " before it, and this adds "Archive: ". As there, the payload
// must match the kind.
std::string SvcError::to_string() const {
    switch (kind) {
        case Kind::Archive:
            return "Archive: " + std::get<SvcArchiveError>(payload).to_string();
        case Kind::InitError:
            return "InitError: " + std::get<SvcConfigError>(payload).to_string();
        case Kind::TcpBind:
            return "TcpBind: " + inner_text(payload);
        case Kind::Install:
            return "Install: Service length and port length is not match";
        case Kind::ServiceNotFound:
            return "ServiceNotFound: " + inner_text(payload);
        case Kind::ModelParamNotFond:
            return "ModelParamNotFond: Must specify the model name";
        case Kind::ModelNotInstalled:
            return "ModelNotInstalled: the model must be installed first";
        case Kind::RemoveError:
            // "IoError: " is added here, so the payload should carry just the plain text, such as
            // the result of io_error_text.
            return "RemoveError: IoError: " + inner_text(payload);
        case Kind::ProcessError: {
            std::vector<std::string> quoted;
            // Each id is quoted separately before joining, so an id that contains a comma or a
            // quote can still be told from its neighbours.
            for (const std::string& id : std::get<std::vector<std::string>>(payload))
                quoted.push_back(common::debug_text::quoted(id));
            return "ProcessError: not all uuid is exits: " + common::debug_text::list(quoted);
        }
        case Kind::DepServiceNotStarted:
            break;
    }
    return "DepServiceNotStarted: " + inner_text(payload);
}

std::ostream& operator<<(std::ostream& os, const SvcProcessError& e) {
    return os << e.to_string();
}
std::ostream& operator<<(std::ostream& os, const SvcDownloadError& e) {
    return os << e.to_string();
}
std::ostream& operator<<(std::ostream& os, const SvcUnpackError& e) {
    return os << e.to_string();
}
std::ostream& operator<<(std::ostream& os, const SvcArchiveError& e) {
    return os << e.to_string();
}
std::ostream& operator<<(std::ostream& os, const SvcConfigError& e) {
    return os << e.to_string();
}
std::ostream& operator<<(std::ostream& os, const SvcError& e) {
    return os << e.to_string();
}

}  // namespace service_manager
