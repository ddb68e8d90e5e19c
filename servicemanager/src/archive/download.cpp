// The download job: the transfer on the transfer thread, the body hashed and written to a temporary file
// as it arrives, the status shared through a watch.
#include "sha256.hpp"

#include <servicemanager/archive.hpp>
#include <servicemanager/body.hpp>
#include <servicemanager/settings.hpp>

#include <common/fs.hpp>
#include <common/log.hpp>

#include <vastrel/github.hpp>

#include "transfer_thread.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
namespace hc = common::http_client;
constexpr std::string_view kTarget = "service_manager::archive::download";
// A published digest file holds one line; anything longer is not one.
constexpr std::size_t kDigestFileLimit = 4096;

// What the head wait sees: still waiting, a 2xx head, or the transfer over without a usable head.
enum class HeadState { Waiting, Ready, Failed };

// One download. The transfer thread writes the body and its hash; the finishing task reads them only
// after `ended` has turned true.
struct Transfer {
    DownloadRequest request;
    std::string id;
    // Stays zero until start_transfer returns; after that it is what cancel_transfer needs.
    TransferId transfer = 0;
    fs::path target;
    fs::path temporary;
    // Negative means not open. Whoever closes it sets it back to -1, so that a later discard does
    // not close a number the system has reused.
    int fd = -1;
    // Fed with the same chunks that go to the file, so the file need not be read again for the
    // check.
    Sha256 hasher;
    std::uint64_t written = 0;
    // The expected size for progress display. It may be a fallback figure, so the finishing checks
    // do not use it.
    std::uint64_t total = 0;
    hc::Headers head_headers;
    std::vector<hc::Headers> redirect_headers;  // of the redirects before the final answer, in order
    std::optional<std::error_code> write_error;
    std::optional<hc::Error> transport_error;
    std::optional<SvcDownloadError> head_error;  // set before the head state turns Failed
    bool learnt_digest = false;                  // the expected digest came from the site
    common::Watch<HeadState> head{HeadState::Waiting};
    common::Watch<bool> ended{false};
    // Held by shared pointer because the caller's handle keeps it too and may outlive this object.
    StatusWatch status = std::make_shared<common::Watch<DownStatus>>(DownStatus::processing(0));
};

// Loops because write may take fewer bytes than asked; an interrupted call is repeated. On failure
// some of the data may already be in the file.
bool write_all(int fd, const char* data, std::size_t n, std::error_code& error) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A zero result would otherwise loop forever, and it sets no errno, so it is reported as
        // EIO.
        if (w <= 0) {
            error = std::error_code(w < 0 ? errno : EIO, std::generic_category());
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Gives up the temporary file only; a file already at the target path is not touched. The
// descriptor is optional, so this also works when none is open.
void discard(Transfer& t) {
    std::error_code ec;
    fs::remove(t.temporary, ec);
    // Closing last releases the lock that marks the temporary file as in use.
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
    }
}

// Lists the places searched: with looked_in "catalogue" and the site allowed, the text ends
// "(looked in: catalogue, the site's Repr-Digest and X-Linked-Etag, alpha.gguf.sha256 beside it)".
std::string no_digest_text(const DownloadRequest& request) {
    std::string places = request.looked_in;
    if (request.site_digest) {
        places += (places.empty() ? "" : ", ") + std::string("the site's Repr-Digest and X-Linked-Etag, ") +
                  request.file_name + ".sha256 beside it";
    }
    return "no expected SHA-256 for " + request.file_name + " (looked in: " + places + ")";
}

// Shared by the model transfer and the digest file fetch; the callers add their own callbacks. The
// limits cover connecting, waiting for the head and a stalled body. No limit on the total time is
// set here, as a large file may rightly take long.
TransferSpec spec_for(const std::string& url, const hc::Headers& headers) {
    const auto limits = download_limits();
    TransferSpec spec;
    spec.url = url;
    spec.headers = headers;
    if (auto agent = hc::find_header(headers, "User-Agent"))
        spec.user_agent = std::string(*agent);
    spec.connect_timeout = limits.connect;
    spec.head_timeout = limits.head;
    spec.low_speed_limit = limits.low_speed_limit;
    spec.low_speed_time = limits.low_speed_time;
    return spec;
}

