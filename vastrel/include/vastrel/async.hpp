// The archive library's entry points as tasks of the async runtime. Each runs its synchronous core on the
// blocking pool (downloads, back-off pauses, hashing and unpacking), so the I/O threads stay free.
// The work and its result are named locals, not temporaries inside co_await, whose lifetime GCC 12
// mishandles.
#pragma once

#include "common/async.hpp"
#include "vastrel/vastrel.hpp"

namespace vastrel::async {

[[nodiscard]] inline boost::asio::awaitable<tl::expected<Version, ArchiveError>> get_version(
    std::string url, VersionReq version_req) {
    auto work = [url = std::move(url), version_req = std::move(version_req)] {
        return vastrel::get_version(url, version_req);
    };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}

[[nodiscard]] inline boost::asio::awaitable<
    tl::expected<std::pair<Version, std::vector<std::uint8_t>>, ArchiveError>>
get_archive(std::string url, VersionReq version_req) {
    auto work = [url = std::move(url), version_req = std::move(version_req)] {
        return vastrel::get_archive(url, version_req);
    };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}

// The bytes must stay alive until the task has finished.
[[nodiscard]] inline boost::asio::awaitable<tl::expected<Paths, ArchiveError>> extract(
    std::string url, Bytes bytes, std::filesystem::path out_dir) {
    auto work = [url = std::move(url), bytes, out_dir = std::move(out_dir)] {
        return vastrel::extract(url, bytes, out_dir);
    };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}

}  // namespace vastrel::async
