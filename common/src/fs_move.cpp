// Moving one file whole: a rename on one file system, a copy through a locked partial file and the
// removal of the source across file systems, with the partial copies of this process and of killed
// processes cleaned up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "fs_internal.hpp"

namespace common::fs {

namespace {

namespace sfs = std::filesystem;
using detail::last_error;

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kIdLength = 16;
constexpr std::string_view kRecordSuffix = ".move";
// A record names one path; anything longer is not one of ours.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

tl::unexpected<MoveError> failure(MoveError::Kind kind, std::string operation, const sfs::path& path,
                                  std::error_code code = {}) {
    return tl::make_unexpected(MoveError{kind, std::move(operation), path, code});
}

tl::unexpected<MoveError> system_failure(std::string operation, const sfs::path& path, std::error_code code) {
    return failure(MoveError::Kind::system, std::move(operation), path, code);
}

std::string random_id() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("{:016x}", random());
}

// ".<name>.<16 hex digits>.part"
bool is_partial_copy_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kPartSuffix) ||
        name.size() < 1 + 1 + 1 + kIdLength + kPartSuffix.size()) {
        return false;
    }
    const std::string_view id = name.substr(name.size() - kPartSuffix.size() - kIdLength, kIdLength);
    return name[name.size() - kPartSuffix.size() - kIdLength - 1] == '.' &&
           std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The partial copies of this process's running moves, for stop_moves.
struct RunningMoves {
    std::mutex mutex;
    std::set<sfs::path> partials;
    std::set<sfs::path> records;
    std::atomic<bool> stopped{false};
};

RunningMoves& running() {
    static RunningMoves moves;
    return moves;
}