// The body of a small published file (a digest file), or nothing when it cannot be had.
asio::awaitable<std::optional<std::string>> fetch_small_text(std::string url, hc::Headers headers) {
    struct Small {
        std::string body;
        long status = 0;
        std::optional<hc::Error> error;
        common::Watch<bool> ended{false};
    };
    // Shared with the callbacks on the transfer thread, so it lives until the last of them and
    // this coroutine have let go.
    auto small = std::make_shared<Small>();
    TransferSpec spec = spec_for(url, headers);
    spec.on_head = [small](long status, const hc::Headers&) {
        small->status = status;
        return status >= 200 && status <= 299;
    };
    spec.on_body = [small](std::string_view chunk) {
        // Tested before appending, so the body stays within the limit: exactly 4096 bytes pass,
        // and one more stops the transfer.
        if (small->body.size() + chunk.size() > kDigestFileLimit)
            return false;
        small->body.append(chunk);
        return true;
    };
    spec.on_end = [small](std::optional<hc::Error> error) {
        // The error is stored before `ended` is sent, since the coroutine reads it as soon as it
        // wakes.
        small->error = std::move(error);
        small->ended.send(true);
    };
    // Subscribed before the start, so an end that comes at once is not missed.
    auto ended = small->ended.subscribe();
    start_transfer(std::move(spec));
    while (!ended.get()) {
        if (!co_await ended.changed())
            break;
    }
    // The status is not checked again here: a refused head or an oversized body has to arrive as
    // an error. A non-zero status means the site did answer, and then the status is logged instead
    // of the transfer error.
    if (small->error) {
        common::log::info(
            kTarget, "no digest file at {}: {}", url,
            small->status ? vastrel::status_text(small->status, url) : to_string(*small->error));
        co_return std::nullopt;
    }
    co_return std::move(small->body);
}

// Runs on the blocking pool once the transfer has ended: the checks, the rename and the final status.
void finish_transfer(Transfer& t) {
    // Tested before the transport error, because a failed write stops the transfer and the disk
    // error is the real cause.
    if (t.write_error) {
        const auto text = io_error_text(*t.write_error);
        common::log::error(kTarget, "download {} error, write file error {}", t.id, text);
        discard(t);
        t.status->send(DownStatus::error(text));
        return;
    }
    if (t.transport_error) {
        common::log::error(kTarget, "download {} chunk error", t.id);
        discard(t);
        t.status->send(DownStatus::error(to_string(*t.transport_error)));
        return;
    }
    // The data is forced to disk before the rename, so that the final name does not come to stand
    // for a file whose content was still in memory.
    if (::fsync(t.fd) != 0) {
        const auto text = io_error_text(std::error_code(errno, std::generic_category()));
        common::log::error(kTarget, "download {} error, write file error {}", t.id, text);
        discard(t);
        t.status->send(DownStatus::error(text));
        return;
    }
    const std::string got = t.hasher.finish();
    // A plain string comparison, so both sides need the same spelling; download_file puts a
    // caller's digest into normal form first.
    if (got != t.request.sha256) {
        const std::string text =
            t.request.file_name + " SHA-256 " + got + " does not match expected " + t.request.sha256;
        common::log::error(kTarget, "download {} error, {}", t.id, text);
        discard(t);
        t.status->send(DownStatus::error(text));
        return;
    }
    std::error_code ec;
    // Both names are in the same directory, so this replaces an older target in one step and
    // readers see either the old file or the complete new one.
    fs::rename(t.temporary, t.target, ec);
    if (ec) {
        const auto text = io_error_text(ec);
        common::log::error(kTarget, "download {} error, write file error {}", t.id, text);
        discard(t);
        t.status->send(DownStatus::error(text));
        return;
    }
    ::close(t.fd);
    t.fd = -1;
    // Later checks of the cached file then do not depend on the site.
    if (t.learnt_digest && t.request.record_in)
        record_digest(*t.request.record_in, t.request.file_name, t.request.sha256);
    // Called before the final status is sent, so whoever sees "done" can rely on the callback
    // having run.
    if (t.request.on_complete)
        t.request.on_complete();
    t.status->send(DownStatus::done());
}

