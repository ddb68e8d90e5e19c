// The latest-release lookup, the asset download and the release cache github.json.
#include <servicemanager/body.hpp>
#include <servicemanager/release_client.hpp>
#include <servicemanager/settings.hpp>

#include <common/fs.hpp>
#include <common/log.hpp>
#include <common/text.hpp>

#include <vastrel/github.hpp>
#include <vastrel/semver.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
namespace http = common::http_client;
constexpr std::string_view kTarget = "service_manager::github";

// Updates of github.json by downloads that end together are applied one after another.
std::mutex& github_json_mutex() {
    // Created on first use, and the language makes that initialisation thread safe, so two
    // downloads ending at once get the same mutex.
    static std::mutex m;
    return m;
}

tl::expected<GithubConfig, std::string> read_github_config_now(const fs::path& path) {
    std::error_code ec;
    // status() runs before ec is tested, because the left operand of || is evaluated first. Other
    // failures, such as a directory that may not be searched, therefore get the same "not found"
    // text as an absent file.
    if (fs::status(path, ec).type() == fs::file_type::not_found || ec)
        return tl::unexpected("github config " + common::fs::path_text(path) + " not found");
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Copying through rdbuf() does not touch the state of the stream itself, so what shows here is
    // mainly a failed open. An empty file passes and is left to the JSON parser.
    if (!in && !in.eof())
        return tl::unexpected("read github config err, " +
                              io_error_text(std::make_error_code(std::errc::io_error)));
    const std::string text = buffer.str();
    // Checked before parsing, so bad bytes get their own message instead of a parse error.
    if (!common::text::is_valid_utf8(text))
        return tl::unexpected(std::string("read github config err, stream did not contain valid UTF-8"));
    auto parsed = common::json::from_str<GithubConfig>(text);
    if (!parsed)
        return tl::unexpected("parse github config err, " + parsed.error().to_string());
    // Builds one log line from the records; the comma is added only once something is already in
    // the text. The tripled braces in the format below print a literal pair around the list.
    std::string shown;
    for (const auto& [name, record] : *parsed) {
        shown += (shown.empty() ? "" : ", ") + std::string("\"") + name + "\": GhConfig { assets: \"" +
                 record.assets + "\", tag: \"" + record.tag + "\", size: " + std::to_string(record.size) +
                 " }";
    }
    common::log::info(kTarget, "config: {{{}}}", shown);
    return *parsed;
}