// Holds the lock of a file for as long as it is open: a running move is never taken for an abandoned one.
// Where the lock cannot be had the file is not made (-1, errno set): unlocked, a start of the program could
// remove it while the move runs.
int open_locked(const sfs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// One partial copy from its creation to its end: recorded in the journal before it exists, both files
// locked while the move runs, and both removed at its end unless the copy was placed.
class PartialCopy {
  public:
    PartialCopy(const sfs::path& to, const sfs::path& journal) {
        const std::string id = random_id();
        const sfs::path dir = to.parent_path().empty() ? sfs::path(".") : to.parent_path();
        path_ = dir / ("." + to.filename().string() + "." + id + std::string(kPartSuffix));
        if (!journal.empty()) {
            record_ = journal / (id + std::string(kRecordSuffix));
        }
        std::lock_guard lock(running().mutex);
        running().partials.insert(path_);
        if (!record_.empty()) {
            running().records.insert(record_);
        }
    }
    PartialCopy(const PartialCopy&) = delete;
    PartialCopy& operator=(const PartialCopy&) = delete;

    ~PartialCopy() {
        std::lock_guard lock(running().mutex);
        if (!placed_) {
            ::unlink(path_.c_str());
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (record_fd_ >= 0) {
            ::unlink(record_.c_str());
            ::close(record_fd_);
        }
        running().records.erase(record_);
        running().partials.erase(path_);
    }

    // The record first (whole, under a name the clean-up takes for a record only once it is complete),
    // then the file itself, never over an existing one, with owner-only access until the copy is done.
    [[nodiscard]] std::error_code create() {
        if (!record_.empty()) {
            record_fd_ = write_record();
        }
        fd_ = open_locked(path_);
        return fd_ < 0 ? last_error() : std::error_code();
    }

    int fd() const { return fd_; }
    const sfs::path& path() const { return path_; }
    void placed() { placed_ = true; }

  private:
    // Without its record a copy is still removed on every path but a kill: the move goes on.
    int write_record() {
        std::error_code ec;
        sfs::create_directories(record_.parent_path(), ec);
        const sfs::path pending = record_.parent_path() / ("." + record_.filename().string() + ".new");
        const int fd = open_locked(pending);
        if (fd < 0) {
            return -1;
        }
        const auto& text = path_.native();
        if (!detail::write_all(fd, reinterpret_cast<const std::byte*>(text.data()), text.size()) ||
            ::fsync(fd) != 0 || ::rename(pending.c_str(), record_.c_str()) != 0) {
            ::unlink(pending.c_str());
            ::close(fd);
            return -1;
        }
        (void)detail::flush_directory(record_.parent_path());
        return fd;
    }

    sfs::path path_;
    sfs::path record_;
    int fd_ = -1;
    int record_fd_ = -1;
    bool placed_ = false;
};

// Copies IN to OUT until the end of IN, stopping when the process ends.
tl::expected<void, MoveError> copy_content(int in, int out, const sfs::path& from, const sfs::path& to) {
    std::vector<std::byte> buffer(1 << 20);
    while (true) {
        if (running().stopped.load()) {
            return failure(MoveError::Kind::stopped, "", from);
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return system_failure("read", from, last_error());
        }
        if (n == 0) {
            return {};
        }
        if (!detail::write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
            return system_failure("copy to", to, last_error());
        }
    }
}

tl::expected<void, MoveError> copy_then_remove(const sfs::path& from, const sfs::path& to,
                                               const sfs::path& journal) {
    if (running().stopped.load()) {
        return failure(MoveError::Kind::stopped, "", from);
    }
    if (auto removable = check_removable(from); !removable) {
        return failure(MoveError::Kind::not_removable, "", from, removable.error());
    }
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return system_failure("open", from, last_error());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } in_closer{in};
    struct stat source {};
    if (::fstat(in, &source) != 0) {
        return system_failure("inspect", from, last_error());
    }
    if (!S_ISREG(source.st_mode)) {
        return failure(MoveError::Kind::not_a_file, "", from);
    }
    PartialCopy partial(to, journal);
    if (auto code = partial.create()) {
        return system_failure("create a copy in", partial.path().parent_path(), code);
    }
    if (auto copied = copy_content(in, partial.fd(), from, to); !copied) {
        return tl::make_unexpected(copied.error());
    }
    // The times last, after the final write; then everything, times included, to disk.
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::fchmod(partial.fd(), source.st_mode & 07777) != 0) {
        return system_failure("set the mode of", to, last_error());
    }
    if (::futimens(partial.fd(), times) != 0) {
        return system_failure("set the times of", to, last_error());
    }
    if (::fsync(partial.fd()) != 0) {
        return system_failure("copy to", to, last_error());
    }
    struct stat copy {};
    if (::fstat(partial.fd(), &copy) != 0) {
        return system_failure("inspect", partial.path(), last_error());
    }
    if (running().stopped.load()) {
        return failure(MoveError::Kind::stopped, "", from);
    }
    if (auto placed = rename_no_replace(partial.path(), to); !placed) {
        if (placed.error() == std::errc::file_exists) {
            return failure(MoveError::Kind::exists, "", to);
        }
        return system_failure("rename", partial.path(), placed.error());
    }
    partial.placed();
    // The copy is on disk before the only other one goes.
    (void)detail::flush_directory(partial.path().parent_path());
    if (::unlink(from.c_str()) != 0) {
        const auto code = last_error();
        // Still the copy made here (nobody replaced it meanwhile): the source stays the one file.
        struct stat now {};
        if (::lstat(to.c_str(), &now) == 0 && now.st_dev == copy.st_dev && now.st_ino == copy.st_ino) {
            ::unlink(to.c_str());
        }
        return system_failure("remove", from, code);
    }
    return {};
}

}  // namespace

std::string to_string(const MoveError& error) {
    const std::string path = "\"" + path_text(error.path) + "\"";
    switch (error.kind) {
        case MoveError::Kind::exists:
            return path + " exists";
        case MoveError::Kind::not_a_file:
            return path + " is not a regular file";
        case MoveError::Kind::not_removable:
            return "no permission to remove " + path + " from its folder (" + error.code.message() + ")";
        case MoveError::Kind::stopped:
            return "the move of " + path + " was stopped: the program is ending";
        case MoveError::Kind::system:
            break;
    }
    return fmt::format("{} {}: {} (os error {})", error.operation, path, error.code.message(),
                       error.code.value());
}