// Waits for the transfer to end, then moves the finishing work to the blocking pool, since fsync
// and rename may take long. The shared pointer keeps the transfer alive although nobody waits for
// this task.
asio::awaitable<void> finish_task(std::shared_ptr<Transfer> t) {
    auto ended = t->ended.subscribe();
    while (!ended.get()) {
        if (!co_await ended.changed())
            break;
    }
    auto work = [t] { finish_transfer(*t); };
    co_await common::blocking(std::move(work));
}

TransferSpec transfer_spec(const std::shared_ptr<Transfer>& t) {
    TransferSpec spec = spec_for(t->request.url, t->request.headers);
    // The callbacks share the transfer's state; they run on the transfer thread.
    spec.on_redirect = [t](const hc::Headers& headers) { t->redirect_headers.push_back(headers); };
    spec.on_head = [t](long status, const hc::Headers& headers) {
        if (status < 200 || status > 299) {
            // Only the reason is noted here. Returning false ends the transfer, and on_end then
            // announces the failure to the waiting coroutine.
            t->head_error = SvcDownloadError{SvcDownloadError::Kind::HttpError,
                                             vastrel::status_text(status, t->request.url)};
            return false;
        }
        // Headers and total are stored before Ready is sent, because download_file reads them from
        // another thread once it sees that state.
        t->head_headers = headers;
        t->total = total_from_content_length(hc::find_header(headers, "Content-Length"));
        common::log::info(kTarget, "download {}, uuid {}", t->request.file_name, t->id);
        t->head.send(HeadState::Ready);
        return true;
    };
    spec.on_body = [t](std::string_view chunk) {
        std::error_code error;
        if (!write_all(t->fd, chunk.data(), chunk.size(), error)) {
            t->write_error = error;
            return false;
        }
        // Reached only when the whole chunk is in the file, so the hash and the byte count
        // describe the same data.
        t->hasher.update(chunk.data(), chunk.size());
        t->written += chunk.size();
        t->status->send(DownStatus::processing(t->written));
        return true;
    };
    spec.on_end = [t](std::optional<hc::Error> error) {
        // Without a usable head the waiting download_file must be woken with Failed; with one, the
        // error belongs to the finishing task.
        if (t->head.get() != HeadState::Ready) {
            // An HTTP status noted by on_head says more than the error from the stopped transfer,
            // so it is kept.
            if (!t->head_error)
                t->head_error = SvcDownloadError{SvcDownloadError::Kind::HttpError,
                                                 error ? to_string(*error) : std::string("no answer")};
            // `ended` goes first, so that whoever sees Failed finds the transfer already over and
            // may close its file.
            t->ended.send(true);
            t->head.send(HeadState::Failed);
            return;
        }
        t->transport_error = std::move(error);
        t->ended.send(true);
    };
    return spec;
}

// Needed after a cancel: until on_end has run, a callback may still be writing to the descriptor.
asio::awaitable<void> wait_ended(const std::shared_ptr<Transfer>& t) {
    auto ended = t->ended.subscribe();
    while (!ended.get()) {
        if (!co_await ended.changed())
            break;
    }
}

}  // namespace

// Never fails: a missing, empty, non-numeric or oversized value gives the fallback of 200 MiB. One
// leading plus sign is accepted, so "+42" gives 42, while "12a" and " 12" give the fallback.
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
        // Tests for overflow before multiplying. With n at 1844674407370955161 a next digit of 5
        // still fits, giving the largest 64-bit value, and a 6 does not.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return kFallback;
        n = n * 10 + digit;
    }
    return n;
}

