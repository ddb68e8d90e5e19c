/*
 * Replaces a file's content in one step, so that a reader finds the old bytes or the new ones. The
 * bytes go to a temporary beside the target, which is flushed, closed and renamed over it. Both
 * atomic_write overloads end in atomic_write_with, which resolves links first, so that the sweep
 * of leftovers, the temporary and the rename all work in the real file's folder. A failure up to
 * and including the rename removes the temporary and leaves the target as it was.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "fs_internal.hpp"

namespace common::fs {

namespace detail {

std::error_code flush_directory(const std::filesystem::path& dir) {
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return last_error();
    }
    // Taken before the close, which may overwrite errno.
    std::error_code code;
    if (::fsync(dir_fd) != 0 && errno != EINVAL) {
        code = last_error();
    }
    ::close(dir_fd);
    return code;
}

}  // namespace detail

namespace {

using detail::last_error;
using detail::write_all;

tl::unexpected<Error> failure(std::string operation, const std::filesystem::path& path,
                              std::error_code code) {
    return tl::make_unexpected(Error{std::move(operation), path, code});
}

// ".<name>.tmp-": the start of every temporary name of TARGET; the writer's pid and "-" follow.
std::string temporary_prefix(const std::filesystem::path& target) {
    // The cut at 200 bytes leaves room for the pid, random digits and counter within the usual
    // 255-byte name limit. Targets that share their first 200 bytes share a prefix too.
    return fmt::format(".{}.tmp-", target.filename().string().substr(0, 200));
}

// Removes the temporary files of TARGET left by writers that were killed before they could (their pid
// is gone). A pid that is alive, or taken again by another process, keeps its file.
void remove_orphans(const std::filesystem::path& target) {
    const std::string prefix = temporary_prefix(target);
    const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A folder that cannot be read just ends the sweep; create_temporary then meets the problem
    // and reports it.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // The "-" must follow the digits directly: for target "a", the name ".a.tmp-5.tmp-77-..."
        // belongs to target "a.tmp-5" and is passed over, since "." follows the 5. Zero and
        // negative pids would make kill ask about process groups.
        if (parsed != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') {
            continue;
        }
        // Signal 0 only asks whether the process exists. EPERM means it does, under another user,
        // so ESRCH alone counts as gone.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            ::unlink(it->path().c_str());
        }
    }
}

// Opens a file that did not exist before next to TARGET.
int create_temporary(const std::filesystem::path& target, std::filesystem::path& temp) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Pid 4242, random 0x1f and counter 3 give ".state.bin.tmp-4242-0000001f3". The counter
        // keeps threads of one process apart even when their random numbers agree.
        auto name = fmt::format("{}{}-{:08x}{}", temporary_prefix(target), ::getpid(), random(),
                                counter.fetch_add(1));
        temp = target.parent_path() / name;
        // O_EXCL refuses a name already there, even a link. The umask trims 0666, which gives a
        // new target its default mode.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// The file that the chain of links at PATH ends at, which need not exist yet: a dangling link is
// followed too, so that the file is created where it points and the link stays.
[[nodiscard]] tl::expected<std::filesystem::path, Error> resolve_links(const std::filesystem::path& path) {
    auto target = path;
    // The bound turns a cycle of links into ELOOP instead of an endless loop.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // A missing path is no link either, which is how the end of a dangling chain gets
        // returned.
        if (!std::filesystem::is_symlink(target, ec)) {
            return target;
        }
        auto link = std::filesystem::read_symlink(target, ec);
        if (ec) {
            return failure("resolve", path, ec);
        }
        // A relative link counts from its own folder: "/a/link" holding "b/real" leads to
        // "/a/b/real".
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return failure("resolve", path, std::error_code(ELOOP, std::generic_category()));
}

}  // namespace

std::string to_string(const Error& error) {
    // The operation is worded to stand before the path, as in "write /data/state.bin: File too
    // large".
    return fmt::format("{} {}: {}", error.operation, path_text(error.path), error.code.message());
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << to_string(error);
}

tl::expected<void, Error> atomic_write_with(const std::filesystem::path& path,
                                            const std::function<bool(const AppendBytes&)>& produce,
                                            std::optional<mode_t> mode) {
    auto resolved = resolve_links(path);
    if (!resolved) {
        return tl::make_unexpected(resolved.error());
    }
    const auto& target = *resolved;
    // A mode from the caller wins, then the bits of the existing file; with neither, mode stays
    // empty and the umask's result stands.
    if (!mode) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) {
            mode = st.st_mode & 07777;
        } else if (errno != ENOENT) {
            return failure("inspect", target, last_error());
        }
    }

    remove_orphans(target);
    std::filesystem::path temp;
    int fd = create_temporary(target, temp);
    if (fd < 0) {
        return failure("create temporary file for", target, last_error());
    }
    // Call it straight after the failed call, while errno is still that call's and fd is still
    // open.
    auto abandon = [&](std::string operation) {
        auto code = last_error();
        ::close(fd);
        ::unlink(temp.c_str());
        return failure(std::move(operation), target, code);
    };
    // Unlike the mode given to open, fchmod is not trimmed by the umask. It runs before the first
    // byte of content is written.
    if (mode && ::fchmod(fd, *mode) != 0) {
        return abandon("set permissions of");
    }
    // Keeps the errno of a failed write, which later calls inside produce could overwrite.
    std::error_code append_error;
    const AppendBytes append = [&](std::span<const std::byte> bytes) {
        if (!write_all(fd, bytes.data(), bytes.size())) {
            append_error = last_error();
            return false;
        }
        return true;
    };
    // Only the producer's result is looked at, so it has to pass on a false from append. False
    // without a failed append means that it gave up by itself, reported as io_error.
    if (!produce(append)) {
        const std::error_code code = append_error ? append_error : std::make_error_code(std::errc::io_error);
        ::close(fd);
        ::unlink(temp.c_str());
        return failure("write", target, code);
    }
    // Without this flush before the rename, a crash could leave the target's name on a file whose
    // content never reached the disk.
    if (::fsync(fd) != 0) {
        return abandon("flush");
    }
    // Some file systems report a late write error only here. The descriptor is not to be closed
    // again after a failure, so abandon cannot be used.
    if (::close(fd) != 0) {
        auto code = last_error();
        ::unlink(temp.c_str());
        return failure("close", target, code);
    }
    // The target becomes a new inode: other hard links to the old file, and readers that have it
    // open, keep the old content.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        auto code = last_error();
        ::unlink(temp.c_str());
        return failure("replace", target, code);
    }
    // The rename itself is durable only once the directory entry is on disk.
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // An error from here on does not bring the old file back: the new content is already in place,
    // only its survival of a crash is in doubt.
    if (auto code = detail::flush_directory(dir)) {
        return failure("flush directory", dir, code);
    }
    return {};
}

tl::expected<void, Error> atomic_write(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                       std::optional<mode_t> mode) {
    // Empty input makes write_all return true at once, so the target becomes an empty file.
    return atomic_write_with(
        path, [&](const AppendBytes& append) { return append(bytes); }, mode);
}

tl::expected<void, Error> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                       std::optional<mode_t> mode) {
    return atomic_write(path, std::as_bytes(std::span(bytes.data(), bytes.size())), mode);
}

}  // namespace common::fs
