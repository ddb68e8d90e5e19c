// Where the installer fetches from, the database password, the download time-outs and the expected
// SHA-256 digests of the fixed-address artefacts.
//
// The settings are environment variables read at each use:
//   TESSARY_DOWNLOAD_BASE  code-hosting site of the release downloads   (https://github.com)
//   TESSARY_RELEASE_API    release API                                  (https://api.github.com)
//   TESSARY_MODEL_SITE     model download site                          (https://models.tessary.app)
//   TESSARY_QDRANT_BASE    directory of the vector-store release
//   (https://github.com/qdrant/qdrant/releases/download/v1.13.4) TESSARY_OFFICE_BASE    office-suite mirror
//   (https://download.documentfoundation.org) KEL_DB_PASSWORD        PostgreSQL, the agent database address
//   and Redis's requirepass (plumtwigsalt)
#pragma once

#include <common/http_client.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace service_manager {

struct Settings {
    std::string download_base;
    std::string release_api;
    std::string model_site;
    std::string qdrant_base;
    std::string office_base;
    std::string db_password;
};

Settings current_settings();

// Time-outs of every download and release request: a stalled peer ends the job instead of hanging it.
struct DownloadLimits {
    std::chrono::milliseconds connect{30'000};
    std::uint32_t low_speed_limit = 1024;  // bytes per second
    std::chrono::seconds low_speed_time{60};
    // A site that takes the connection but sends no answer ends the download start after this.
    std::chrono::milliseconds head{30'000};
};
DownloadLimits download_limits();
void set_download_limits(DownloadLimits limits);

// File name -> 64 lower-case hexadecimal digits.
using DigestTable = std::map<std::string, std::string>;

// The table built into the program (the published digests are filled in here as they become known).
const DigestTable& builtin_digests();
// Replaces the built-in table for this process (the developer tools' --digests).
void replace_builtin_digests(DigestTable table);
// The digest expected for FILE_NAME, lower-case: HOME/digests.json (read at each call) over the built-in
// table.
std::optional<std::string> expected_digest(const std::filesystem::path& home, std::string_view file_name);
// "the built-in table, digests.json of the service home": where expected_digest looks.
inline constexpr std::string_view kLocalDigestPlaces = "the built-in table, digests.json of the service home";
// Adds FILE_NAME -> DIGEST to HOME/digests.json (a temporary file and a rename); a file that is not a
// digest table is left as it is.
void record_digest(const std::filesystem::path& home, std::string_view file_name, std::string_view digest);
// Reads a digest table from JSON text: an object of file name -> digest.
std::optional<DigestTable> parse_digest_table(std::string_view text);

bool is_sha256_hex(std::string_view text);
// TEXT as 64 lower-case hexadecimal digits when it is 64 hexadecimal digits of either case.
std::optional<std::string> normalized_digest(std::string_view text);

// A digest the site's answer carries: Repr-Digest's sha-256 member (":<base64>:"), else an X-Linked-Etag
// of 64 hexadecimal digits (quoted or not).
std::optional<std::string> digest_from_head(const common::http_client::Headers& headers);
// The first word of a "<file>.sha256" text when it is a digest.
std::optional<std::string> digest_from_sha256_file(std::string_view text);

}  // namespace service_manager
