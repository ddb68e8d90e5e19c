/*
 * Unpacks an archive into an installation directory by way of a temporary sibling, so the final
 * path appears through a single rename. razorud_extract asks the directory mapping for the target,
 * creates its parent, takes the lock file there and returns early when the target already exists.
 * Otherwise it unpacks into a fresh ".tmp" directory, renames that into place, removes the lock
 * file and reports the written paths as if they had been unpacked at the target. acquire_lock
 * first clears out a lock file that is too old or dated in the future, then tries to open it a
 * limited number of times.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "vastrel/extract.hpp"

namespace vastrel {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vastrel::extractor::razorud";
// Compared against an age cut down to whole seconds, so 300.9 s still counts as fresh and 301 s is
// the first stale age.
constexpr std::chrono::seconds kStaleAfter{300};

std::string text(const fs::path& p) {
    return common::fs::path_text(p);
}

std::string message(int code) {
    return std::generic_category().message(code);
}

// Quotes a path for error texts, putting a backslash before each quote or backslash: a"b becomes
// "a\"b".
std::string literal(const fs::path& p) {
    std::string out = "\"";
    for (const char c : text(p)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string random_name() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One engine per thread, seeded on the thread's first call, so no locking is needed between
    // threads.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive, hence the size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i)
        name += kAlphabet[pick(engine)];
    return name;
}

// Creates a new directory under parent, or under the current directory when parent is empty. The
// result is absolute, which razorud_extract relies on when it rewrites the written paths.
[[nodiscard]] tl::expected<fs::path, ArchiveError> make_temporary_dir(const fs::path& parent) {
    std::error_code ec;
    const fs::path base = parent.empty() ? fs::current_path(ec) : fs::absolute(parent, ec);
    if (ec)
        return tl::unexpected(ArchiveError::io(ec.message() + " at path " + literal(parent)));
    for (int i = 0; i < 65536; ++i) {
        const fs::path candidate = base / random_name();
        // mkdir fails on a name that already exists, so success means this call created the
        // directory. Only EEXIST is worth another name; other errors, such as a missing parent,
        // would repeat and end the search at once.
        if (::mkdir(candidate.c_str(), 0777) == 0)
            return candidate;
        if (errno != EEXIST)
            return tl::unexpected(ArchiveError::io(message(errno) + " at path " + literal(candidate)));
    }
    return tl::unexpected(ArchiveError::io("too many temporary files exist at path " + literal(base)));
}

bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool present(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

[[nodiscard]] tl::expected<void, ArchiveError> remove_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0)
        return tl::unexpected(ArchiveError::io("remove " + text(p) + ": " + message(errno)));
    return {};
}

// For clean-up on failure paths, where the first error is the one to report and a second one is
// dropped.
void remove_tree_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The written paths below the temporary directory, as they stand once it has become the installation
// directory.
Paths moved(Paths paths, const fs::path& from, const fs::path& to) {
    for (auto& p : paths) {
        // Works on the path text alone, so it does not matter that the temporary directory is gone
        // by now. With from = /p/.tmpAb12Cd, the path /p/.tmpAb12Cd/bin/x gives bin/x and becomes
        // to/bin/x; a path outside from starts with ".." and stays as it is.
        const auto rel = p.lexically_relative(from);
        if (!rel.empty() && *rel.begin() != "..")
            p = to / rel;
    }
    return paths;
}

}  // namespace

tl::expected<fs::path, ArchiveError> acquire_lock(const fs::path& dir, LockAttempts attempts) {
    common::log::Span span("acquire_lock", {{"out_dir", text(dir)}});
    // An empty dir means the current directory; razorud_extract passes one when the target is a
    // bare name.
    const fs::path lock = (dir.empty() ? fs::path(".") : dir) / kLockFileName;
    struct stat st {};
    // Only a regular file is checked for age and removed. A directory of that name is left in
    // place and makes the open calls below fail.
    if (::stat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const auto created = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto now = std::chrono::system_clock::now();
        // A lock dated in the future cannot belong to a run that is still going (the clock was set back, or
        // the file came from elsewhere), so it is treated like an old one.
        const bool future = created > now;
        if (future || std::chrono::duration_cast<std::chrono::seconds>(now - created) > kStaleAfter) {
            common::log::warn(kTarget,
                              "Stale lock file detected; removing file to attempt process recovery: {}",
                              text(lock));
            if (auto removed = remove_file(lock); !removed)
                return tl::unexpected(removed.error());
        }
    }
    common::log::debug(kTarget, "Attempting to acquire lock: {}", text(lock));
    // The pause follows each failed try, the last one included, so a full failure takes at least
    // count times pause. The caller owns the returned file and has to remove it.
    for (int attempt = 0; attempt < attempts.count; ++attempt) {
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            common::log::debug(kTarget, "Lock acquired: {}", text(lock));
            return lock;
        }
        common::log::warn(kTarget, "unable to acquire lock: {}", message(errno));
        std::this_thread::sleep_for(attempts.pause);
    }
    return tl::unexpected(ArchiveError::unexpected("Failed to acquire lock"));
}

tl::expected<Paths, ArchiveError> razorud_extract(Bytes archive, ExtractDirectories directories) {
    common::log::Span span("extract", {{"extract_directories", directories.debug()}});
    const auto found = directories.lookup(".");
    if (!found)
        return tl::unexpected(found.error());
    const fs::path install = *found;
    fs::path parent = install;
    // "a/b" gives the parent "a", a bare "b" gives an empty parent, and a root such as "/" has no
    // relative part and stays its own parent.
    if (install.has_relative_path() && install.has_parent_path())
        parent = install.parent_path();
    else if (install.has_relative_path())
        parent = fs::path();
    else
        common::log::debug(kTarget, "No parent directory for {}", text(install));

    // The parent must exist before the lock file and the temporary directory can be created in it.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return tl::unexpected(ArchiveError::io("create directory " + text(parent) + ": " + ec.message()));
    }
    const auto lock = acquire_lock(parent);
    if (!lock)
        return tl::unexpected(lock.error());

    if (present(install)) {
        common::log::debug(kTarget, "Directory already exists {}; skipping extraction: ", text(install));
        if (auto removed = remove_file(*lock); !removed)
            return tl::unexpected(removed.error());
        // An empty list tells the caller that nothing was written.
        return Paths{};
    }

    // Placed beside the target so that both are on one filesystem; rename cannot move a directory
    // across filesystems.
    const auto temporary = make_temporary_dir(parent);
    if (!temporary)
        return tl::unexpected(temporary.error());
    common::log::debug(kTarget, "Extracting archive to {}", text(*temporary));
    auto written = tar_gz_extract(archive, everything_to(*temporary));
    if (!written) {
        remove_tree_quietly(*temporary);
        return tl::unexpected(written.error());
    }

    // Checked again because the target may have appeared while the archive was being unpacked.
    // That installation is kept and this copy is dropped.
    if (present(install)) {
        common::log::debug(
            kTarget, "Directory already exists {}; skipping rename and removing extraction directory: {}",
            text(install), text(*temporary));
        std::error_code ec;
        fs::remove_all(*temporary, ec);
        if (ec)
            return tl::unexpected(ArchiveError::io("remove " + text(*temporary) + ": " + ec.message()));
    } else {
        common::log::debug(kTarget, "Renaming {} to {}", text(*temporary), text(install));
        if (::rename(temporary->c_str(), install.c_str()) != 0) {
            // Saved first, since the clean-up makes system calls that can overwrite errno.
            const int e = errno;
            remove_tree_quietly(*temporary);
            return tl::unexpected(
                ArchiveError::io("rename " + text(*temporary) + " to " + text(install) + ": " + message(e)));
        }
    }
    // A lock file that has vanished in the meantime is not an error here.
    if (is_plain_file(*lock)) {
        common::log::debug(kTarget, "Removing lock file: {}", text(*lock));
        if (auto removed = remove_file(*lock); !removed)
            return tl::unexpected(removed.error());
    }
    std::error_code ec;
    const fs::path absolute_install = fs::absolute(install, ec);
    // If the absolute path cannot be worked out, the target is used as the mapping gave it.
    return moved(std::move(*written), *temporary, ec ? install : absolute_install);
}

}  // namespace vastrel
