#include <servicemanager/settings.hpp>

#include <common/json.hpp>
#include <common/log.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace service_manager {
namespace {

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

DigestTable& table() {
    // The published digests are not known here; users give them in digests.json of the service home.
    static DigestTable digests;
    return digests;
}

std::mutex& limits_mutex() {
    static std::mutex m;
    return m;
}

DownloadLimits& limits() {
    static DownloadLimits value;
    return value;
}

}  // namespace

Settings current_settings() {
    return Settings{
        without_trailing_slash(setting("TESSARY_DOWNLOAD_BASE", "https://github.com")),
        without_trailing_slash(setting("TESSARY_RELEASE_API", "https://api.github.com")),
        without_trailing_slash(setting("TESSARY_MODEL_SITE", "https://models.tessary.app")),
        without_trailing_slash(
            setting("TESSARY_QDRANT_BASE", "https://github.com/qdrant/qdrant/releases/download/v1.13.4")),
        without_trailing_slash(setting("TESSARY_OFFICE_BASE", "https://download.documentfoundation.org")),
        setting("KEL_DB_PASSWORD", "plumtwigsalt"),
    };
}

DownloadLimits download_limits() {
    std::lock_guard lock(limits_mutex());
    return limits();
}

void set_download_limits(DownloadLimits value) {
    std::lock_guard lock(limits_mutex());
    limits() = value;
}

const DigestTable& builtin_digests() {
    return table();
}

void replace_builtin_digests(DigestTable digests) {
    std::lock_guard lock(table_mutex());
    table() = std::move(digests);
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::optional<DigestTable> parse_digest_table(std::string_view text) {
    auto read = common::json::from_str<std::map<std::string, std::string>>(text);
    if (!read)
        return std::nullopt;
    return *read;
}

std::optional<std::string> expected_digest(const std::filesystem::path& home, std::string_view file_name) {
    std::optional<std::string> found;
    {
        std::lock_guard lock(table_mutex());
        if (auto it = table().find(std::string(file_name)); it != table().end())
            found = it->second;
    }
    const auto user_file = home / "digests.json";
    std::ifstream in(user_file, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (auto user = parse_digest_table(text.str())) {
            if (auto it = user->find(std::string(file_name)); it != user->end())
                found = it->second;
        } else {
            common::log::warn("service_manager::archive", "{} is not a JSON object of file name to digest",
                              user_file.string());
        }
    }
    return found;
}

}  // namespace service_manager
