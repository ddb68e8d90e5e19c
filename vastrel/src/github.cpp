/*
 * Finds a release on GitHub that satisfies a version requirement and returns its archive once the
 * published digest agrees with the bytes. GitHub::create derives the releases URL; get_release
 * walks the pages and picks a release; get_asset chooses the archive and digest entries;
 * get_archive downloads both and compares them. A failing step returns its ArchiveError at once,
 * so later steps can rely on earlier results. The default settings are process-wide and guarded by
 * a mutex, while each GitHub object works with its own settings_.
 */
#include "vastrel/github.hpp"

#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "url_parts.hpp"

namespace vastrel {
namespace {

namespace http = common::http_client;
constexpr std::string_view kTarget = "vastrel::repository::github::repository";

// GITHUB_TOKEN, read once per process; a value that is not UTF-8 or cannot be sent as a header counts as
// absent.
const std::optional<std::string>& environment_token() {
    // Initialization of a function-local static runs once even when several threads arrive
    // together, so a change to the variable after the first call goes unnoticed.
    static const std::optional<std::string> token = []() -> std::optional<std::string> {
        const char* value = std::getenv("GITHUB_TOKEN");
        if (value == nullptr || !common::text::is_valid_utf8(value))
            return std::nullopt;
        common::log::debug(kTarget, "GITHUB_TOKEN environment variable found");
        if (!http::is_valid_header_value(value)) {
            common::log::warn(kTarget, "GITHUB_TOKEN cannot be sent in a header; requests go without it");
            return std::nullopt;
        }
        return std::string(value);
    }();
    return token;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}
// The caller must hold settings_mutex() for as long as it uses the returned reference.
std::optional<GitHubSettings>& settings_override() {
    static std::optional<GitHubSettings> s;
    return s;
}

std::string quote_text(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

// Returns a copy, so the lock is not needed after the call. An override replaces the settings as a
// whole: if it carries no token, GITHUB_TOKEN is not consulted.
GitHubSettings default_github_settings() {
    std::lock_guard guard(settings_mutex());
    if (settings_override())
        return *settings_override();
    GitHubSettings settings;
    settings.token = environment_token();
    return settings;
}

// Affects later calls to the one-argument GitHub::create; repositories that already exist keep the
// settings they were created with.
void set_default_github_settings(GitHubSettings settings) {
    std::lock_guard guard(settings_mutex());
    settings_override() = std::move(settings);
}

tl::expected<GitHub, ArchiveError> GitHub::create(const std::string& url) {
    return create(url, default_github_settings());
}

tl::expected<GitHub, ArchiveError> GitHub::create(const std::string& url, GitHubSettings settings) {
    const auto parsed = url_parts(url);
    if (!parsed)
        return tl::unexpected(ArchiveError::parse(parsed.error()));
    // path, owner, rest and repo are views into parsed, which has to stay alive until releases is
    // built.
    std::string_view path = parsed->path;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos)
        return tl::unexpected(ArchiveError::repository("No repo in URL " + url));
    const auto owner = path.substr(0, slash);
    auto rest = path.substr(slash + 1);
    // Without a further slash, find returns npos and substr takes everything that is left.
    const auto repo = rest.substr(0, rest.find('/'));
    std::string base = settings.api_base;
    while (base.ends_with('/'))
        base.pop_back();
    std::string releases = base + "/repos/" + std::string(owner) + "/" + std::string(repo) + "/releases";
    return GitHub(url, std::move(releases), std::move(settings));
}

// Leaves settings_ out, and the token with it, because this text becomes the "self" field of the
// spans.
std::string GitHub::debug() const {
    return "GitHub { url: " + quote_text(url_) + ", releases_url: " + quote_text(releases_url_) + " }";
}

std::string GitHub::name() const {
    common::log::Span span("name", {{"self", debug()}});
    return "GitHub";
}

http::Headers GitHub::request_headers(const std::string& request_url) const {
    http::Headers headers{{"X-GitHub-Api-Version", "2022-11-28"}, {"User-Agent", std::string(kUserAgent)}};
    if (!settings_.token)
        return headers;
    // The token is meant for the API only: never for asset hosts or redirect targets, and never in the clear.
    const auto target = url_parts(request_url);
    // If either URL cannot be split, the origins cannot be compared and the request goes out
    // without the token.
    const auto api = url_parts(settings_.api_base);
    if (!target || !api)
        return headers;
    const bool same_origin =
        target->scheme == api->scheme && target->host == api->host && target->port == api->port;
    const bool secure = target->scheme == "https" || settings_.token_over_plain_http;
    if (same_origin && secure)
        headers.push_back({"Authorization", "Bearer " + *settings_.token});
    return headers;
}

tl::expected<Version, ArchiveError> version_from_tag(std::string_view tag) {
    // Strips everything before the first number character: "REL-17.9.1" becomes "17.9.1" and
    // "17.5.0-rc.1" stays whole. "latest" shrinks to an empty string, which does not parse. The
    // pattern also matches zero characters, so a tag that starts with a digit is left as it is.
    static const auto leading = common::text::Regex::compile("^\\P{N}*");
    std::string_view rest = tag;
    if (leading) {
        if (const auto m = leading->find(tag))
            rest = tag.substr(m->end);
    }
    auto version = Version::parse(rest);
    if (!version) {
        common::log::warn(kTarget, "Failed to parse version {}", rest);
        return tl::unexpected(ArchiveError::io(version.error()));
    }
    return *version;
}

// Reads every page up to the end or the cap instead of stopping at the first match, because a
// higher version may be listed later. A page that cannot be fetched or decoded fails the whole
// call, even if a match was already found, whereas a tag that does not parse only skips its
// release.
tl::expected<GithubRelease, ArchiveError> GitHub::get_release(const VersionReq& version_req) const {
    common::log::Span span("get_release", {{"self", debug()}, {"version_req", version_req.to_string()}});
    common::log::debug(kTarget, "Attempting to locate release for version requirement {}",
                       version_req.to_string());
    const DownloadClient client(settings_.download);
    std::optional<GithubRelease> chosen;
    std::optional<Version> chosen_version;
    for (int page = 1;; ++page) {
        // Reaching the cap is not an error: the best match from the pages read so far is still
        // returned.
        if (page > settings_.max_pages) {
            common::log::warn(kTarget, "Stopped listing releases after {} pages", settings_.max_pages);
            break;
        }
        const std::string url = releases_url_ + "?page=" + std::to_string(page) + "&per_page=100";
        auto response = client.get(url, request_headers(url));
        if (!response)
            return tl::unexpected(response.error());
        auto releases = read_release_page(response->body);
        if (!releases)
            return tl::unexpected(
                ArchiveError::io("error decoding response body: " + releases.error().to_string()));
        // Only an empty page marks the end, so 210 releases take four requests: pages of 100, 100
        // and 10, then an empty one.
        if (releases->empty())
            break;
        for (auto& release : *releases) {
            const auto version = version_from_tag(release.tag_name);
            if (!version) {
                common::log::warn(kTarget, "Failed to parse release version {}", release.tag_name);
                continue;
            }
            if (!version_req.matches(*version))
                continue;
            // The strict comparison keeps the first of two releases with equal versions. chosen
            // and chosen_version are set together, so testing chosen also covers the dereference
            // of chosen_version.
            if (!chosen || *version > *chosen_version) {
                chosen = std::move(release);
                chosen_version = *version;
            }
        }
    }
    if (!chosen)
        return tl::unexpected(ArchiveError::version_not_found(version_req.to_string()));
    common::log::debug(kTarget, "Version {} found for version requirement {}", chosen_version->to_string(),
                       version_req.to_string());
    return std::move(*chosen);
}

tl::expected<GitHub::Assets, ArchiveError> GitHub::get_asset(const Version& version,
                                                             const GithubRelease& release) const {
    common::log::Span span("get_asset", {{"self", debug()}});
    const auto matcher = matcher_registry_get(url_);
    if (!matcher)
        return tl::unexpected(matcher.error());
    // Points into release.assets, which the caller keeps alive; the entry is copied into Assets
    // below, so the result does not depend on release.
    const GithubAsset* archive = nullptr;
    for (const auto& asset : release.assets) {
        const auto yes = (*matcher)(url_, asset.name, version);
        if (!yes)
            return tl::unexpected(yes.error());
        if (*yes) {
            archive = &asset;
            break;
        }
    }
    if (archive == nullptr)
        return tl::unexpected(ArchiveError::asset_not_found());
    Assets assets{*archive, std::nullopt, nullptr};
    // Takes the first asset whose name extends the archive's name by a suffix with a registered
    // hasher. For "a.tar.gz", the asset "a.tar.gz.sha256" gives the extension "sha256". An unknown
    // extension just moves on to the next asset. If none fits, digest stays empty and hasher stays
    // null.
    for (const auto& asset : release.assets) {
        if (!asset.name.starts_with(archive->name))
            continue;
        const std::string_view rest = std::string_view(asset.name).substr(archive->name.size());
        const std::string extension = rest.starts_with('.') ? std::string(rest.substr(1)) : std::string();
        if (const auto hasher = hasher_registry_get(url_, extension)) {
            assets.digest = asset;
            assets.hasher = *hasher;
            break;
        }
    }
    return assets;
}

tl::expected<Version, ArchiveError> GitHub::get_version(const VersionReq& version_req) const {
    common::log::Span span("get_version", {{"self", debug()}, {"version_req", version_req.to_string()}});
    const auto release = get_release(version_req);
    if (!release)
        return tl::unexpected(release.error());
    // get_release chose this tag by parsing it the same way, so the same version comes out again.
    return version_from_tag(release->tag_name);
}

tl::expected<Archive, ArchiveError> GitHub::get_archive(const VersionReq& version_req) const {
    common::log::Span span("get_archive", {{"self", debug()}, {"version_req", version_req.to_string()}});
    const auto release = get_release(version_req);
    if (!release)
        return tl::unexpected(release.error());
    const auto version = version_from_tag(release->tag_name);
    if (!version)
        return tl::unexpected(version.error());
    const auto assets = get_asset(*version, *release);
    if (!assets)
        return tl::unexpected(assets.error());

    const DownloadClient client(settings_.download);
    const std::string& archive_url = assets->archive.browser_download_url;
    common::log::debug(kTarget, "Downloading archive {}", archive_url);
    auto archive = client.get(archive_url, request_headers(archive_url));
    if (!archive)
        return tl::unexpected(archive.error());
    std::vector<std::uint8_t> bytes(archive->body.begin(), archive->body.end());
    // bytes now holds its own copy; clear alone would keep the string's buffer allocated during
    // the digest download.
    archive->body.clear();
    archive->body.shrink_to_fit();
    common::log::debug(kTarget, "Archive {} downloaded: {}", archive_url, bytes.size());

    // This test has to come before the hasher call, since hasher is null when there is no digest.
    if (!assets->digest) {
        // A release that publishes no digest cannot be checked, and unchecked code is not installed.
        return tl::unexpected(ArchiveError::asset_hash_not_found(assets->archive.name));
    }
    const auto computed = assets->hasher(bytes);
    if (!computed)
        return tl::unexpected(computed.error());
    const std::string& digest_url = assets->digest->browser_download_url;
    common::log::debug(kTarget, "Downloading archive hash {}", digest_url);
    const auto digest = client.get(digest_url, request_headers(digest_url));
    if (!digest)
        return tl::unexpected(digest.error());
    const std::string text = decode_text(digest->body, http::find_header(digest->headers, "Content-Type"));
    // The computed hash sets the length to look for: 64 characters give "[0-9a-f]{64}". The first
    // such run is taken, so a file name after the hash does no harm, but a digest in upper case is
    // not found.
    const auto pattern = common::text::Regex::compile("[0-9a-f]{" + std::to_string(computed->size()) + "}");
    if (!pattern)
        return tl::unexpected(ArchiveError::parse(pattern.error().to_string()));
    const auto found = pattern->find(text);
    if (!found)
        return tl::unexpected(ArchiveError::asset_hash_not_found(assets->archive.name));
    const std::string published = text.substr(found->start, found->size());
    common::log::debug(kTarget, "Archive hash {} downloaded: {}", digest_url, published.size());
    // The bytes leave this function only after this comparison has passed.
    if (published != *computed)
        return tl::unexpected(ArchiveError::hash_mismatch(*computed, published));
    return Archive{assets->archive.name, std::move(bytes), *version};
}

}  // namespace vastrel
