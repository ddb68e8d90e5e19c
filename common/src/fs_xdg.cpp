/*
 * Finds the user's base directories from the environment, falling back to the home directory, and
 * the download directory from the user-dirs.dirs file. The lookups build on each other: home_dir
 * is the root, base_dir adds an XDG variable before it, and the application and download
 * directories start from those results. Nothing is cached, so each call sees the environment as it
 * is at that moment. The functions only compute paths: none creates a directory or checks that it
 * exists, and an empty optional means that no home could be found.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace common::fs {
namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    // Relative values are invalid by the XDG rules and ignored like unset ones.
    if (value == nullptr || *value != '/') {
        return std::nullopt;
    }
    // The path copies the text, which a later setenv may overwrite.
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> base_dir(const char* variable, const char* below_home) {
    if (auto dir = absolute_from_env(variable)) {
        return dir;
    }
    if (auto home = home_dir()) {
        return *home / below_home;
    }
    return std::nullopt;
}

// The value of a user-dirs.dirs line such as XDG_DOWNLOAD_DIR="$HOME/Downloads", in its shell quoting.
std::optional<std::filesystem::path> user_dir_value(std::string_view line,
                                                    const std::filesystem::path& home) {
    // Only the part from the first quote on is read; the caller has already matched the variable's
    // name.
    auto start = line.find('"');
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    std::string value;
    bool closed = false;
    for (auto i = start + 1; i < line.size(); ++i) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // value: my \"dl\" becomes my "dl".
        if (line[i] == '\\' && i + 1 < line.size()) {
            value.push_back(line[++i]);
        } else if (line[i] == '"') {
            closed = true;
            break;
        } else {
            value.push_back(line[i]);
        }
    }
    // A line without its closing quote is refused whole rather than taken as a shortened path.
    if (!closed) {
        return std::nullopt;
    }
    std::string_view rest = value;
    if (rest.starts_with("$HOME")) {
        rest.remove_prefix(5);
        // Something like $HOMEX/a names another variable, so it is refused and not read as the
        // home followed by "X/a".
        if (!rest.empty() && rest.front() != '/') {
            return std::nullopt;
        }
        // The slashes have to go, because joining home with an absolute path such as "/Downloads"
        // would drop home and give "/Downloads".
        while (!rest.empty() && rest.front() == '/') {
            rest.remove_prefix(1);
        }
        return rest.empty() ? home : home / rest;
    }
    if (rest.starts_with('/')) {
        return std::filesystem::path(rest);
    }
    return std::nullopt;
}

}  // namespace

// A HOME that is set and not empty wins, even if relative; otherwise the account entry of the real
// user is used.
std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, and 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // For a user without an entry the call returns 0 and leaves found null, so both are checked.
    // The strings of the entry lie in buffer, and the returned path copies pw_dir before buffer is
    // freed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
    return base_dir("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> cache_home() {
    return base_dir("XDG_CACHE_HOME", ".cache");
}
std::optional<std::filesystem::path> config_home() {
    return base_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    if (auto data = data_home()) {
        return *data / identifier;
    }
    return fallback_app_dir(identifier);
}

std::optional<std::filesystem::path> fallback_app_dir(std::string_view identifier) {
    if (auto home = home_dir()) {
        return *home / ".halvcrest" / identifier;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> download_dir() {
    auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    if (auto config = config_home()) {
        // If the file is missing the stream starts out failed, the loop does not run and the
        // default at the end applies.
        std::ifstream in(*config / "user-dirs.dirs");
        std::optional<std::filesystem::path> found;
        std::string line;
        while (std::getline(in, line)) {
            std::string_view text = line;
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
                text.remove_prefix(1);
            }
            if (text.starts_with("XDG_DOWNLOAD_DIR=")) {
                // 17 is the length of "XDG_DOWNLOAD_DIR=". A refused value does not clear an
                // earlier one: "/a" followed by "relative" still gives /a.
                if (auto value = user_dir_value(text.substr(17), *home)) {
                    found = value;  // like the shell that sources the file, the last line wins
                }
            }
        }
        if (found) {
            return found;
        }
    }
    return *home / "Downloads";
}

}  // namespace common::fs