bool is_loopback_http(std::string_view url) {
    for (std::string_view prefix :
         {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"}) {
        if (url.starts_with(prefix))
            return true;
    }
    // The bare name is compared whole. As a prefix it would also match a longer host name such as
    // localhost.example.
    return url == "http://localhost";
}

// The list order is the order in which the tests expect the headers on the wire. The accept value
// picks the form of the answer: JSON for a release, octet-stream for the content of an asset.
http::Headers api_headers(std::string_view accept, const std::string& token) {
    return {{"User-Agent", "ServiceManager"},
            {"Accept", std::string(accept)},
            {"Authorization", "Bearer " + token},
            {"X-GitHub-Api-Version", "2022-11-28"}};
}

SvcDownloadError http_error(std::string text) {
    return SvcDownloadError{SvcDownloadError::Kind::HttpError, std::move(text)};
}

SvcDownloadError other(std::string text) {
    return SvcDownloadError{SvcDownloadError::Kind::Other, std::move(text)};
}

http::Request api_request(std::string url, http::Headers headers) {
    // The limits are fetched anew for each request: one for connecting, and a pair that sets how
    // slow a transfer may be and for how long.
    const auto limits = download_limits();
    http::Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.connect_timeout = limits.connect;
    request.low_speed_limit = limits.low_speed_limit;
    request.low_speed_time = limits.low_speed_time;
    return request;
}

// Sends one request and gives back its body. A transport failure and an answer with a non-success
// status both become HttpError, so callers have a single failure path to pass on.
asio::awaitable<tl::expected<std::string, SvcDownloadError>> get_text(http::Request request) {
    http::ClientOptions options;
    options.user_agent = "ServiceManager";
    http::Client client(options);
    // Copied before the request is moved into send(), because the status message below still needs
    // it.
    const std::string url = request.url;
    auto answer = co_await client.send(std::move(request));
    if (!answer)
        co_return tl::unexpected(http_error(to_string(answer.error())));
    if (!answer->success())
        co_return tl::unexpected(http_error(vastrel::status_text(answer->status, url)));
    co_return std::move(answer->body);
}

// The digest of the asset: the API's own digest field, else the "<name>.sha256" asset of the release.
asio::awaitable<tl::expected<std::string, SvcDownloadError>> asset_digest(const Release& release,
                                                                          const Assets& asset,
                                                                          const std::string& releases_url,
                                                                          const std::string& token) {
    // The prefix is 7 characters long, hence substr(7). A digest with another prefix, or one that
    // normalized_digest rejects, is no error here; the search goes on to the ".sha256" asset.
    if (asset.digest && asset.digest->starts_with("sha256:")) {
        if (auto digest = normalized_digest(asset.digest->substr(7)))
            co_return *digest;
    }
    for (const auto& other_asset : release.assets) {
        if (other_asset.name != asset.name + ".sha256")
            continue;
        // Costs one more API request, addressed by the id of the checksum asset. The first asset
        // with the matching name settles the result, as each path below returns.
        auto text = co_await get_text(api_request(releases_url + "/assets/" + std::to_string(other_asset.id),
                                                  api_headers("application/octet-stream", token)));
        if (!text)
            co_return tl::unexpected(std::move(text.error()));
        // Checksum files usually hold the digest, two blanks and the file name, so just the first
        // 64 characters are taken. The character after them must not be a hex digit: 64 digits and
        // a blank pass, while 65 digits in a row are refused as some longer hash. The cast is
        // needed because isxdigit is undefined for negative char values.
        const std::string head = text->substr(0, 64);
        if (is_sha256_hex(head) &&
            (text->size() == 64 || !std::isxdigit(static_cast<unsigned char>((*text)[64]))))
            co_return head;
        co_return tl::unexpected(other(asset.name + ".sha256 does not start with a SHA-256 digest"));
    }
    co_return tl::unexpected(other("Can not found the digest of " + asset.name));
}

std::string releases_url_of(const std::string& owner, const std::string& repo) {
    // For owner o and repo r the path is /repos/o/r/releases; callers append /latest, /tags/ with
    // a tag, or /assets/ with an id.
    return current_settings().release_api + "/repos/" + owner + "/" + repo + "/releases";
}

// The access token, refused for an API that would carry it in the clear beyond this machine.
tl::expected<std::string, SvcDownloadError> api_token() {
    // The token is looked up first, so a missing variable is what gets reported even if the API
    // address would be refused as well.
    auto token = github_token();
    if (!token)
        return token;
    const std::string api = current_settings().release_api;
    // Plain http stays possible for a server on this machine.
    if (!api.starts_with("https://") && !is_loopback_http(api))
        return tl::unexpected(other("will not send the access token over plain http to " + api));
    return token;
}

// Fetches and decodes one release. The url and token are taken by value, so the coroutine owns
// them and callers may pass temporaries.
asio::awaitable<tl::expected<Release, SvcDownloadError>> get_release(std::string url, std::string token) {
    auto text =
        co_await get_text(api_request(std::move(url), api_headers("application/vnd.github+json", token)));
    if (!text)
        co_return tl::unexpected(std::move(text.error()));
    auto release = common::json::from_str<Release>(*text);
    // A body that does not decode counts as HttpError, the same kind as a failed request, and the
    // prefix of the text tells the two apart.
    if (!release)
        co_return tl::unexpected(http_error("error decoding response body: " + release.error().to_string()));
    co_return std::move(*release);
}

}  // namespace

