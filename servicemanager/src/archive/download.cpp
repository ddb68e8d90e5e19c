// The download job: the request on the blocking pool, the body hashed and written to a temporary file
// as it arrives, the status shared through a watch.
#include "sha256.hpp"

#include <servicemanager/archive.hpp>
#include <servicemanager/body.hpp>
#include <servicemanager/settings.hpp>

#include <common/fs.hpp>
#include <common/log.hpp>

#include <vastrel/github.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "service_manager::archive::download";

// What the head wait sees: still waiting, a 2xx head, or the transfer over without a usable head.
enum class HeadState { Waiting, Ready, Failed };

struct Transfer {
    DownloadRequest request;
    std::string id;
    fs::path target;
    fs::path temporary;
    int fd = -1;
    Sha256 hasher;
    std::uint64_t written = 0;
    std::uint64_t total = 0;
    std::optional<std::error_code> write_error;
    std::optional<SvcDownloadError> head_error;  // set before the head state turns Failed
    common::Watch<HeadState> head{HeadState::Waiting};
    StatusWatch status = std::make_shared<common::Watch<DownStatus>>(DownStatus::processing(0));
    bool head_ok = false;
};

bool write_all(int fd, const char* data, std::size_t n, std::error_code& error) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            error = std::error_code(w < 0 ? errno : EIO, std::generic_category());
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void discard(Transfer& t) {
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
    }
    std::error_code ec;
    fs::remove(t.temporary, ec);
}

// Runs on the blocking pool from the request to the final status.
void run_transfer(const std::shared_ptr<Transfer>& t) {
    const auto limits = download_limits();
    common::http_client::ClientOptions options;
    options.connect_timeout = limits.connect;
    if (auto agent = common::http_client::find_header(t->request.headers, "User-Agent"))
        options.user_agent = std::string(*agent);
    common::http_client::Client client(options);
    common::http_client::Request request;
    request.url = t->request.url;
    request.headers = t->request.headers;
    request.connect_timeout = limits.connect;
    request.low_speed_limit = limits.low_speed_limit;
    request.low_speed_time = limits.low_speed_time;
    request.on_head = [&](const common::http_client::Response& head) {
        if (!head.success()) {
            t->head_error = SvcDownloadError{SvcDownloadError::Kind::HttpError,
                                             vastrel::status_text(head.status, t->request.url)};
            return;
        }
        t->head_ok = true;
        t->total =
            total_from_content_length(common::http_client::find_header(head.headers, "Content-Length"));
        common::log::info(kTarget, "download {}, uuid {}", t->request.file_name, t->id);
        t->head.send(HeadState::Ready);
    };
    request.on_body = [&](std::string_view chunk) {
        if (!t->head_ok)
            return false;
        std::error_code error;
        if (!write_all(t->fd, chunk.data(), chunk.size(), error)) {
            t->write_error = error;
            return false;
        }
        t->hasher.update(chunk.data(), chunk.size());
        t->written += chunk.size();
        t->status->send(DownStatus::processing(t->written));
        return true;
    };
    auto outcome = client.perform(request);

    if (!t->head_ok) {
        discard(*t);
        if (!t->head_error) {
            t->head_error = SvcDownloadError{SvcDownloadError::Kind::HttpError,
                                             outcome ? std::string("no answer") : to_string(outcome.error())};
        }
        t->head.send(HeadState::Failed);
        return;
    }
    if (t->write_error) {
        const auto text = io_error_text(*t->write_error);
        common::log::error(kTarget, "download {} error, write file error {}", t->id, text);
        discard(*t);
        t->status->send(DownStatus::error(text));
        return;
    }
    if (!outcome) {
        common::log::error(kTarget, "download {} chunk error", t->id);
        discard(*t);
        t->status->send(DownStatus::error(to_string(outcome.error())));
        return;
    }
    if (::fsync(t->fd) != 0 || ::close(t->fd) != 0) {
        t->fd = -1;
        const auto text = io_error_text(std::error_code(errno, std::generic_category()));
        common::log::error(kTarget, "download {} error, write file error {}", t->id, text);
        discard(*t);
        t->status->send(DownStatus::error(text));
        return;
    }
    t->fd = -1;
    const std::string got = t->hasher.finish();
    if (got != t->request.sha256) {
        const std::string text =
            t->request.file_name + " SHA-256 " + got + " does not match expected " + t->request.sha256;
        common::log::error(kTarget, "download {} error, {}", t->id, text);
        discard(*t);
        t->status->send(DownStatus::error(text));
        return;
    }
    std::error_code ec;
    fs::rename(t->temporary, t->target, ec);
    if (ec) {
        const auto text = io_error_text(ec);
        common::log::error(kTarget, "download {} error, write file error {}", t->id, text);
        discard(*t);
        t->status->send(DownStatus::error(text));
        return;
    }
    if (t->request.on_complete)
        t->request.on_complete();
    t->status->send(DownStatus::done());
}

asio::awaitable<void> transfer_task(std::shared_ptr<Transfer> t) {
    auto work = [t] { run_transfer(t); };
    co_await common::blocking(std::move(work));
}

}  // namespace

std::uint64_t total_from_content_length(std::optional<std::string_view> value) {
    constexpr std::uint64_t kFallback = 209'715'200;
    if (!value)
        return kFallback;
    std::string_view text = *value;
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return kFallback;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return kFallback;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return kFallback;
        n = n * 10 + digit;
    }
    return n;
}

asio::awaitable<DownStatus> wait_final(StatusWatch status) {
    auto receiver = status->subscribe();
    while (true) {
        DownStatus now = receiver.get();
        if (now.is_final())
            co_return now;
        if (!co_await receiver.changed())
            co_return receiver.get();
    }
}

asio::awaitable<tl::expected<Started, SvcDownloadError>> download_file(DownloadRequest request) {
    using Kind = SvcDownloadError::Kind;
    if (!is_sha256_hex(request.sha256)) {
        co_return tl::unexpected(SvcDownloadError{
            Kind::Other, "no expected SHA-256 for " + request.file_name +
                             " (give it in digests.json of the service home, file name to digest)"});
    }
    auto t = std::make_shared<Transfer>();
    t->id = new_job_id();
    t->target = request.cache_path / request.file_name;
    t->temporary = request.cache_path / ("." + request.file_name + "." + t->id + ".part");
    t->request = std::move(request);

    auto work2 = [t]() -> tl::expected<void, std::error_code> {
        std::error_code ec;
        fs::create_directories(t->request.cache_path, ec);
        if (ec)
            return tl::unexpected(ec);
        if (fs::is_directory(t->target, ec))
            return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
        t->fd = ::open(t->temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (t->fd < 0)
            return tl::unexpected(std::error_code(errno, std::generic_category()));
        return {};
    };
    auto prepared = co_await common::blocking(std::move(work2));
    if (!prepared)
        co_return tl::unexpected(SvcDownloadError{Kind::IoError, io_error_text(prepared.error())});

    auto head = t->head.subscribe();
    // The transfer owns its state; nobody joins it.
    auto job = common::spawn(transfer_task(t));
    (void)job;  // detached: the status and the log tell the outcome
    while (head.get() == HeadState::Waiting) {
        if (!co_await head.changed())
            break;
    }
    if (head.get() != HeadState::Ready)
        co_return tl::unexpected(*t->head_error);
    co_return Started{DownloadHandle{t->id, t->status}, t->total};
}

}  // namespace service_manager
