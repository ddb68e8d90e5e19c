// The install sequence shared by every artefact kind: cache check, download, unpack, post-install step.
#include "sha256.hpp"

#include <servicemanager/archive.hpp>
#include <servicemanager/body.hpp>
#include <servicemanager/settings.hpp>

#include <common/fs.hpp>
#include <common/log.hpp>

#include <vastrel/extract.hpp>

#include <fstream>
#include <vector>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "service_manager::archive";

}  // namespace

// Reads in pieces of 5 MiB, so memory use does not grow with the size of the package.
tl::expected<std::string, std::error_code> sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The fallback to ENOENT covers a failed open that left errno at zero, since an error code of
    // zero would read as success.
    if (!in)
        return tl::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
    std::vector<char> buffer(5 * 1024 * 1024);
    Sha256 hasher;
    while (in) {
        // The last read normally comes up short and sets the fail bit, yet its bytes still count:
        // a 12 MiB file arrives as 5, 5 and 2 MiB. That is why gcount is used before the loop
        // tests the stream again.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            hasher.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // A normal end of file also sets the fail bit; only bad() tells a real read error from it.
    if (in.bad())
        return tl::unexpected(std::make_error_code(std::errc::io_error));
    return hasher.finish();
}

// Takes the path by value because the coroutine may outlive the caller's temporary while it is
// suspended.
asio::awaitable<tl::expected<void, std::error_code>> ensure_dir_all(fs::path path) {
    auto work = [path = std::move(path)]() -> tl::expected<void, std::error_code> {
        std::error_code ec;
        // symlink_status looks at the path itself and does not follow it, so a link already
        // standing there is left alone.
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
            return {};
        fs::create_directories(path, ec);
        if (ec)
            return tl::unexpected(ec);
        return {};
    };
    auto made = co_await common::blocking(std::move(work));
    co_return made;
}

// Hashing a large package takes a while, so it runs through common::blocking on a copied path.
asio::awaitable<tl::expected<std::string, std::error_code>> Archive::file_checksum() const {
    auto work2 = [path = cache_file()] { return sha256_file(path); };
    auto digest = co_await common::blocking(std::move(work2));
    co_return digest;
}

// The digest has to be in the request before digest_sources is called, because the override in
// FixedArchive compares against it. Success only means that the download has started; the caller
// must still wait for the final status.
asio::awaitable<tl::expected<Started, SvcDownloadError>> Archive::fetch() const {
    DownloadRequest request;
    request.url = url();
    request.file_name = file_name();
    request.cache_path = cache_path();
    request.sha256 = co_await expected_checksum();
    digest_sources(request);
    auto started = co_await download_file(std::move(request));
    co_return started;
}

// By default there is nothing to add to the request; FixedArchive overrides this to say where it
// looked.
void Archive::digest_sources(DownloadRequest&) const {}

// Does not check the digest itself. It relies on cache_or_download, and on the wait in
// install_archive, having settled that before.
asio::awaitable<tl::expected<void, SvcArchiveError>> Archive::unpack() const {
    const fs::path file = cache_file();
    std::error_code ec;
    if (!fs::exists(file, ec))
        co_return tl::unexpected(SvcArchiveError::unpack({SvcUnpackError::Kind::FileNotExits, file_name()}));
    if (auto made = co_await ensure_dir_all(target_path()); !made)
        co_return tl::unexpected(
            SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, io_error_text(made.error())}));
    common::log::info(kTarget, "unpack {} to {}", common::fs::path_text(file),
                      common::fs::path_text(target_path()));
    auto work3 = [file, target = target_path()] { return vastrel::tar_gz_extract_file(file, target); };
    auto extracted = co_await common::blocking(std::move(work3));
    if (!extracted)
        co_return tl::unexpected(
            SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, extracted.error().to_string()}));
    co_return tl::expected<void, SvcArchiveError>{};
}

// Archives that need a step after extraction, such as writing a config, override this.
asio::awaitable<tl::expected<void, SvcArchiveError>> Archive::post_unpack() const {
    common::log::info(kTarget, "no unpack post action for {}", file_name());
    co_return tl::expected<void, SvcArchiveError>{};
}

// A cache hit gives an outcome without a started job but with a new job id; otherwise the outcome
// carries the started download, which may still be running.
asio::awaitable<tl::expected<DownloadOutcome, SvcArchiveError>> cache_or_download(const Archive& archive) {
    const fs::path file = archive.cache_file();
    std::error_code ec;
    // A dangling link counts as present here; hashing it then fails, and the flow goes on to
    // download.
    const bool present = fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
    if (!present) {
        common::log::info(kTarget, "{} is no cached, download....", archive.file_name());
    } else {
        auto checksum = co_await archive.file_checksum();
        // A cache file that cannot be read is handled like one with a wrong digest: both fall
        // through to a new download.
        if (checksum) {
            const std::string expected = co_await archive.expected_checksum();
            common::log::info(kTarget, "checksum: {}, target: {}", *checksum, expected);
            // An empty expected digest never equals a computed one, so a cached file without a
            // known digest is not accepted.
            if (*checksum == expected) {
                common::log::info(kTarget, "{} is cached, will not download", archive.file_name());
                co_return DownloadOutcome{std::nullopt, new_job_id()};
            }
        }
        common::log::info(kTarget, "{} cached package is invalid, will download override",
                          archive.file_name());
    }
    auto started = co_await archive.fetch();
    // Catches failures that come before the job runs, such as a 404 or a missing digest; later
    // ones arrive through the job status.
    if (!started)
        co_return tl::unexpected(SvcArchiveError::download(std::move(started.error())));
    co_return DownloadOutcome{std::move(*started), {}};
}

// Each step runs only after the one before it succeeded, so a failed download leaves the target
// directory untouched. A cache hit skips the wait but still unpacks again.
asio::awaitable<tl::expected<void, SvcArchiveError>> install_archive(const Archive& archive) {
    auto outcome = co_await cache_or_download(archive);
    if (!outcome)
        co_return tl::unexpected(std::move(outcome.error()));
    if (outcome->started) {
        // The job checked the digest as it wrote the file, so Done means a verified cache file.
        const DownStatus final_status = co_await wait_final(outcome->started->handle.status);
        if (final_status.kind == DownStatus::Kind::Error)
            co_return tl::unexpected(
                SvcArchiveError::download({SvcDownloadError::Kind::Other, final_status.message}));
    }
    if (auto unpacked = co_await archive.unpack(); !unpacked)
        co_return tl::unexpected(std::move(unpacked.error()));
    auto post = co_await archive.post_unpack();
    co_return post;
}

}  // namespace service_manager
