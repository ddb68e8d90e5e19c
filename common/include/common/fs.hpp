// File-system helpers: replacing a file's content without ever leaving it half-written, reading a whole
// file with a size limit, moving a file whole (also to another file system), the XDG base and user
// directories, and the text of a path for messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace common::fs {

struct Error {
    std::string operation;  // what failed, e.g. "create temporary file for"
    std::filesystem::path path;
    std::error_code code;
};

// "<operation> <path>: <system message>"
std::string to_string(const Error& error);
std::ostream& operator<<(std::ostream& os, const Error& error);

// Replaces the content of PATH with BYTES: they go to a new temporary file in the same directory,
// which is flushed to disk and renamed over PATH; then the directory is flushed too. Readers see the
// old content or the new one, never a mix, and on any failure PATH is left as it was and the
// temporary file is removed. A symbolic link at PATH is followed, so the file it points to is
// replaced and the link stays. Temporary names carry the writer's pid; each write first removes the
// temporary files of PATH whose writer is no longer running (killed before it could clean up).
// MODE sets the permission bits of the new file; without it a replaced file keeps its bits and a new
// one gets 0666 less the umask.
[[nodiscard]] tl::expected<void, Error> atomic_write(const std::filesystem::path& path,
                                                     std::span<const std::byte> bytes,
                                                     std::optional<mode_t> mode = std::nullopt);
[[nodiscard]] tl::expected<void, Error> atomic_write(const std::filesystem::path& path,
                                                     std::string_view bytes,
                                                     std::optional<mode_t> mode = std::nullopt);

// The same with content made while it is written: PRODUCE gets a function that appends bytes to the new
// file and returns false when that failed; PRODUCE returns false to give up, and the temporary file is
// removed. So a large content never has to lie whole in memory.
using AppendBytes = std::function<bool(std::span<const std::byte>)>;
[[nodiscard]] tl::expected<void, Error> atomic_write_with(
    const std::filesystem::path& path, const std::function<bool(const AppendBytes&)>& produce,
    std::optional<mode_t> mode = std::nullopt);

// Why a whole-file read failed.
struct ReadError {
    enum class Kind {
        system,            // open, inspect or read failed: `code`
        not_regular_file,  // a directory, FIFO, device or socket
        too_large,         // `size` is over `limit`
    };
    Kind kind = Kind::system;
    std::filesystem::path path;
    std::error_code code;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
};

// system: the system's message; not_regular_file: "not a regular file: PATH"; too_large:
// "file too large: PATH has N bytes, the limit is M".
std::string to_string(const ReadError& error);
std::ostream& operator<<(std::ostream& os, const ReadError& error);

// The whole content of the regular file at PATH (links followed). Anything else is refused before a
// byte is read, so a FIFO or a device never blocks or streams for ever, and so is a file larger than
// MAX_BYTES. Exactly the size seen at opening is read: a file that grows meanwhile gives that much.
[[nodiscard]] tl::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

// A regular file open for reading in parts, with the size seen at opening; closed with the object.
class ReadableFile {
  public:
    ReadableFile(int fd, std::filesystem::path path, std::uint64_t size)
        : fd_(fd), path_(std::move(path)), size_(size) {}
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ~ReadableFile();

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }
    // Up to `into.size()` bytes from where the last read ended; 0 at the end of the file.
    [[nodiscard]] tl::expected<std::size_t, ReadError> read(std::span<std::byte> into);
    // The next read starts OFFSET bytes into the file.
    [[nodiscard]] tl::expected<void, ReadError> seek(std::uint64_t offset);

  private:
    int fd_;
    std::filesystem::path path_;
    std::uint64_t size_;
};

// Opens the regular file at PATH (links followed) as read_file does, refusing the same: anything but a
// regular file before a byte is read, and a file larger than MAX_BYTES.
[[nodiscard]] tl::expected<ReadableFile, ReadError> open_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes);

// Why a move failed.
struct MoveError {
    enum class Kind {
        exists,         // something is at `path`, the destination, already
        not_a_file,     // the source at `path` is not a regular file
        not_removable,  // the folder of the source at `path` does not let this process remove it
        system,         // `operation` on `path` failed with `code`
        stopped,        // the process is ending (stop_moves)
    };
    Kind kind = Kind::system;
    std::string operation;  // for system: "rename", "open", "copy to", "remove", ...
    std::filesystem::path path;
    std::error_code code;
};

