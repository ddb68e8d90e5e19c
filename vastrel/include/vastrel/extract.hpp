// Unpacking a gzip-compressed tar held in memory, and the locked extraction into an installation directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/text.hpp"
#include "vastrel/error.hpp"

namespace vastrel {

using Bytes = std::span<const std::uint8_t>;
using Paths = std::vector<std::filesystem::path>;

// Ordered (expression, output directory) pairs; an archive entry goes to the directory of the first
// expression that matches its top-level path component, anywhere in the text.
class ExtractDirectories {
  public:
    void add_mapping(common::text::Regex expression, std::filesystem::path directory);
    [[nodiscard]] tl::expected<std::filesystem::path, ArchiveError> lookup(std::string_view text) const;
    std::string debug() const;
    bool empty() const { return mappings_.empty(); }

  private:
    std::vector<std::pair<common::text::Regex, std::filesystem::path>> mappings_;
};

// One mapping ".*" to DIRECTORY.
ExtractDirectories everything_to(const std::filesystem::path& directory);

// Writes the archive's entries below their mapped directories without their top-level component and
// returns the regular files written, in archive order. Entries that would land outside their directory
// ("..", links pointing out, writes through links) are skipped. Modes are applied without the setuid,
// setgid and sticky bits.
[[nodiscard]] tl::expected<Paths, ArchiveError> tar_gz_extract(Bytes archive, ExtractDirectories directories);

// Streams the archive file into TARGET, each entry under its whole path, with the same guards, and
// without group and other write bits either.
tl::expected<Paths, ArchiveError> tar_gz_extract_file(const std::filesystem::path& archive,
                                                      const std::filesystem::path& target);

// Unpacks into a fresh temporary directory beside the installation directory (the mapping of ".") and
// renames it into place, under the lock file "postgresql-archive.lock" in the parent directory. An
// installation directory that exists already is left alone and nothing is unpacked.
[[nodiscard]] tl::expected<Paths, ArchiveError> razorud_extract(Bytes archive,
                                                                ExtractDirectories directories);

struct LockAttempts {
    int count = 30;
    std::chrono::milliseconds pause{1000};
};
// Creates or truncates DIR/postgresql-archive.lock, first removing a stale one (older than 300 seconds, or
// dated in the future).
[[nodiscard]] tl::expected<std::filesystem::path, ArchiveError> acquire_lock(const std::filesystem::path& dir,
                                                                             LockAttempts attempts = {});
inline constexpr std::string_view kLockFileName = "postgresql-archive.lock";

}  // namespace vastrel
