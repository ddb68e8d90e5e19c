// State files: read strictly (what a crash or a disk leaves empty, zeroed or cut is damage and is set aside),
// replaced whole, and backed by the last good copy beside each, which is what a damaged file gives way to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "fs_internal.hpp"

namespace common::fs {

namespace {

namespace sfs = std::filesystem;
using detail::last_error;

// The file a state file was when this process last read it well or wrote it.
struct KnownGood {
    // A file renamed into place brings its own inode, and an edit in place shows in size or mtime.
    // Inode numbers can be used again, so no field is enough alone.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    static KnownGood of(const struct stat& info) {
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    }
    bool matches(const struct stat& info) const {
        return dev == info.st_dev && ino == info.st_ino && size == info.st_size &&
               mtime.tv_sec == info.st_mtim.tv_sec && mtime.tv_nsec == info.st_mtim.tv_nsec;
    }
};

// Shared by all threads of the process, so files is touched only with the mutex held. The key is
// the path as the caller gave it: a relative and an absolute spelling of one file are two entries.
struct KnownGoodFiles {
    std::mutex mutex;
    std::map<sfs::path, KnownGood> files;
};

KnownGoodFiles& known_good() {
    static KnownGoodFiles files;
    return files;
}

// Called after a load that decoded and after a finished write. If stat fails the entry is dropped,
// so that an old identity cannot vouch for whatever appears at the path later.
void remember_good(const sfs::path& path) {
    struct stat info {};
    std::lock_guard lock(known_good().mutex);
    if (::stat(path.c_str(), &info) == 0) {
        known_good().files[path] = KnownGood::of(info);
    } else {
        known_good().files.erase(path);
    }
}

// "20261219T054200Z"
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // The stamp takes 16 characters and its terminator, well within 32.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Whether every byte of the file is zero: read until the first other byte, which a file of real content
// shows in its first block.
tl::expected<bool, ReadError> all_zeros(const sfs::path& path, std::uint64_t max_bytes) {
    auto file = open_file(path, max_bytes);
    if (!file) {
        return tl::unexpected(file.error());
    }
    std::vector<std::byte> block(1 << 16);
    while (true) {
        auto n = file->read(block);
        if (!n) {
            return tl::unexpected(n.error());
        }
        // No bytes means the end was reached without a non-zero byte. An empty file would also
        // give true here, which is why try_load rules it out first.
        if (*n == 0) {
            return true;
        }
        // Only the first *n bytes come from this read; the rest of the block may hold bytes of an
        // earlier one.
        if (std::any_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n),
                        [](std::byte b) { return b != std::byte{0}; })) {
            return false;
        }
    }
}

// The outcome decides what happens to the file: damaged is moved aside, unreadable stays where it
// is because its content may be fine, and missing is neither logged nor moved.
enum class Outcome { loaded, missing, damaged, unreadable };

struct Attempt {
    Attempt(Outcome outcome_, std::string problem_ = {}, std::optional<ReadError> read_error_ = std::nullopt)
        : outcome(outcome_), problem(std::move(problem_)), read_error(std::move(read_error_)) {}
    Outcome outcome;
    std::string problem;
    // Set when opening or scanning the file failed for a reason other than its absence. A refusal
    // by decode brings only its text, even if it reports a failed read.
    std::optional<ReadError> read_error;
};

