/*
 * Entry points that ask a process-wide registry which implementation serves a releases URL, pass
 * the call on to it and hand a failed lookup back unchanged. Beside them stand the asset name
 * check and a builder for single-version requirements.
 */
#include "common/fs.hpp"
#include "common/log.hpp"
#include "vastrel/vastrel.hpp"

namespace vastrel {

// The whole name is compared, so a digest file that merely adds ".sha256" to the archive's name is
// refused.
tl::expected<bool, ArchiveError> asset_matcher(const std::string&, const std::string& name,
                                               const Version& version) {
    return name == "postgresql-" + version.to_string() + "-" + std::string(kAssetTarget) + ".tar.gz";
}

tl::expected<Version, ArchiveError> get_version(const std::string& url, const VersionReq& version_req) {
    common::log::Span span("get_version", {{"url", url}, {"version_req", version_req.to_string()}});
    const auto repository = repository_registry_get(url);
    if (!repository)
        return tl::unexpected(repository.error());
    return (*repository)->get_version(version_req);
}

tl::expected<std::pair<Version, std::vector<std::uint8_t>>, ArchiveError> get_archive(
    const std::string& url, const VersionReq& version_req) {
    common::log::Span span("get_archive", {{"url", url}, {"version_req", version_req.to_string()}});
    const auto repository = repository_registry_get(url);
    if (!repository)
        return tl::unexpected(repository.error());
    auto archive = (*repository)->get_archive(version_req);
    if (!archive)
        return tl::unexpected(archive.error());
    // The repository reports the version it settled on, which a range requirement alone does not
    // tell the caller.
    return std::make_pair(std::move(archive->version), std::move(archive->bytes));
}

tl::expected<Paths, ArchiveError> extract(const std::string& url, Bytes bytes,
                                          const std::filesystem::path& out_dir) {
    common::log::Span span("extract", {{"url", url}, {"out_dir", common::fs::path_text(out_dir)}});
    const auto extractor = extractor_registry_get(url);
    if (!extractor)
        return tl::unexpected(extractor.error());
    // The single ".*" mapping sends every entry to out_dir, whatever its top-level component.
    return (*extractor)(bytes, everything_to(out_dir));
}

tl::expected<VersionReq, ArchiveError> exact_version_req(const Version& version) {
    auto req = VersionReq::parse("=" + version.to_string());
    // A requirement that does not parse surfaces as an IoFailure carrying the parser's message.
    if (!req)
        return tl::unexpected(ArchiveError::io(req.error()));
    return *req;
}

}  // namespace vastrel
