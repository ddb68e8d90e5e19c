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
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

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

// The file a record saw, to tell it again: the same file, unchanged since.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;

    static FileId of(const struct stat& info) {
        return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }
    bool same_inode(const struct stat& info) const {
        return dev == static_cast<std::uint64_t>(info.st_dev) &&
               ino == static_cast<std::uint64_t>(info.st_ino);
    }
    bool same(const struct stat& info) const {
        const FileId now = of(info);
        return same_inode(info) && size == now.size && mtime_sec == now.mtime_sec &&
               mtime_nsec == now.mtime_nsec;
    }
};

constexpr std::string_view kRecordHeader = "tessary move 2";

// What a record holds: the whole move, from its source to its partial copy and its target, and once the
// copy is complete and on disk, the copy's own file.
struct MoveRecord {
    sfs::path source;
    FileId source_file;
    sfs::path target;
    sfs::path partial;
    std::optional<FileId> copy;  // set once the copy is whole and about to be placed
};

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// An absolute path in its one spelling: no ".", "..", empty component or control byte, so that what it
// names is what it says.
bool plain_absolute(const sfs::path& path) {
    const std::string& text = path.native();
    if (!path.is_absolute() || has_control_byte(text) || text.find("//") != std::string::npos ||
        (text.size() > 1 && text.ends_with('/'))) {
        return false;
    }
    return std::none_of(path.begin(), path.end(),
                        [](const sfs::path& part) { return part == "." || part == ".."; });
}

// The partial copy of a move to TO with ID: ".<name>.<id>.part" in TO's folder.
sfs::path partial_path_for(const sfs::path& to, std::string_view id) {
    const sfs::path dir = to.parent_path().empty() ? sfs::path(".") : to.parent_path();
    return dir / ("." + to.filename().string() + "." + std::string(id) + std::string(kPartSuffix));
}

std::string file_id_text(const FileId& file) {
    return fmt::format("{} {} {} {} {}", file.dev, file.ino, file.size, file.mtime_sec, file.mtime_nsec);
}

std::string record_text(const MoveRecord& record) {
    std::string body = std::string(kRecordHeader) + "\n";
    body += "source " + record.source.native() + "\n";
    body += "source-file " + file_id_text(record.source_file) + "\n";
    body += "target " + record.target.native() + "\n";
    body += "partial " + record.partial.native() + "\n";
    if (record.copy) {
        body += "copy-file " + file_id_text(*record.copy) + "\n";
    }
    return body + "sha256 " + sha256_hex(body) + "\n";
}

bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    out = 0;
    for (char c : text) {
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

std::optional<FileId> parse_file_id(std::string_view text) {
    std::uint64_t fields[5];
    for (int i = 0; i < 5; ++i) {
        const auto space = text.find(' ');
        const std::string_view field = i < 4 ? text.substr(0, space) : text;
        if ((i < 4 && space == std::string_view::npos) || !parse_number(field, fields[i])) {
            return std::nullopt;
        }
        if (i < 4) {
            text.remove_prefix(space + 1);
        }
    }
    if (fields[4] >= 1'000'000'000) {
        return std::nullopt;
    }
    return FileId{fields[0], fields[1], fields[2], static_cast<std::int64_t>(fields[3]),
                  static_cast<std::int64_t>(fields[4])};
}

// The record of the move with ID from TEXT, or why it is not one to act on. Every line is checked: the
// header, each path plain and absolute, the partial copy named for this record's id in the target's
// folder, and the hash of everything before it.
tl::expected<MoveRecord, std::string> parse_record(std::string_view text, std::string_view id) {
    std::vector<std::string_view> lines;
    const std::string_view whole = text;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            return tl::unexpected(std::string("its last line does not end"));
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.size() != 6 && lines.size() != 7) {
        return tl::unexpected(fmt::format("it has {} lines", lines.size()));
    }
    if (lines[0] != kRecordHeader) {
        return tl::unexpected(std::string("its first line is not a record's"));
    }
    for (std::string_view line : lines) {
        if (has_control_byte(line)) {
            return tl::unexpected(std::string("it holds a control byte"));
        }
    }
    const auto value = [&](std::size_t at, std::string_view key) -> std::optional<std::string_view> {
        const std::string_view line = lines[at];
        if (line.size() <= key.size() + 1 || !line.starts_with(key) || line[key.size()] != ' ') {
            return std::nullopt;
        }
        return line.substr(key.size() + 1);
    };
    const auto hash = value(lines.size() - 1, "sha256");
    const std::size_t body_size = whole.size() - lines.back().size() - 1;
    if (!hash || *hash != sha256_hex(whole.substr(0, body_size))) {
        return tl::unexpected(std::string("its hash does not match"));
    }
    MoveRecord record;
    const auto source = value(1, "source");
    const auto source_file = value(2, "source-file");
    const auto target = value(3, "target");
    const auto partial = value(4, "partial");
    const auto copy = lines.size() == 7 ? value(5, "copy-file") : std::nullopt;
    if (!source || !source_file || !target || !partial || (lines.size() == 7 && !copy)) {
        return tl::unexpected(std::string("a line is missing"));
    }
    record.source = std::string(*source);
    record.target = std::string(*target);
    record.partial = std::string(*partial);
    auto source_id = parse_file_id(*source_file);
    if (!source_id) {
        return tl::unexpected(std::string("its source's file is not told right"));
    }
    record.source_file = *source_id;
    if (copy) {
        record.copy = parse_file_id(*copy);
        if (!record.copy) {
            return tl::unexpected(std::string("its copy's file is not told right"));
        }
    }
    if (!plain_absolute(record.source) || !plain_absolute(record.target) || !plain_absolute(record.partial)) {
        return tl::unexpected(std::string("a path is not plain and absolute"));
    }
    if (record.partial != partial_path_for(record.target, id)) {
        return tl::unexpected(
            std::string("its partial copy is not the one of its move in the target's folder"));
    }
    return record;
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

MoveStepHook& step_hook() {
    static MoveStepHook hook;
    return hook;
}

std::error_code reached(MoveStep step) {
    return step_hook() ? step_hook()(step) : std::error_code();
}

// One partial copy from its creation to its end: recorded in the journal before it exists, both files
// locked while the move runs, and both removed at its end unless the copy was placed. The record is kept
// up to date with the move, so that the next start can finish or undo a move killed at any step.
class PartialCopy {
  public:
    PartialCopy(const sfs::path& from, const struct stat& source, const sfs::path& to,
                const sfs::path& journal) {
        const std::string id = random_id();
        path_ = partial_path_for(to, id);
        std::error_code ec;
        record_.source = sfs::absolute(from, ec);
        record_.target = sfs::absolute(to, ec);
        record_.partial = sfs::absolute(path_, ec);
        record_.source_file = FileId::of(source);
        // A path the record cannot name plainly (a control byte in a name, a ".." on the way) is moved
        // without one.
        if (!journal.empty() && plain_absolute(record_.source) && plain_absolute(record_.target) &&
            plain_absolute(record_.partial)) {
            record_path_ = journal / (id + std::string(kRecordSuffix));
        }
        std::lock_guard lock(running().mutex);
        running().partials.insert(path_);
        if (!record_path_.empty()) {
            running().records.insert(record_path_);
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
            ::unlink(record_path_.c_str());
            ::close(record_fd_);
        }
        running().records.erase(record_path_);
        running().partials.erase(path_);
    }

    // The record first (whole, under a name the clean-up takes for a record only once it is complete),
    // then the file itself, never over an existing one, with owner-only access until the copy is done.
    [[nodiscard]] std::error_code create() {
        if (!record_path_.empty()) {
            record_fd_ = write_record();
            (void)reached(MoveStep::recorded);
        }
        fd_ = open_locked(path_);
        return fd_ < 0 ? last_error() : std::error_code();
    }

    // The copy is whole and on disk: the record says so before it is placed, so that a start after a kill
    // from here on can tell the copy at the target for this one. A move with a record that cannot say it
    // fails, rather than going on without a way back.
    [[nodiscard]] std::error_code copied(const struct stat& copy) {
        if (record_fd_ < 0) {
            return {};
        }
        record_.copy = FileId::of(copy);
        const int updated = write_record();
        if (updated < 0) {
            return last_error();
        }
        ::close(std::exchange(record_fd_, updated));
        return reached(MoveStep::copy_recorded);
    }

    int fd() const { return fd_; }
    const sfs::path& path() const { return path_; }
    void placed() {
        placed_ = true;
        // stop_moves must not take the record of a placed copy: a kill before the source is gone would
        // leave the document in two places with nothing to tell.
        std::lock_guard lock(running().mutex);
        running().partials.erase(path_);
        running().records.erase(record_path_);
    }

  private:
    // Without its record a copy is still removed on every path but a kill: the move goes on.
    int write_record() {
        std::error_code ec;
        sfs::create_directories(record_path_.parent_path(), ec);
        const sfs::path pending =
            record_path_.parent_path() / ("." + record_path_.filename().string() + ".new");
        const int fd = open_locked(pending);
        if (fd < 0) {
            return -1;
        }
        const std::string text = record_text(record_);
        if (!detail::write_all(fd, reinterpret_cast<const std::byte*>(text.data()), text.size()) ||
            ::fsync(fd) != 0 || ::rename(pending.c_str(), record_path_.c_str()) != 0) {
            const int code = errno;
            ::unlink(pending.c_str());
            ::close(fd);
            errno = code;
            return -1;
        }
        (void)detail::flush_directory(record_path_.parent_path());
        return fd;
    }

    sfs::path path_;
    sfs::path record_path_;
    MoveRecord record_;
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

// Removes the placed copy at TO again when it is still the one made here (nobody replaced it meanwhile):
// the source stays the one file.
void take_back(const sfs::path& to, const struct stat& copy) {
    struct stat now {};
    if (::lstat(to.c_str(), &now) == 0 && now.st_dev == copy.st_dev && now.st_ino == copy.st_ino) {
        ::unlink(to.c_str());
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
    PartialCopy partial(from, source, to, journal);
    if (auto code = partial.create()) {
        return system_failure("create a copy in", partial.path().parent_path(), code);
    }
    if (auto copied = copy_content(in, partial.fd(), from, to); !copied) {
        return tl::make_unexpected(copied.error());
    }
    (void)reached(MoveStep::copied);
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
    if (auto code = partial.copied(copy)) {
        return system_failure("record the move in", journal, code);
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
    (void)reached(MoveStep::placed);
    // The copy is on disk before the only other one goes; a folder that cannot say so keeps the source.
    const sfs::path target_dir = partial.path().parent_path();
    std::error_code flushed = detail::flush_directory(target_dir);
    if (auto injected = reached(MoveStep::flushed); !flushed) {
        flushed = injected;
    }
    if (flushed) {
        take_back(to, copy);
        return system_failure("flush the folder", target_dir, flushed);
    }
    if (::unlink(from.c_str()) != 0) {
        const auto code = last_error();
        take_back(to, copy);
        return system_failure("remove", from, code);
    }
    (void)reached(MoveStep::source_removed);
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

// The whole record open as FD, read as it is (never through a link), or why not.
tl::expected<std::string, std::string> read_record(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return tl::unexpected(last_error().message());
    }
    if (!S_ISREG(info.st_mode)) {
        return tl::unexpected(std::string("it is not a regular file"));
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxRecordBytes) {
        return tl::unexpected(fmt::format("it has {} bytes", info.st_size));
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return tl::unexpected(n < 0 ? last_error().message() : std::string("it ended early"));
        }
        done += static_cast<std::size_t>(n);
    }
    return text;
}

// A record of the first form, the partial copy's path alone: trusted to name that copy only, and only
// when it is plain, absolute and the copy of this record's id.
tl::expected<MoveRecord, std::string> parse_path_record(std::string_view text, std::string_view id) {
    const sfs::path partial{std::string(text)};
    const std::string name = partial.filename().string();
    if (!plain_absolute(partial)) {
        return tl::unexpected(std::string("its path is not plain and absolute"));
    }
    if (!is_partial_copy_name(name) || !name.ends_with("." + std::string(id) + std::string(kPartSuffix))) {
        return tl::unexpected(std::string("it does not name the partial copy of its move"));
    }
    MoveRecord record;
    record.partial = partial;
    return record;
}

tl::expected<MoveRecord, std::string> parse_any_record(std::string_view text, std::string_view id) {
    return text.find('\n') == std::string_view::npos ? parse_path_record(text, id) : parse_record(text, id);
}

bool same_content(int a, int b) {
    std::vector<char> left(1 << 16);
    std::vector<char> right(1 << 16);
    while (true) {
        const ssize_t n = ::read(a, left.data(), left.size());
        if (n < 0) {
            return false;
        }
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(n)) {
            const ssize_t m = ::read(b, right.data() + got, static_cast<std::size_t>(n) - got);
            if (m <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(m);
        }
        if (n == 0) {
            char extra = 0;
            return ::read(b, &extra, 1) == 0;
        }
        if (std::memcmp(left.data(), right.data(), got) != 0) {
            return false;
        }
    }
}

// The file at PATH itself (never through a link) open for reading, when it is the regular file ID names.
int open_same(const sfs::path& path, const FileId& id, bool whole_id) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !(whole_id ? id.same(info) : id.same_inode(info))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Recovery { done, running, not_ours };

// Undoes or finishes the move RECORD tells of: its partial copy goes; a copy already placed at the target
// that is still the one made, beside a source unchanged since and equal to it, finishes the move.
Recovery recover(const MoveRecord& record, AbandonedMoves& report) {
    struct stat partial {};
    if (::lstat(record.partial.c_str(), &partial) == 0) {
        if (!S_ISREG(partial.st_mode)) {
            return Recovery::not_ours;
        }
        const int fd = ::open(record.partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return Recovery::running;
        }
        struct stat info {};
        const bool same =
            ::fstat(fd, &info) == 0 && info.st_dev == partial.st_dev && info.st_ino == partial.st_ino;
        if (same && !unheld(fd)) {
            ::close(fd);
            return Recovery::running;
        }
        // Placed by a new link without the old name's removal yet (a file system without a no-replace
        // rename): the partial copy is a second name of the copy at the target, and the move goes on below.
        struct stat target {};
        const bool placed = same && record.copy && record.copy->same_inode(info) &&
                            ::lstat(record.target.c_str(), &target) == 0 && record.copy->same_inode(target);
        if (same && ::unlink(record.partial.c_str()) == 0 && !placed) {
            report.removed.push_back(record.partial);
        }
        ::close(fd);
        if (!placed) {
            return Recovery::done;
        }
    } else if (errno != ENOENT) {
        return Recovery::running;
    }
    if (!record.copy) {
        return Recovery::done;
    }
    const int copy = open_same(record.target, *record.copy, false);
    if (copy < 0) {
        return Recovery::done;
    }
    const int source = open_same(record.source, record.source_file, true);
    if (source >= 0) {
        if (same_content(source, copy) && ::unlink(record.source.c_str()) == 0) {
            (void)detail::flush_directory(record.source.parent_path());
            report.finished.push_back(record.source);
        } else {
            report.kept.push_back(record.source);
        }
        ::close(source);
    } else if (::access(record.source.c_str(), F_OK) == 0) {
        report.kept.push_back(record.source);
    }
    ::close(copy);
    return Recovery::done;
}

bool is_record_id(std::string_view id) {
    return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

AbandonedMoves remove_abandoned_moves(const sfs::path& journal) {
    AbandonedMoves report;
    std::error_code ec;
    for (sfs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
        const sfs::path path = it->path();
        const std::string name = path.filename().string();
        const bool complete = !name.starts_with('.') && name.ends_with(kRecordSuffix);
        const bool pending = name.starts_with('.') && name.ends_with(std::string(kRecordSuffix) + ".new");
        if (!complete && !pending) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP) {
                // A link in the journal is no record of ours: it stays unread and is set aside.
                if (auto aside = set_aside(path)) {
                    report.set_aside.push_back({path, *aside, "it is a symbolic link"});
                }
            }
            continue;
        }
        // A running move holds its record; a record not yet complete names no copy yet.
        if (!unheld(fd)) {
            ::close(fd);
            continue;
        }
        if (pending) {
            ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        const std::string id = name.substr(0, name.size() - kRecordSuffix.size());
        tl::expected<MoveRecord, std::string> record =
            tl::unexpected(std::string("its name is not a record's"));
        if (is_record_id(id)) {
            auto text = read_record(fd);
            record = text ? parse_any_record(*text, id) : tl::unexpected(text.error());
        }
        const Recovery recovery = record ? recover(*record, report) : Recovery::not_ours;
        if (recovery == Recovery::done) {
            ::unlink(path.c_str());
        } else if (recovery == Recovery::not_ours) {
            const std::string why =
                record ? std::string("its partial copy is not a regular file") : record.error();
            if (auto aside = set_aside(path)) {
                report.set_aside.push_back({path, *aside, why});
            } else {
                report.set_aside.push_back({path, {}, why});
            }
        }
        ::close(fd);
    }
    return report;
}

tl::expected<MoveRecordPaths, std::string> read_move_record(std::string_view text, std::string_view id) {
    if (!is_record_id(id)) {
        return tl::unexpected(std::string("its name is not a record's"));
    }
    auto record = parse_any_record(text, id);
    if (!record) {
        return tl::unexpected(record.error());
    }
    return MoveRecordPaths{record->source, record->target, record->partial, record->copy.has_value()};
}

void set_move_step_hook(MoveStepHook hook) {
    step_hook() = std::move(hook);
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
