// The release client: the latest release of a repository through the release API, the asset download
// with its digest check, and the release cache github.json that tells whether a cached asset is current.
// The access token comes from GITHUB_ACCESS_TOKEN, read at each use, and goes only to the API host, over
// https or to loopback.
#pragma once

#include <servicemanager/archive.hpp>
#include <servicemanager/release.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace service_manager {

asio::awaitable<tl::expected<GithubConfig, std::string>> read_github_config(std::filesystem::path path);
// Written through a temporary file and a rename.
asio::awaitable<tl::expected<void, std::string>> save_github_config(std::filesystem::path path,
                                                                    const GithubConfig& config);

asio::awaitable<bool> need_download(std::filesystem::path github_json, std::string latest_tag,
                                    std::string_view file_name, const std::filesystem::path& cache_file,
                                    std::uint64_t latest_size);

// The recorded size of FILE_NAME in CACHE_PATH/github.json as decimal text, else
// "invalid-github-check-sum".
asio::awaitable<std::string> github_archive_checksum(const std::filesystem::path& cache_path,
                                                     std::string file_name);

tl::expected<std::string, SvcDownloadError> github_token();

// A release of a repository on the code-hosting site, by its tag.
struct ReleaseTag {
    std::string owner;
    std::string repo;
    std::string tag;
    bool operator==(const ReleaseTag&) const = default;
};

// The release a download address ".../OWNER/REPO/releases/download/TAG/FILE" names, if it has that form.
std::optional<ReleaseTag> release_tag_of(std::string_view url);

// The SHA-256 the release API gives for the asset FILE_NAME of the release TAG (GET
// /repos/{owner}/{repo}/releases/tags/{tag}): the asset's "digest" field, else its "<name>.sha256"
// asset. The token rules of the latest-release lookup apply.
asio::awaitable<tl::expected<std::string, SvcDownloadError>> release_asset_digest(ReleaseTag tag,
                                                                                  std::string file_name);

struct ReleaseSpec {
    std::string owner;
    std::string repo;
    std::string file_name;
};

asio::awaitable<tl::expected<Started, SvcDownloadError>> fetch_latest_release_asset(
    std::filesystem::path cache_path, std::filesystem::path github_json, const ReleaseSpec& spec);

// A package released on the code-hosting site: cached by size against github.json, fetched as the
// latest release's asset of that name, unpacked as tar.gz.
class GithubArchive : public Archive {
  public:
    GithubArchive(ReleaseSpec spec, std::filesystem::path target_path, std::filesystem::path cache_path);

    std::string url() const override { return {}; }  // fetched through the release API instead
    std::string file_name() const override { return spec_.file_name; }
    std::filesystem::path cache_path() const override { return cache_path_; }
    std::filesystem::path target_path() const override { return target_path_; }
    const ReleaseSpec& spec() const { return spec_; }

    asio::awaitable<std::string> expected_checksum() const override;
    // The cache file's length in decimal.
    asio::awaitable<tl::expected<std::string, std::error_code>> file_checksum() const override;
    asio::awaitable<tl::expected<Started, SvcDownloadError>> fetch() const override;

  private:
    ReleaseSpec spec_;
    std::filesystem::path target_path_;
    std::filesystem::path cache_path_;
};

enum class AgentProgram { Server, LocalSync, PipelineJob };

class KelAgentArchive final : public GithubArchive {
  public:
    KelAgentArchive(const std::filesystem::path& home, AgentProgram program);
    AgentProgram program() const { return program_; }
    std::filesystem::path binary;
    std::filesystem::path env_path;
    std::filesystem::path log_path;

  private:
    AgentProgram program_;
};

class TessaryArchive final : public GithubArchive {
  public:
    explicit TessaryArchive(const std::filesystem::path& home);
    std::filesystem::path binary;
    std::filesystem::path env_path;
    std::filesystem::path log_path;
    // Moves target/release/server and .env.local into place and checks both files.
    asio::awaitable<tl::expected<void, SvcArchiveError>> post_unpack() const override;
};

class QuendaArchive final : public GithubArchive {
  public:
    explicit QuendaArchive(const std::filesystem::path& home);
    std::filesystem::path binary;
    std::filesystem::path log_path;
};

KelAgentArchive kelagent_archive_new(const std::filesystem::path& home, AgentProgram program);
TessaryArchive tessary_archive_new(const std::filesystem::path& home);
QuendaArchive quenda_archive_new(const std::filesystem::path& home);

}  // namespace service_manager
