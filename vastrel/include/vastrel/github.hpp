// The release repository at GitHub: release listing through the REST API, asset choice, download and digest
// check. Requests go through the download client, which retries transient failures with back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/backoff.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "vastrel/registry.hpp"

namespace vastrel {

struct GithubAsset {
    std::string url;
    std::int64_t id = 0;
    std::string node_id;
    std::string name;
    std::optional<std::string> label;  // GitHub sends null for an asset without a label
    std::string content_type;
    std::string state;
    std::int64_t size = 0;
    std::string browser_download_url;
};

struct GithubRelease {
    std::string url;
    std::string assets_url;
    std::string upload_url;
    std::string html_url;
    std::int64_t id = 0;
    std::string tag_name;
    std::optional<std::string> name;  // GitHub sends null for a release without a title
    bool draft = false;
    bool prerelease = false;
    std::vector<GithubAsset> assets;
};

void json_read(common::json::Reader& r, GithubAsset& out);
void json_read(common::json::Reader& r, GithubRelease& out);
// One page of the release listing: a JSON array of releases and nothing after it but white space.
[[nodiscard]] tl::expected<std::vector<GithubRelease>, common::json::Error> read_release_page(
    std::string_view body);

// Transient failures are retried three times, each after a random share of 1 s, 2 s, 4 s ... (at most
// 30 minutes).
inline constexpr common::BackoffPolicy kDownloadBackoff{.first = std::chrono::seconds(1),
                                                        .multiplier = 2.0,
                                                        .cap = std::chrono::minutes(30),
                                                        .jitter = common::Jitter::Full,
                                                        .spread = 0.0,
                                                        .max_retries = 3,
                                                        .max_elapsed = std::nullopt};

struct DownloadOptions {
    common::BackoffPolicy policy = kDownloadBackoff;
    // A request that cannot connect within this time, or that stays below `low_speed_limit` bytes per
    // second for `low_speed_time`, fails as a time-out, which is retried.
    std::chrono::milliseconds connect_timeout{30'000};
    std::uint32_t low_speed_limit = 1024;
    std::chrono::seconds low_speed_time{60};
    // The pause between attempts; a real sleep unless replaced (tests record the waits instead).
    common::http_client::Sleeper sleep;
    common::http_client::RandomSource random;
};

// A plain HTTP client behind a request-span layer and a retry layer.
class DownloadClient {
  public:
    explicit DownloadClient(DownloadOptions options = {});

    // A GET; the status is checked and the body read whole. Every failure is an IoFailure with its text.
    [[nodiscard]] tl::expected<common::http_client::Response, ArchiveError> get(
        const std::string& url, const common::http_client::Headers& headers) const;

  private:
    DownloadOptions options_;
    common::http_client::Client client_;
};

// The reason phrase of an HTTP status, empty when unknown.
std::string_view reason_phrase(long status);
// "HTTP status client error (404 Not Found) for url (URL)"; "server error" from 500 on.
std::string status_text(long status, const std::string& url);

struct GitHubSettings {
    // Scheme and host of the REST API.
    std::string api_base = "https://api.github.com";
    // The bearer token; the default settings take it from GITHUB_TOKEN, read once per process.
    std::optional<std::string> token;
    // The token goes only to the API host, and only over https unless this is set (loopback tests).
    bool token_over_plain_http = false;
    // The listing stops after this many pages even if they are not empty.
    int max_pages = 100;
    DownloadOptions download;
};

// The settings that repositories made through the registry use. Thread-safe.
GitHubSettings default_github_settings();
void set_default_github_settings(GitHubSettings settings);

class GitHub final : public Repository {
  public:
    [[nodiscard]] static tl::expected<GitHub, ArchiveError> create(const std::string& url);
    [[nodiscard]] static tl::expected<GitHub, ArchiveError> create(const std::string& url,
                                                                   GitHubSettings settings);

    const std::string& url() const { return url_; }
    const std::string& releases_url() const { return releases_url_; }

    std::string debug() const override;
    std::string name() const override;
    [[nodiscard]] tl::expected<Version, ArchiveError> get_version(
        const VersionReq& version_req) const override;
    [[nodiscard]] tl::expected<Archive, ArchiveError> get_archive(
        const VersionReq& version_req) const override;

    [[nodiscard]] tl::expected<GithubRelease, ArchiveError> get_release(const VersionReq& version_req) const;
    struct Assets {
        GithubAsset archive;
        std::optional<GithubAsset> digest;
        HasherFn hasher = nullptr;
    };
    [[nodiscard]] tl::expected<Assets, ArchiveError> get_asset(const Version& version,
                                                               const GithubRelease& release) const;
    common::http_client::Headers request_headers(const std::string& request_url) const;

  private:
    GitHub(std::string url, std::string releases_url, GitHubSettings settings)
        : url_(std::move(url)), releases_url_(std::move(releases_url)), settings_(std::move(settings)) {}
    std::string url_;
    std::string releases_url_;
    GitHubSettings settings_;
};

// The version a release tag names: the text from its first numeric character on, as a strict version.
[[nodiscard]] tl::expected<Version, ArchiveError> version_from_tag(std::string_view tag);

// Decodes a downloaded text by the charset its Content-Type names (UTF-8 by default); a byte-order mark
// overrides it; bytes that do not decode are replaced.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type);

inline constexpr std::string_view kUserAgent = "vastrel/0.18.2";

}  // namespace vastrel