// Finds the digest of one asset in the release with exactly this tag, without downloading the
// asset. Both parts of the search must succeed: the release needs an asset of that name, and
// asset_digest must find a digest for it.
asio::awaitable<tl::expected<std::string, SvcDownloadError>> release_asset_digest(ReleaseTag tag,
                                                                                  std::string file_name) {
    const std::string releases_url = releases_url_of(tag.owner, tag.repo);
    auto token = api_token();
    if (!token)
        co_return tl::unexpected(std::move(token.error()));
    auto release = co_await get_release(releases_url + "/tags/" + tag.tag, *token);
    if (!release)
        co_return tl::unexpected(std::move(release.error()));
    for (const auto& asset : release->assets) {
        if (asset.name == file_name) {
            auto digest = co_await asset_digest(*release, asset, releases_url, *token);
            co_return digest;
        }
    }
    co_return tl::unexpected(
        other("release " + tag.tag + " of " + tag.owner + "/" + tag.repo + " has no asset " + file_name));
}

// Splits a download address into owner, repo and tag by searching outwards from the fixed middle
// part. For "h/o/r/releases/download/v1/f.tgz" the mark is at 5, the text before it is "h/o/r",
// the slashes at 3 and 1 give repo "r" and owner "o", and the text up to the next slash gives tag
// "v1". Anything that does not fit yields nullopt.
std::optional<ReleaseTag> release_tag_of(std::string_view url) {
    constexpr std::string_view kMark = "/releases/download/";
    const auto mark = url.find(kMark);
    if (mark == std::string_view::npos)
        return std::nullopt;
    const std::string_view before = url.substr(0, mark);
    const auto repo_start = before.rfind('/');
    // Position 0 is ruled out because the search below starts at repo_start - 1, which would wrap
    // round to npos and scan from the end again.
    if (repo_start == std::string_view::npos || repo_start == 0)
        return std::nullopt;
    const auto owner_start = before.rfind('/', repo_start - 1);
    if (owner_start == std::string_view::npos)
        return std::nullopt;
    const std::string_view after = url.substr(mark + kMark.size());
    const auto tag_end = after.find('/');
    // The tag must be non-empty and closed by a slash, so an address that ends right after the tag
    // is not accepted.
    if (tag_end == std::string_view::npos || tag_end == 0)
        return std::nullopt;
    ReleaseTag tag{std::string(before.substr(owner_start + 1, repo_start - owner_start - 1)),
                   std::string(before.substr(repo_start + 1)), std::string(after.substr(0, tag_end))};
    // Adjacent slashes get this far: "h//r" before the mark gives repo "r" but an empty owner.
    if (tag.owner.empty() || tag.repo.empty())
        return std::nullopt;
    return tag;
}

asio::awaitable<tl::expected<GithubConfig, std::string>> read_github_config(fs::path path) {
    // The work owns its path, so it does not depend on the parameter of this coroutine while it
    // runs inside common::blocking.
    auto work = [path = std::move(path)] { return read_github_config_now(path); };
    auto read = co_await common::blocking(std::move(work));
    co_return read;
}

asio::awaitable<tl::expected<void, std::string>> save_github_config(fs::path path,
                                                                    const GithubConfig& config) {
    // The text is rendered while the work is being built, before the first suspension, so the work
    // never touches config. The caller must keep config alive until the coroutine has been
    // awaited.
    auto work2 = [path = std::move(path),
                  text = github_config_text(config)]() -> tl::expected<void, std::string> {
        if (auto written = common::fs::atomic_write(path, text); !written)
            return tl::unexpected("write github config err, " + io_error_text(written.error().code));
        return {};
    };
    auto saved = co_await common::blocking(std::move(work2));
    co_return saved;
}