// The checks run from cheap to costly: existence, opening with the size limit, emptiness, zeros,
// and decode last, so decode never sees an empty file.
Attempt try_load(const sfs::path& path, const StateRules& rules, const StateDecode& decode) {
    struct stat info {};
    // Only ENOENT is settled here; other failures of stat fall through to open_file, which reports
    // them. Since stat follows links, a dangling link counts as missing.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return {Outcome::missing, {}};
    }
    auto file = open_file(path, rules.max_bytes);
    if (!file) {
        // The file can vanish between the stat and the open, and that is still missing rather than
        // unreadable.
        if (file.error().kind == ReadError::Kind::system &&
            file.error().code == std::errc::no_such_file_or_directory) {
            return {Outcome::missing, {}};
        }
        const bool too_large = file.error().kind == ReadError::Kind::too_large;
        return {too_large ? Outcome::damaged : Outcome::unreadable, to_string(file.error()), file.error()};
    }
    if (file->size() == 0) {
        return {Outcome::damaged, "Empty: the file has no bytes"};
    }
    // A file of exactly zero_value_size bytes may rightly be all zeros, so decode judges it: with
    // a value of 2, two zeros go to decode while 300 zeros are damage. The scan opens the path
    // anew and leaves the read position of file alone for decode.
    if (file->size() != rules.zero_value_size) {
        auto zeros = all_zeros(path, rules.max_bytes);
        if (!zeros) {
            return {Outcome::unreadable, to_string(zeros.error()), zeros.error()};
        }
        if (*zeros) {
            return {Outcome::damaged, fmt::format("Zeroed: its {} bytes are all zeros", file->size())};
        }
    }
    bool io_failed = false;
    auto decoded = decode(*file, io_failed);
    if (!decoded) {
        // Through io_failed decode tells a failing read from bad content; without it a passing I/O
        // error would get a sound file set aside.
        return {io_failed ? Outcome::unreadable : Outcome::damaged, decoded.error()};
    }
    return {Outcome::loaded, {}};
}

// Sets a damaged file aside with its ERROR line.
void set_aside_damaged(const sfs::path& path, const std::string& problem, const StateRules& rules) {
    // The rename comes before the log line so that the line can name the new place. If it fails,
    // the file stays and the load still goes on to the copy.
    auto aside = set_aside(path, rules.aside_suffix);
    if (aside) {
        common::log::error(rules.log_target, "state file {} is damaged ({}); set aside as {}",
                           path_text(path), problem, path_text(*aside));
    } else {
        common::log::error(rules.log_target, "state file {} is damaged ({}) and cannot be set aside: {}",
                           path_text(path), problem, to_string(aside.error()));
    }
}

}  // namespace

tl::expected<sfs::path, Error> set_aside(const sfs::path& path, std::string_view suffix) {
    if (!suffix.empty()) {
        sfs::path aside = path;
        aside += std::string(suffix);
        // The rename replaces a file that already has this name, so with a fixed suffix only the
        // latest one set aside survives.
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            return tl::unexpected(Error{"set aside", path, last_error()});
        }
        return aside;
    }
    const std::string stem = path.string() + ".broken-" + utc_stamp();
    // Files set aside within the same second get the bare stamp first, then "-1" up to "-99";
    // after that the call fails and the file stays in place.
    for (int n = 0; n < 100; ++n) {
        const sfs::path aside = n == 0 ? stem : stem + "-" + std::to_string(n);
        struct stat info {};
        // With lstat a dangling link also counts as a taken name, and a name that cannot be
        // checked is skipped as well.
        if (::lstat(aside.c_str(), &info) == 0 || errno != ENOENT) {
            continue;
        }
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            return tl::unexpected(Error{"set aside", path, last_error()});
        }
        return aside;
    }
    return tl::unexpected(
        Error{"find a free name to set aside", path, std::make_error_code(std::errc::file_exists)});
}

// The copy sits in the same directory, "state.bin.last-good" for "state.bin", so that a hard link
// and a rename can reach it within one file system.
sfs::path last_good_path(const sfs::path& path) {
    sfs::path copy = path;
    copy += ".last-good";
    return copy;
}