// exists: "\"PATH\" exists"; not_a_file: "\"PATH\" is not a regular file"; not_removable: "no
// permission to remove \"PATH\" from its folder (<system message>)"; system: "<operation> \"PATH\":
// <system message> (os error N)"; stopped: "the move of \"PATH\" was stopped: the program is ending".
std::string to_string(const MoveError& error);
std::ostream& operator<<(std::ostream& os, const MoveError& error);

// Renames FROM to TO in one step, refusing (file_exists) when TO exists; on a file system without
// RENAME_NOREPLACE through a new link and the removal of the old one.
[[nodiscard]] tl::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                                    const std::filesystem::path& to);

// Moves the regular file FROM to TO, never replacing anything at TO. On one file system this is a
// rename. Across file systems the file is copied to a hidden ".<name>.<16 hex>.part" beside TO, with
// its access and modification times and its mode, flushed, renamed to TO, and then FROM is removed;
// before the copy starts, FROM must be removable by this process (write and search permission on its
// folder, and the sticky bit's ownership rule), so that a move that cannot finish leaves no copy.
// Every failure removes the partial copy, and a copy that is in place when TO's folder cannot be flushed
// or FROM cannot be removed after all is removed again: FROM is then where it was and TO as before.
// With a JOURNAL directory, each move is recorded there ("<16 hex>.move", written atomically and locked
// while the move runs) from before its copy exists to after FROM is gone: the source, the target and the
// partial copy, and once the copy is whole and flushed, the copy's own file, so that remove_abandoned_moves
// can undo or finish a move whose process was killed at any step. A move whose paths a record cannot name
// plainly (a control byte, a ".." on the way) goes on without one.
[[nodiscard]] tl::expected<void, MoveError> move_file(const std::filesystem::path& from,
                                                      const std::filesystem::path& to,
                                                      const std::filesystem::path& journal = {});

// Whether this process may remove PATH from its folder: the errno-style reason when not (EACCES,
// EROFS, EPERM for the sticky bit's rule, or what inspecting the folder gave).
[[nodiscard]] tl::expected<void, std::error_code> check_removable(const std::filesystem::path& path);

// What the start made of the records of moves that ended without finishing.
struct AbandonedMoves {
    struct SetAside {
        std::filesystem::path record;
        std::filesystem::path aside;  // empty when it could not be renamed: it stays, unused
        std::string why;
    };
    std::vector<std::filesystem::path> removed;   // partial copies removed: those moves are undone
    std::vector<std::filesystem::path> finished;  // sources removed, their whole copy being in place
    std::vector<std::filesystem::path> kept;      // sources changed since their copy: both stay
    std::vector<SetAside> set_aside;              // records not acted on
};

// At start: ends every move recorded in JOURNAL that is no longer running (its record is not locked).
// A move killed before its copy was placed is undone (the partial copy goes); one killed after, while
// its source still exists, is finished when the copy at the target is still the one it made and the
// source is unchanged since and equal to it (otherwise both stay). Then its record goes. A record is read
// strictly: every path plain and absolute with no control byte, the partial copy the one of its own id in
// the target's folder, its hash right, no link followed; a record of the first form (the partial copy's
// path alone) is trusted to name that copy only. Anything else is set aside ("<record>.broken-<UTC
// time>"), never acted on.
AbandonedMoves remove_abandoned_moves(const std::filesystem::path& journal);

// The paths a move record names, read as remove_abandoned_moves reads it; ID is its file name without
// ".move". A record of the first form names the partial copy alone.
struct MoveRecordPaths {
    std::filesystem::path source;
    std::filesystem::path target;
    std::filesystem::path partial;
    bool copy_complete = false;  // the copy was whole and about to be placed
};
// Why the record is not one to act on, when it is not.
[[nodiscard]] tl::expected<MoveRecordPaths, std::string> read_move_record(std::string_view text,
                                                                          std::string_view id);

// The steps of a move across file systems, for tests that end or fail one at a given step.
enum class MoveStep { recorded, copied, copy_recorded, placed, flushed, source_removed };
// Called as each step is passed; an error answered at `flushed` is taken as the flush's own failure.
using MoveStepHook = std::function<std::error_code(MoveStep)>;
void set_move_step_hook(MoveStepHook hook);

// Renames the damaged file PATH out of the way, so that no later write replaces what it held: to
// PATH + SUFFIX when SUFFIX is given (replacing one set aside before), else to "<PATH>.broken-<UTC
// time>" ("-N" added when that name is taken). Answers the new path.
[[nodiscard]] tl::expected<std::filesystem::path, Error> set_aside(const std::filesystem::path& path,
                                                                   std::string_view suffix = {});