// Decides whether the cached package can stand in for the latest release. Whatever is missing or
// unreadable leads to a download; skipping needs positive proof from the record, the tags and the
// file length. file_name and cache_file are used after the first suspension, so the caller has to
// keep what they refer to alive until the result is there.
asio::awaitable<bool> need_download(fs::path github_json, std::string latest_tag, std::string_view file_name,
                                    const fs::path& cache_file, std::uint64_t latest_size) {
    auto config = co_await read_github_config(std::move(github_json));
    if (!config) {
        common::log::error(kTarget, "read github config error, {}", config.error());
        co_return true;
    }
    auto entry = config->find(std::string(file_name));
    if (entry == config->end()) {
        common::log::error(kTarget, "not found {} in github config, just download", file_name);
        co_return true;
    }
    std::error_code ec;
    auto latest = vastrel::Version::parse(latest_tag);
    // A tag that is no semantic version cannot be compared, so the recorded tag is ignored and
    // only the length of the cached file decides. With tag "v1.4.0", a cached file of 5 bytes and
    // a release size of 5, the download is skipped whatever the record says.
    if (!latest) {
        common::log::warn(kTarget, "parse version error {}", latest.error());
        const auto length = fs::file_size(cache_file, ec);
        // ec is tested first, since file_size returns no usable length when it fails, for example
        // on a missing file.
        co_return ec || length != latest_size;
    }
    auto recorded = vastrel::Version::parse(entry->second.tag);
    // Here the new tag is valid and the recorded one is not, so they cannot be the same version.
    if (!recorded) {
        common::log::warn(kTarget, "parse version error {}", recorded.error());
        co_return true;
    }
    // Any difference counts, not just a newer release: a record of 1.5.0 against a latest of 1.4.0
    // downloads again, so a withdrawn release is rolled back.
    if (!(*latest == *recorded))
        co_return true;
    // Three sizes have to agree: the file on disk, the record and the release. File 5, record 5
    // and release 6 still means a download, which covers an asset replaced under the same tag.
    const auto length = fs::file_size(cache_file, ec);
    if (ec || length != entry->second.size)
        co_return true;
    co_return length != latest_size;
}

// Gives the recorded size as decimal text, not a hash; file_checksum gives the actual length in
// the same form. If the record cannot be read or has no entry, the fixed text returned can never
// equal a decimal number, so a comparison of the two fails.
asio::awaitable<std::string> github_archive_checksum(const fs::path& cache_path, std::string file_name) {
    auto config = co_await read_github_config(cache_path / "github.json");
    if (!config) {
        common::log::error(kTarget, "read github config error, {}", config.error());
        co_return "invalid-github-check-sum";
    }
    auto entry = config->find(file_name);
    co_return entry == config->end() ? std::string("invalid-github-check-sum")
                                     : std::to_string(entry->second.size);
}

tl::expected<std::string, SvcDownloadError> github_token() {
    const char* value = std::getenv("GITHUB_ACCESS_TOKEN");
    // The null test must come first, as the text check needs a real string. The two cases differ
    // only in the log; the caller gets the same error for both.
    if (value == nullptr || !common::text::is_valid_utf8(value)) {
        common::log::error(kTarget, "get token error: {}",
                           value == nullptr ? "environment variable not found"
                                            : "environment variable was not valid unicode");
        return tl::unexpected(other("Can not get GITHUB_ACCESS_TOKEN"));
    }
    return std::string(value);
}