asio::awaitable<DownStatus> wait_final(StatusWatch status) {
    auto receiver = status->subscribe();
    while (true) {
        // The current value is looked at before waiting, so a job that has already finished is
        // answered at once.
        DownStatus now = receiver.get();
        if (now.is_final())
            co_return now;
        // No more changes will come, so the last value is returned even if it is not a final one.
        if (!co_await receiver.changed())
            co_return receiver.get();
    }
}

// Returns once the head has arrived and an expected digest is known, usually with the body still
// on its way. Failures up to that point come back as the error; later ones show only in the status
// of the returned handle. The transfer thread is already writing and hashing while the digest is
// being looked for.
asio::awaitable<tl::expected<Started, SvcDownloadError>> download_file(DownloadRequest request) {
    using Kind = SvcDownloadError::Kind;
    if (!request.sha256.empty()) {
        auto digest = normalized_digest(request.sha256);
        if (!digest)
            co_return tl::unexpected(
                SvcDownloadError{Kind::Other, "the expected SHA-256 of " + request.file_name +
                                                  " is not 64 hexadecimal digits: " + request.sha256});
        request.sha256 = *digest;
    } else if (!request.site_digest) {
        // With no digest and no leave to ask the site, the job is refused before any file or
        // connection is made.
        co_return tl::unexpected(SvcDownloadError{Kind::Other, no_digest_text(request)});
    }
    auto t = std::make_shared<Transfer>();
    t->id = new_job_id();
    t->learnt_digest = request.digest_from_site;
    t->target = request.cache_path / request.file_name;
    t->temporary = request.cache_path / partial_download_name(request.file_name, t->id);
    // Moved last, because the lines above still read from the request.
    t->request = std::move(request);

    auto work2 = [t]() -> tl::expected<void, std::error_code> {
        std::error_code ec;
        fs::create_directories(t->request.cache_path, ec);
        if (ec)
            return tl::unexpected(ec);
        // Found now rather than at the rename, which would fail only after the whole body had been
        // fetched.
        if (fs::is_directory(t->target, ec))
            return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
        // O_EXCL demands a new file, so two jobs cannot write into the same one.
        t->fd = ::open(t->temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (t->fd < 0)
            return tl::unexpected(std::error_code(errno, std::generic_category()));
        // Held while the job lives: the start-up clean-up leaves a locked partial file alone.
        ::flock(t->fd, LOCK_EX | LOCK_NB);
        return {};
    };
    auto prepared = co_await common::blocking(std::move(work2));
    if (!prepared)
        co_return tl::unexpected(SvcDownloadError{Kind::IoError, io_error_text(prepared.error())});

    // Subscribed before the transfer starts, so a quick answer is not lost.
    auto head = t->head.subscribe();
    t->transfer = start_transfer(transfer_spec(t));
    while (head.get() == HeadState::Waiting) {
        if (!co_await head.changed())
            break;
    }
    if (head.get() != HeadState::Ready) {
        // The transfer is over when Failed is seen, so no callback still uses the descriptor.
        discard(*t);
        co_return tl::unexpected(*t->head_error);
    }
    // Three sources are tried in turn: the redirects in order, the final head, then the ".sha256"
    // file, which costs another request.
    if (t->request.sha256.empty()) {
        // A site that redirects to its storage host often publishes the digest on the redirect: the
        // first answer of the chain that carries one counts.
        std::optional<std::string> digest;
        for (const auto& headers : t->redirect_headers) {
            if ((digest = digest_from_head(headers)))
                break;
        }
        if (!digest)
            digest = digest_from_head(t->head_headers);
        if (!digest) {
            auto text = co_await fetch_small_text(t->request.url + ".sha256", t->request.headers);
            if (text)
                digest = digest_from_sha256_file(*text);
        }
        if (!digest) {
            // The order is fixed: cancel, wait for the end, then close and delete. Closing earlier
            // could pull the descriptor away from a running write.
            cancel_transfer(t->transfer);
            co_await wait_ended(t);
            discard(*t);
            co_return tl::unexpected(SvcDownloadError{Kind::Other, no_digest_text(t->request)});
        }
        common::log::info(kTarget, "{} SHA-256 {} as published by the site", t->request.file_name, *digest);
        // Set before the finishing task is spawned, as that task compares against it.
        t->request.sha256 = *digest;
        t->learnt_digest = true;
    }
    // Detached: the status and the log tell the outcome.
    auto job = common::spawn(finish_task(t));
    (void)job;
    co_return Started{DownloadHandle{t->id, t->status}, t->total};
}

// For alpha.gguf the name is ".alpha.gguf.<job id>.part". Change it together with
// is_partial_download_name, which the start-up clean-up uses to recognise such files.
std::string partial_download_name(std::string_view file_name, std::string_view job_id) {
    return "." + std::string(file_name) + "." + std::string(job_id) + ".part";
}

namespace {

// ".<file>.<32 hex digits>.part"
bool is_partial_download_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".part";
    constexpr std::size_t kId = 32;
    // The shortest possible name has 40 characters: a dot, one character of file name, a dot, the
    // 32 of the id and the 5 of ".part".
    if (!name.starts_with('.') || !name.ends_with(kSuffix) || name.size() < 1 + 1 + 1 + kId + kSuffix.size())
        return false;
    // Counted from the end, because the file name may itself contain dots.
    const std::string_view id = name.substr(name.size() - kSuffix.size() - kId, kId);
    if (name[name.size() - kSuffix.size() - kId - 1] != '.')
        return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_if_unheld(const fs::path& path) {
    // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from hanging on a pipe that
    // happens to have such a name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat info {};
    // A running job holds its file locked; a file nobody holds belongs to a job that is gone.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (::unlink(path.c_str()) == 0)
            common::log::info(kTarget, "removed {} left by a download that ended without finishing",
                              common::fs::path_text(path));
    }
    ::close(fd);
}

}  // namespace