// At exit: every move of this process stops, its partial copy removed at once; later moves are refused
// with Kind::stopped.
void stop_moves();

// A state file: what the program keeps between runs, read strictly and replaced whole, with the last good
// copy "<PATH>.last-good" beside it.
std::filesystem::path last_good_path(const std::filesystem::path& path);

// Takes a state file's content, the file open at its start: an error text when the content is damaged.
// `io_failed` is set when the read itself failed, so that the file is unreadable rather than damaged.
using StateDecode = std::function<tl::expected<void, std::string>(ReadableFile& file, bool& io_failed)>;

struct StateRules {
    std::uint64_t max_bytes = 0;
    // The size of the one all-zero content that is a value (the encoding of an empty one), 0 for none.
    std::uint64_t zero_value_size = 0;
    // set_aside's SUFFIX for a damaged file.
    std::string_view aside_suffix;
    // The log target of the ERROR and WARN lines.
    std::string_view log_target = "common::fs";
};

// How a state file was read.
struct StateLoad {
    enum class From {
        file,       // the file itself
        last_good,  // its last good copy, the file being missing, damaged or unreadable
        nothing,    // neither: the caller starts from its defaults
    };
    From from = From::nothing;
    bool damaged =
        false;  // the file was there but damaged (empty, all zeros, too large, not decoded): set aside
    bool unreadable = false;  // the file is there but cannot be read (permission, I/O, not a regular file)
    std::string problem;      // what was wrong with the file, for damaged and unreadable
    std::optional<ReadError> read_error;  // when opening it failed (unreadable, or too large)
};

// Reads the state file PATH (links followed) with DECODE. A file that is empty, all zeros (but for the
// empty value's zeros), larger than the rules allow or not decoded is damage: it is set aside with an
// ERROR line. A missing, damaged or unreadable file gives way to its last good copy, which is read by the
// same rules (and set aside as well when damaged). An unreadable file is left as it is. A file read whole
// and well is taken as good, so that the next replace_state_file keeps it as the last good copy.
StateLoad load_state_file(const std::filesystem::path& path, const StateRules& rules,
                          const StateDecode& decode);

// Replaces the state file PATH as atomic_write_with does. Before that, the file that is there becomes the
// last good copy when it is still the one this process last read well or wrote (same file, size and time);
// anything else there (a file damaged since, or one never read) leaves the last good copy as it was.
[[nodiscard]] tl::expected<void, Error> replace_state_file(
    const std::filesystem::path& path, const std::function<bool(const AppendBytes&)>& produce,
    std::optional<mode_t> mode = std::nullopt);

// The last LINES lines (at most the last 2 KiB) a program wrote to its log at PATH after its first FROM
// bytes, joined by spaces, for an error text; empty when it wrote nothing or the file cannot be read.
// Only the end is read, whatever the log's size.
std::string log_tail(const std::filesystem::path& path, std::uint64_t from, std::size_t lines = 5);

// The last MAX_BYTES (or fewer) of the regular file at PATH past its first FROM bytes, read from the end
// however large the file is; `cut` tells that the file had more after FROM.
struct Tail {
    std::string bytes;
    bool cut = false;
};
[[nodiscard]] tl::expected<Tail, ReadError> read_tail(const std::filesystem::path& path, std::uint64_t from,
                                                      std::size_t max_bytes);

// $HOME when set and not empty, else the home directory of the user's account entry.
std::optional<std::filesystem::path> home_dir();

// XDG base directories: the variable's value when it is an absolute path, else the default below the
// home directory (~/.local/share, ~/.cache, ~/.config). Nothing when neither can be told.
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> cache_home();
std::optional<std::filesystem::path> config_home();

// An application's data directory: data_home()/IDENTIFIER, else fallback_app_dir(IDENTIFIER). Nothing
// when neither can be told.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
// ~/.halvcrest/IDENTIFIER, the maker's directory for when no platform directory can be named.
std::optional<std::filesystem::path> fallback_app_dir(std::string_view identifier);

// The user's download directory: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..."
// or an absolute path), else ~/Downloads.
std::optional<std::filesystem::path> download_dir();

// The path as UTF-8 text, each ill-formed byte sequence replaced by U+FFFD, for messages and logs.
std::string path_text(const std::filesystem::path& path);

}  // namespace common::fs
