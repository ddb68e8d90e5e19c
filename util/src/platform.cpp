#include "platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace util::detail {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = env_value("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> xdg_data_home() {
    if (auto data = env_value("XDG_DATA_HOME"); data && std::filesystem::path(*data).is_absolute()) {
        return std::filesystem::path(*data);
    }
    if (auto home = home_dir()) {
        return *home / ".local" / "share";
    }
    return std::nullopt;
}

namespace {

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads" (only "$HOME" is expanded).
std::optional<std::filesystem::path> download_dir_from_line(std::string_view line) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    if (!line.starts_with(key)) {
        return std::nullopt;
    }
    line.remove_prefix(key.size());
    if (line.size() < 2 || line.front() != '"') {
        return std::nullopt;
    }
    auto end = line.find('"', 1);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string value(line.substr(1, end - 1));
    if (value.starts_with("$HOME")) {
        auto home = home_dir();
        if (!home) {
            return std::nullopt;
        }
        value = home->string() + value.substr(5);
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::optional<std::filesystem::path> xdg_download_dir() {
    if (auto dir = env_value("XDG_DOWNLOAD_DIR"); dir && std::filesystem::path(*dir).is_absolute()) {
        return std::filesystem::path(*dir);
    }
    std::filesystem::path config;
    if (auto value = env_value("XDG_CONFIG_HOME"); value && std::filesystem::path(*value).is_absolute()) {
        config = *value;
    } else if (auto home = home_dir()) {
        config = *home / ".config";
    } else {
        return std::nullopt;
    }
    std::ifstream file(config / "user-dirs.dirs");
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(file, line);) {
        if (auto dir = download_dir_from_line(line)) {
            found = dir;
        }
    }
    return found;
}

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto length = utf8_sequence_length(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto length = utf8_sequence_length(bytes);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace util::detail