// Copies under a partial name beside the target and renames at the end, so the target is never
// seen half written. An error leaves an existing target as it was.
tl::expected<void, std::error_code> copy_through_temporary(const fs::path& from, const fs::path& to) {
    const auto failure = [] { return tl::unexpected(std::error_code(errno, std::generic_category())); };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failure();
    const fs::path temporary = to.parent_path() / partial_download_name(to.filename().string(), new_job_id());
    const int out = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (out < 0) {
        // The error is taken before the close, which could change errno.
        auto error = failure();
        ::close(in);
        return error;
    }
    ::flock(out, LOCK_EX | LOCK_NB);
    std::error_code error;
    std::vector<char> buffer;
    while (true) {
        // Null offsets make the call use and advance both file positions, so the plain read below
        // carries on exactly where an earlier call stopped. A call may copy less than the 1 GiB
        // asked for; zero means the end of the input.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // Not between these two files: plain reads and writes.
            buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), buffer.size());
            // write_all has already filled in `error`, so leaving the loop is enough.
            if (n > 0 && !write_all(out, buffer.data(), static_cast<std::size_t>(n), error))
                break;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = std::error_code(errno, std::generic_category());
        if (n <= 0)
            break;
    }
    // As in finish_transfer, the data has to be on disk before the rename gives it the final name.
    if (!error && ::fsync(out) != 0)
        error = std::error_code(errno, std::generic_category());
    if (!error) {
        fs::rename(temporary, to, error);
    }
    // The temporary file is removed while its lock is still held; the closes follow.
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    ::close(out);
    ::close(in);
    if (error)
        return tl::unexpected(error);
    return {};
}

// An absent directory sets ec on construction, so the loop does not run and nothing is reported.
void remove_stale_downloads(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // Entries directly in `dir` have depth 0, so dir/a/b/file at depth 2 is still examined and
        // dir/a/b/c/file is not reached.
        if (it.depth() >= 2)
            it.disable_recursion_pending();
        std::error_code kind_ec;
        // The type check follows symlinks, so a link to a regular file gets past it; the open in
        // remove_if_unheld then turns the link away.
        if (it->is_regular_file(kind_ec) && is_partial_download_name(it->path().filename().string()))
            remove_if_unheld(it->path());
    }
}

}  // namespace service_manager