// Looks up the latest release, picks the asset by name, and starts a download only if
// need_download asks for one. The download itself is left to download_file, and the record in
// github.json is written by the on_complete callback. spec is held by reference across several
// suspensions, so it must outlive the returned awaitable.
asio::awaitable<tl::expected<Started, SvcDownloadError>> fetch_latest_release_asset(fs::path cache_path,
                                                                                    fs::path github_json,
                                                                                    const ReleaseSpec& spec) {
    const std::string releases_url = releases_url_of(spec.owner, spec.repo);
    auto token = api_token();
    if (!token)
        co_return tl::unexpected(std::move(token.error()));
    auto release = co_await get_release(releases_url + "/latest", *token);
    if (!release)
        co_return tl::unexpected(std::move(release.error()));
    // Points into release->assets, so release must stay unchanged for as long as asset is used.
    // The name has to match exactly, and the first of several equal names wins.
    const Assets* asset = nullptr;
    for (const auto& a : release->assets) {
        if (a.name == spec.file_name) {
            asset = &a;
            break;
        }
    }
    if (asset == nullptr)
        co_return tl::unexpected(other("Can not found the latest release of " + spec.file_name));

    const fs::path cache_file = cache_path / spec.file_name;
    // github_json is passed as a copy because the callback below needs it again.
    if (!co_await need_download(github_json, release->tag_name, spec.file_name, cache_file, asset->size)) {
        common::log::info(kTarget, "not need download, just skip {}", spec.file_name);
        // A skipped download still returns a handle with a new job id, its status already done and
        // its total 0, so callers can treat both outcomes alike.
        auto status = std::make_shared<common::Watch<DownStatus>>(DownStatus::done());
        co_return Started{DownloadHandle{new_job_id(), status}, 0};
    }
    // Asked for only after the skip check, because it may cost another request. Without a digest
    // the function ends here, before the package is requested.
    auto digest = co_await asset_digest(*release, *asset, releases_url, *token);
    if (!digest)
        co_return tl::unexpected(std::move(digest.error()));
    common::log::info(kTarget, "will download {} which create at {}", spec.file_name, asset->created_at);

    DownloadRequest request;
    // The asset is addressed by its id at the API, which is why the request carries the API
    // headers. The octet-stream type makes GitHub answer with the content instead of a JSON
    // description.
    request.url = releases_url + "/assets/" + std::to_string(asset->id);
    request.file_name = spec.file_name;
    request.cache_path = cache_path;
    request.sha256 = *digest;
    request.headers = api_headers("application/octet-stream", *token);
    // Captured by value together with the path, because the callback may run after this coroutine
    // has finished and its locals are gone.
    const GhConfig record{spec.file_name, release->tag_name, asset->size};
    request.on_complete = [github_json, record] {
        // Held over the whole read, change and write. Otherwise two downloads could read the same
        // old file, and the later write would drop the entry of the earlier one.
        std::lock_guard lock(github_json_mutex());
        auto config = read_github_config_now(github_json);
        if (!config) {
            common::log::error(kTarget, "read github config error {}", config.error());
            // A missing or damaged file is replaced by one that holds just the new record.
            // Packages whose entries are lost this way are downloaded again at their next check.
            config = GithubConfig{};
        }
        (*config)[record.assets] = record;
        // A failed write is only logged. The package stays in the cache, but need_download will
        // not find this record for it.
        if (auto written = common::fs::atomic_write(github_json, github_config_text(*config)); !written)
            common::log::error(kTarget, "save github config error: write github config err, {}",
                               io_error_text(written.error().code));
    };
    auto started = co_await download_file(std::move(request));
    // The size comes from the release data, and it can be set only if the download started, as a
    // failed result holds no Started.
    if (started) {
        started->total = asset->size;
    }
    co_return started;
}

GithubArchive::GithubArchive(ReleaseSpec spec, fs::path target_path, fs::path cache_path)
    : spec_(std::move(spec)), target_path_(std::move(target_path)), cache_path_(std::move(cache_path)) {}

asio::awaitable<std::string> GithubArchive::expected_checksum() const {
    auto sum = co_await github_archive_checksum(cache_path_, spec_.file_name);
    co_return sum;
}

// The counterpart of expected_checksum: the length of the cached file as decimal text, or the
// error code if the file is missing or cannot be examined.
asio::awaitable<tl::expected<std::string, std::error_code>> GithubArchive::file_checksum() const {
    std::error_code ec;
    const auto length = fs::file_size(cache_file(), ec);
    if (ec)
        co_return tl::unexpected(ec);
    co_return std::to_string(length);
}

asio::awaitable<tl::expected<Started, SvcDownloadError>> GithubArchive::fetch() const {
    // Has to name the same github.json that expected_checksum reads, because the record written
    // after the download is what the file is later measured against.
    auto started = co_await fetch_latest_release_asset(cache_path_, cache_path_ / "github.json", spec_);
    co_return started;
}

namespace {

ReleaseSpec agent_spec() {
    return {"Halvcrest", "KelAgent", "norkel-ubuntu-22.04_x86_64.tar.gz"};
}

// The last name is returned after the switch, so the function has a result even for a value
// outside the enumerators.
std::string_view program_file(AgentProgram program) {
    switch (program) {
        case AgentProgram::Server:
            return "server";
        case AgentProgram::LocalSync:
            return "local-sync";
        case AgentProgram::PipelineJob:
            break;
    }
    return "pipeline-job";
}

}  // namespace

