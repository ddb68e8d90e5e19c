// Process-wide registries that choose, by releases URL, the repository, the asset matcher, the digest
// hasher and the extractor. A later registration takes precedence; the first entry whose predicate says
// yes wins. Each registry is filled with the default configuration on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "vastrel/error.hpp"
#include "vastrel/extract.hpp"
#include "vastrel/semver.hpp"

namespace vastrel {

struct Archive {
    std::string name;
    std::vector<std::uint8_t> bytes;
    Version version;
};

class Repository {
  public:
    virtual ~Repository() = default;
    virtual std::string debug() const = 0;
    virtual std::string name() const = 0;
    [[nodiscard]] virtual tl::expected<Version, ArchiveError> get_version(
        const VersionReq& version_req) const = 0;
    [[nodiscard]] virtual tl::expected<Archive, ArchiveError> get_archive(
        const VersionReq& version_req) const = 0;
};

using UrlPredicate = std::function<tl::expected<bool, ArchiveError>(const std::string& url)>;
using HasherPredicate =
    std::function<tl::expected<bool, ArchiveError>(const std::string& url, const std::string& extension)>;
using RepositoryConstructor =
    std::function<tl::expected<std::unique_ptr<Repository>, ArchiveError>(const std::string& url)>;
using MatcherFn = tl::expected<bool, ArchiveError> (*)(const std::string& url, const std::string& name,
                                                       const Version& version);
using ExtractorFn = tl::expected<Paths, ArchiveError> (*)(Bytes archive, ExtractDirectories directories);
using HasherFn = tl::expected<std::string, ArchiveError> (*)(Bytes bytes);

// Lookups in the global registries.
[[nodiscard]] tl::expected<std::unique_ptr<Repository>, ArchiveError> repository_registry_get(
    const std::string& url);
[[nodiscard]] tl::expected<MatcherFn, ArchiveError> matcher_registry_get(const std::string& url);
[[nodiscard]] tl::expected<ExtractorFn, ArchiveError> extractor_registry_get(const std::string& url);
[[nodiscard]] tl::expected<HasherFn, ArchiveError> hasher_registry_get(const std::string& url,
                                                                       const std::string& extension);

// Registrations in the global registries, at the front.
[[nodiscard]] tl::expected<void, ArchiveError> repository_registry_register(
    UrlPredicate predicate, RepositoryConstructor constructor);
[[nodiscard]] tl::expected<void, ArchiveError> matcher_registry_register(UrlPredicate predicate,
                                                                         MatcherFn matcher);
[[nodiscard]] tl::expected<void, ArchiveError> extractor_registry_register(UrlPredicate predicate,
                                                                           ExtractorFn extractor);
[[nodiscard]] tl::expected<void, ArchiveError> hasher_registry_register(HasherPredicate predicate,
                                                                        HasherFn hasher);

}  // namespace vastrel
