/*
 * Supplies the download settings, the speed and time limits, and the expected SHA-256 digests of
 * files. Settings come from environment variables with fallbacks, while limits and the built-in
 * digest table are process-wide values behind mutexes. A digest lookup starts with the built-in
 * table and lets an entry in digests.json under the given home override it; record_digest writes
 * new entries to that same file. The digest_from functions draw a digest from response headers or
 * from the text of a checksum file, and their results come out as 64 lower-case hexadecimal
 * characters or as nothing.
 */
#include <servicemanager/errors.hpp>
#include <servicemanager/settings.hpp>

#include <common/fs.hpp>
#include <common/json.hpp>
#include <common/log.hpp>
#include <common/text.hpp>

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace service_manager {
namespace {

// A variable that is set but empty counts as unset, so exporting an empty value brings the
// fallback back.
std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// The lower-case hexadecimal of 32 bytes given in base64, else nothing.
std::optional<std::string> hex_of_base64(std::string_view text) {
    // Base64 turns each 3 bytes into 4 characters, so 32 bytes need 11 groups, that is 44
    // characters ending in a single "=".
    if (text.size() != 44)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as a zero byte, so it writes and reports 11 * 3 = 33
    // bytes. The buffer needs that extra byte although only the first 32 are used.
    unsigned char out[33];
    // Exactly one "=" must close the text. Two would mean 31 bytes of data, which the returned
    // length alone can't reveal, because it is 33 in both cases.
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33 ||
        text[43] != '=' || text[42] == '=')
        return std::nullopt;
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        // The high half of the byte goes first: 0xAF gives "a" (10) and then "f" (15).
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

// A function-local static is built on first use, so the table is ready even for a caller that runs
// during static initialisation.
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

// Reads the environment anew on each call, so nothing is cached here. The initialisers are
// positional and must keep the order of the fields in Settings.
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

// Returns a copy made under the lock, so a caller keeps one consistent set of limits even if
// set_download_limits runs meanwhile.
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

// Upper-case digits are refused on purpose: digests are compared as text, so one spelling must
// stand for one value. Use normalized_digest for input of either case.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::optional<std::string> normalized_digest(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!is_sha256_hex(out))
        return std::nullopt;
    return out;
}

// Checks only the shape, an object of strings. The values are not tested as digests here;
// expected_digest normalises them when they are looked up.
std::optional<DigestTable> parse_digest_table(std::string_view text) {
    auto read = common::json::from_str<std::map<std::string, std::string>>(text);
    if (!read)
        return std::nullopt;
    return *read;
}

namespace {

constexpr std::uint64_t kDigestTableLimit = 1024 * 1024;

// The user's table; nothing when the file is missing, and an error text when it cannot be used.
tl::expected<std::optional<DigestTable>, std::string> read_user_table(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return std::optional<DigestTable>();
    auto text = common::fs::read_file(file, kDigestTableLimit);
    if (!text)
        return tl::unexpected(common::fs::to_string(text.error()));
    auto table = parse_digest_table(*text);
    if (!table)
        return tl::unexpected(file.string() + " is not a JSON object of file name to digest");
    return table;
}

// Held by record_digest over its whole read, change and write. Without it two downloads ending
// together could both read the old file, and the later write would lose the earlier entry.
std::mutex& record_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::optional<std::string> expected_digest(const std::filesystem::path& home, std::string_view file_name) {
    std::optional<std::string> found;
    {
        // The lock covers only the lookup and the copy of the entry, so it is not held while the
        // user's file is read.
        std::lock_guard lock(table_mutex());
        if (auto it = table().find(std::string(file_name)); it != table().end())
            found = it->second;
    }
    const auto user = read_user_table(home / "digests.json");
    // An unusable user file is only logged, and the built-in entry found above, if there is one,
    // still applies.
    if (!user) {
        common::log::warn("service_manager::archive", "{}", user.error());
    } else if (*user) {
        if (auto it = (*user)->find(std::string(file_name)); it != (*user)->end())
            found = it->second;
    }
    if (found) {
        // A well-formed digest is returned in lower case. Other text falls through and is returned
        // as it stands, so an entry that is no digest still differs from having no entry.
        if (auto digest = normalized_digest(*found))
            return digest;
    }
    return found;
}

void record_digest(const std::filesystem::path& home, std::string_view file_name, std::string_view digest) {
    constexpr std::string_view kTarget = "service_manager::archive";
    const auto file = home / "digests.json";
    std::lock_guard lock(record_mutex());
    auto user = read_user_table(file);
    // Stops before writing, so a file that exists but can't be read or parsed is not replaced by a
    // table holding just the new entry.
    if (!user) {
        common::log::warn(kTarget, "{}, so the digest of {} is not recorded", user.error(), file_name);
        return;
    }
    // A missing file starts an empty table. An existing entry for the same name is overwritten,
    // and the others are carried over.
    DigestTable table = user->value_or(DigestTable{});
    table[std::string(file_name)] = std::string(digest);
    common::json::Json out = common::json::Json::object();
    for (const auto& [name, value] : table)
        out[name] = value;
    if (auto written = common::fs::atomic_write(file, out.dump(2) + "\n"); !written)
        common::log::warn(kTarget, "can not record the digest of {} in {}: {}", file_name, file.string(),
                          io_error_text(written.error().code));
    else
        common::log::info(kTarget, "recorded the SHA-256 of {} in {}", file_name, file.string());
}

std::optional<std::string> digest_from_head(const common::http_client::Headers& headers) {
    if (auto repr = common::http_client::find_header(headers, "Repr-Digest")) {
        // A dictionary of algorithm = :base64:, e.g. "sha-512=:…:, sha-256=:…:".
        std::string_view rest = *repr;
        // Each turn cuts one member off the front. Without a comma the rest becomes empty, which
        // ends the loop; members with another algorithm or a malformed value are skipped and the
        // search goes on.
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view member = common::text::trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // Only the first "=" separates name from value, since the base64 text has a padding
            // "=" of its own.
            const auto eq = member.find('=');
            if (eq == std::string_view::npos || !common::text::ascii_iequals(member.substr(0, eq), "sha-256"))
                continue;
            std::string_view value = member.substr(eq + 1);
            // The size test keeps a lone ":" from passing as both the opening and the closing
            // colon.
            if (value.size() < 2 || value.front() != ':' || value.back() != ':')
                continue;
            if (auto digest = hex_of_base64(value.substr(1, value.size() - 2)))
                return digest;
        }
    }
    // Consulted only when Repr-Digest gave no usable SHA-256. The weak mark "W/" and the quotes
    // are peeled off, and the tag counts only if 64 hexadecimal digits remain, so other kinds of
    // tag are ignored.
    if (auto etag = common::http_client::find_header(headers, "X-Linked-Etag")) {
        std::string_view value = common::text::trim(*etag);
        if (value.starts_with("W/"))
            value.remove_prefix(2);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (auto digest = normalized_digest(value))
            return digest;
    }
    return std::nullopt;
}

std::optional<std::string> digest_from_sha256_file(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return std::nullopt;
    // Takes the first word, so both a bare digest and the "digest  name" lines of sha256sum work.
    // Stopping at "*" also covers a binary-mode mark that directly follows the digest.
    const auto end = text.find_first_of(" \t\r\n*", begin);
    return normalized_digest(text.substr(begin, end == std::string_view::npos ? end : end - begin));
}

}  // namespace service_manager