// The programs share one package, one target directory and one cache, so a package fetched for one
// serves the others; only the binary and log paths differ. LocalSync gives "local-sync" and
// "local-sync.log", while Server logs to "kelagent-server.log" instead of "server.log".
KelAgentArchive::KelAgentArchive(const fs::path& home, AgentProgram program)
    : GithubArchive(agent_spec(), home / "kelagent", home / "cache"), program_(program) {
    const std::string file(program_file(program));
    binary = target_path() / file;
    env_path = target_path() / ".env.local";
    log_path = target_path() /
               (program == AgentProgram::Server ? std::string("kelagent-server.log") : file + ".log");
}

TessaryArchive::TessaryArchive(const fs::path& home)
    : GithubArchive({"Halvcrest", "Tessary-Backend", "pellary-ubuntu-22.04_x86_64.tar.gz"}, home / "tessary",
                    home / "cache") {
    // These are the final places. A package may unpack the server and the settings elsewhere, and
    // post_unpack moves them here.
    binary = target_path() / "server";
    env_path = target_path() / ".env";
    log_path = target_path() / "tessary-server.log";
}

// Brings two package layouts to one form and then checks the result. Must run after unpacking,
// since it works on the files in the target directory.
asio::awaitable<tl::expected<void, SvcArchiveError>> TessaryArchive::post_unpack() const {
    constexpr std::string_view kTessary = "service_manager::archive";
    std::error_code ec;
    const auto move = [&](const fs::path& from, const fs::path& to) -> tl::expected<void, SvcArchiveError> {
        // An absent source is no error: the package may already have the final layout, and the
        // check at the end catches a file that is in neither place. symlink_status does not follow
        // links, so a dangling link counts as present.
        if (fs::symlink_status(from, ec).type() == fs::file_type::not_found)
            return {};
        common::log::info(kTessary, "mv {} to {}", common::fs::path_text(from), common::fs::path_text(to));
        // An existing file at the destination is replaced, so if a package holds both forms the
        // moved one wins.
        fs::rename(from, to, ec);
        if (ec)
            return tl::unexpected(
                SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, io_error_text(ec)}));
        common::log::info(kTessary, "tessary post unpack action done");
        return {};
    };
    if (auto moved = move(target_path() / "target" / "release" / "server", target_path() / "server"); !moved)
        co_return moved;
    if (auto moved = move(target_path() / ".env.local", target_path() / ".env"); !moved)
        co_return moved;
    // The binary comes first in the list, so a package that lacks both files reports the server,
    // not the settings.
    for (const auto& required : {binary, env_path}) {
        if (fs::symlink_status(required, ec).type() == fs::file_type::not_found) {
            common::log::info(kTessary, "tessary unpack failed, {} not exists",
                              common::fs::path_text(required));
            co_return tl::unexpected(SvcArchiveError::unpack(
                {SvcUnpackError::Kind::FileNotExits, common::fs::path_text(required)}));
        }
    }
    co_return tl::expected<void, SvcArchiveError>{};
}

QuendaArchive::QuendaArchive(const fs::path& home)
    : GithubArchive({"Halvcrest", "Lexmora-Lite", "Lexmora-Lite-API-release-v0.1.0-5-linux-x86_64.tar.gz"},
                    home / "quenda", home / "cache") {
    // Unlike the two archives above, this one assigns no env_path, and its binary is not called
    // server.
    binary = target_path() / "lexmora-lite-api";
    log_path = target_path() / "quenda.log";
}

KelAgentArchive kelagent_archive_new(const fs::path& home, AgentProgram program) {
    return KelAgentArchive(home, program);
}
TessaryArchive tessary_archive_new(const fs::path& home) {
    return TessaryArchive(home);
}
QuendaArchive quenda_archive_new(const fs::path& home) {
    return QuendaArchive(home);
}

}  // namespace service_manager