// Tries the file, then its last good copy, with the same rules and decode. Decode can thus run
// twice in one call, and what a refused first run left behind must not mix with the second.
StateLoad load_state_file(const sfs::path& path, const StateRules& rules, const StateDecode& decode) {
    StateLoad load;
    const Attempt first = try_load(path, rules, decode);
    if (first.outcome == Outcome::loaded) {
        // From here on the next replace_state_file may keep this file as the last good copy.
        remember_good(path);
        load.from = StateLoad::From::file;
        return load;
    }
    // The problem and read_error given to the caller are those of the file itself; trouble with
    // the copy goes only to the log.
    load.problem = first.problem;
    load.read_error = first.read_error;
    if (first.outcome == Outcome::damaged) {
        load.damaged = true;
        set_aside_damaged(path, first.problem, rules);
    } else if (first.outcome == Outcome::unreadable) {
        load.unreadable = true;
        common::log::error(rules.log_target, "state file {} cannot be read ({}); it is left as it is",
                           path_text(path), first.problem);
    }
    const sfs::path copy = last_good_path(path);
    const Attempt second = try_load(copy, rules, decode);
    if (second.outcome == Outcome::loaded) {
        // The copy is not written back to the path. While the path stays absent, the next replace
        // finds nothing to keep there and leaves this copy alone.
        load.from = StateLoad::From::last_good;
        common::log::warn(rules.log_target, "state file {} is taken from its last good copy {}",
                          path_text(path), path_text(copy));
        return load;
    }
    if (second.outcome == Outcome::damaged) {
        set_aside_damaged(copy, second.problem, rules);
    } else if (second.outcome == Outcome::unreadable) {
        common::log::error(rules.log_target, "state file {} cannot be read ({})", path_text(copy),
                           second.problem);
    }
    return load;
}

// Works in three steps: the present file becomes the last good copy, the new content is written,
// and the result is remembered. A stop between the first two leaves the old content under both
// names.
tl::expected<void, Error> replace_state_file(const sfs::path& path,
                                             const std::function<bool(const AppendBytes&)>& produce,
                                             std::optional<mode_t> mode) {
    struct stat info {};
    bool keep = false;
    {
        std::lock_guard lock(known_good().mutex);
        auto it = known_good().files.find(path);
        // Kept only if the file on disk is still the one remembered. One that was never read well,
        // or was changed since, must not push out a good copy.
        keep = it != known_good().files.end() && ::stat(path.c_str(), &info) == 0 && it->second.matches(info);
    }
    if (keep) {
        // A second name for the file that is about to be replaced: no copy of its bytes, and the last good
        // copy is replaced in one step.
        const sfs::path copy = last_good_path(path);
        sfs::path linked = copy;
        // One name, so that what a kill left here is replaced rather than kept for ever beside the file.
        linked += ".tmp";
        ::unlink(linked.c_str());
        // AT_SYMLINK_FOLLOW links the file behind a symbolic link, not the link itself. Copy and
        // path then share one inode until the write below puts a new file at path; a write in
        // place would change both.
        if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::rename(linked.c_str(), copy.c_str()) != 0) {
                // Taken before the unlink, which may set errno anew.
                const auto code = last_error();
                ::unlink(linked.c_str());
                return tl::unexpected(Error{"keep the last good copy of", path, code});
            }
        } else {
            // A file system without hard links: the bytes are copied.
            auto kept = atomic_write_with(copy, [&](const AppendBytes& append) {
                // No size limit applies, as the file has already been accepted as good and has to
                // be copied whole.
                auto file = open_file(path, std::numeric_limits<std::uint64_t>::max());
                if (!file) {
                    return false;
                }
                std::vector<std::byte> block(1 << 16);
                while (true) {
                    auto n = file->read(block);
                    if (!n) {
                        return false;
                    }
                    if (*n == 0) {
                        return true;
                    }
                    if (!append(std::span(block.data(), *n))) {
                        return false;
                    }
                }
            });
            // Without its copy the old file is not replaced: the call ends here with path
            // untouched.
            if (!kept) {
                return tl::unexpected(kept.error());
            }
        }
    }
    auto written = atomic_write_with(path, produce, mode);
    if (!written) {
        return written;
    }
    // Remembering the new file lets the next replace keep it without a load in between.
    remember_good(path);
    return {};
}

}  // namespace common::fs
