// The archive library's default configuration and entry points: find the PostgreSQL release that satisfies a
// version requirement, fetch its archive with the published digest checked, and unpack it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "vastrel/error.hpp"
#include "vastrel/extract.hpp"
#include "vastrel/registry.hpp"
#include "vastrel/semver.hpp"

namespace vastrel {

inline constexpr std::string_view kDefaultReleasesUrl = "https://github.com/Halvcrest/postgresql-binaries";
// The platform part of the archive asset names this build looks for.
inline constexpr std::string_view kAssetTarget = "x86_64-unknown-linux-gnu";

// Accepts exactly "postgresql-<version>-<target>.tar.gz"; the URL is not consulted.
[[nodiscard]] tl::expected<bool, ArchiveError> asset_matcher(const std::string& url, const std::string& name,
                                                             const Version& version);
// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
[[nodiscard]] tl::expected<std::string, ArchiveError> sha256_hasher(Bytes bytes);

[[nodiscard]] tl::expected<Version, ArchiveError> get_version(const std::string& url,
                                                              const VersionReq& version_req);
[[nodiscard]] tl::expected<std::pair<Version, std::vector<std::uint8_t>>, ArchiveError> get_archive(
    const std::string& url, const VersionReq& version_req);
[[nodiscard]] tl::expected<Paths, ArchiveError> extract(const std::string& url, Bytes bytes,
                                                        const std::filesystem::path& out_dir);

// "=" and the version: the requirement that accepts exactly that version.
[[nodiscard]] tl::expected<VersionReq, ArchiveError> exact_version_req(const Version& version);

}  // namespace vastrel