std::ostream& operator<<(std::ostream& os, const MoveError& error) {
    return os << to_string(error);
}

tl::expected<void, std::error_code> rename_no_replace(const sfs::path& from, const sfs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return tl::unexpected(last_error());
    }
    // A file system without the flag: a new link fails on an existing name, as the flag would.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return tl::unexpected(last_error());
    }
    if (::unlink(from.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(to.c_str());
        return tl::unexpected(ec);
    }
    return {};
}

tl::expected<void, std::error_code> check_removable(const sfs::path& path) {
    const sfs::path dir = path.parent_path().empty() ? sfs::path(".") : path.parent_path();
    // The effective ids decide, as they do for the unlink itself; a read-only mount gives EROFS.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return tl::unexpected(last_error());
    }
    struct stat folder {};
    struct stat file {};
    if (::stat(dir.c_str(), &folder) != 0 || ::lstat(path.c_str(), &file) != 0) {
        return tl::unexpected(last_error());
    }
    // In a sticky folder only the file's owner, the folder's owner or root may remove it.
    const uid_t self = ::geteuid();
    if ((folder.st_mode & S_ISVTX) != 0 && self != 0 && self != file.st_uid && self != folder.st_uid) {
        return tl::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
    return {};
}

tl::expected<void, MoveError> move_file(const sfs::path& from, const sfs::path& to,
                                        const sfs::path& journal) {
    auto renamed = rename_no_replace(from, to);
    if (renamed) {
        return {};
    }
    if (renamed.error() == std::errc::file_exists) {
        return failure(MoveError::Kind::exists, "", to);
    }
    if (renamed.error() != std::errc::cross_device_link) {
        return system_failure("rename", from, renamed.error());
    }
    return copy_then_remove(from, to, journal);
}

namespace {

// Whether nobody holds the lock of the file open as FD; the lock is then this caller's.
bool unheld(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Removes the partial copy that RECORD names when no move holds it; false when its move still runs.
bool remove_recorded_copy(const sfs::path& record, std::vector<sfs::path>& removed) {
    auto named = read_file(record, kMaxRecordBytes);
    if (!named) {
        return true;
    }
    const sfs::path partial(*named);
    if (!partial.is_absolute() || !is_partial_copy_name(partial.filename().string())) {
        return true;
    }
    const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    struct stat info {};
    bool done = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && unheld(fd)) {
        if (::unlink(partial.c_str()) == 0) {
            removed.push_back(partial);
        }
        done = true;
    }
    ::close(fd);
    return done;
}

}  // namespace

std::vector<sfs::path> remove_abandoned_moves(const sfs::path& journal) {
    std::vector<sfs::path> removed;
    std::error_code ec;
    for (sfs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
        const sfs::path record = it->path();
        const std::string name = record.filename().string();
        const bool complete = !name.starts_with('.') && name.ends_with(kRecordSuffix);
        const bool pending = name.starts_with('.') && name.ends_with(std::string(kRecordSuffix) + ".new");
        if (!complete && !pending) {
            continue;
        }
        const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A running move holds its record; a record not yet complete names no copy yet.
        if (unheld(fd) && (pending || remove_recorded_copy(record, removed))) {
            ::unlink(record.c_str());
        }
        ::close(fd);
    }
    return removed;
}

void stop_moves() {
    auto& moves = running();
    std::lock_guard lock(moves.mutex);
    moves.stopped = true;
    // Their writers may still be in a write: the files go now, the writers find out at their next step.
    for (const auto& partial : moves.partials) {
        ::unlink(partial.c_str());
    }
    for (const auto& record : moves.records) {
        ::unlink(record.c_str());
    }
}

}  // namespace common::fs
