/*
 * Unpacks gzip-compressed tar archives, from memory or from a file, into mapped directories and
 * returns the paths of the files written. Both entry points open a libarchive reader and hand it
 * to extract_entries, which splits each path into components, picks a directory, and then creates
 * a directory, hard link, symbolic link or file. Entries that would land outside their directory
 * or pass through a link are skipped, while read and write failures stop the run and leave earlier
 * output on disk. Symbolic links get a second check on disk when extract_entries returns, by
 * whichever path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "vastrel/extract.hpp"

namespace vastrel {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vastrel::extractor::tar_gz";

// The components of an archive path as a normalising path reader sees them: a leading "/" is the root
// component, a leading "." is kept, empty and inner "." components are dropped.
std::vector<std::string> components(std::string_view path) {
    // For example, "./a//b/./c" gives ".", "a", "b", "c", and "/bin/x" gives "/", "bin", "x". An
    // empty path gives an empty list, and ".." is kept for the callers to judge.
    std::vector<std::string> out;
    if (path.starts_with('/')) {
        out.emplace_back("/");
        while (path.starts_with('/'))
            path.remove_prefix(1);
    }
    // After a root component a "." is no longer leading, so "/./a" gives "/" and "a".
    bool first = out.empty();
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto part = path.substr(start, end - start);
        if (!part.empty() && !(part == "." && !first))
            out.emplace_back(part);
        if (!part.empty())
            first = false;
        start = end + 1;
    }
    return out;
}

std::string group_thousands(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the number of digits left is a multiple of three: for 1001, at
        // i = 1 three digits remain, giving "1,001".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// The error code is a parameter so that callers can save errno before a cleanup call such as close
// overwrites it.
ArchiveError io_error(const std::string& what, const fs::path& path, int code) {
    return ArchiveError::io(what + " " + common::fs::path_text(path) + ": " +
                            std::generic_category().message(code));
}

bool is_symlink_at(const fs::path& p) {
    struct stat st {};
    // lstat looks at the link itself, not at what it points to; a path that does not exist counts
    // as no link.
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether a directory between ROOT and ROOT/REL's last component is a symbolic link.
bool link_on_the_way(const fs::path& root, const std::vector<std::string>& rel) {
    // The root itself is not tested, so a mapped directory may be a symbolic link. The last
    // component is left to the caller, because a link entry may replace a link there.
    fs::path at = root;
    for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
        at /= rel[i];
        if (is_symlink_at(at))
            return true;
    }
    return false;
}

fs::path join(const fs::path& root, const std::vector<std::string>& rel) {
    fs::path out = root;
    for (const auto& c : rel)
        out /= c;
    return out;
}

bool has_parent_ref(const std::vector<std::string>& rel) {
    for (const auto& c : rel) {
        // A "/" or "." left in the list is refused as well; in particular, appending "/" to a path
        // would replace everything before it.
        if (c == ".." || c == "/" || c == ".")
            return true;
    }
    return false;
}

// A symbolic link at REL pointing to TARGET stays inside the mapped directory when TARGET is relative and
// never climbs above it.
bool link_stays_inside(const std::vector<std::string>& rel, std::string_view target) {
    if (target.empty() || target.starts_with('/'))
        return false;
    // Starts from the folder holding the link. For a link at d/sub to "..", the list goes from "d"
    // to empty, which is still inside; for a link at "up" to "../../outside" it is already empty
    // at the first "..", so the link is refused.
    std::vector<std::string> at(rel.begin(), rel.end() - (rel.empty() ? 0 : 1));
    for (const auto& c : components(target)) {
        if (c == ".")
            continue;
        if (c == "..") {
            if (at.empty())
                return false;
            at.pop_back();
        } else {
            at.push_back(c);
        }
    }
    return true;
}

// Each link is checked against the text of its own target only, so a chain of links that each stay inside
// ("sub" -> "..", then "x" -> "sub/../y") can still climb out once the kernel follows them. Once the
// entries are written (or the extraction stops), every link made is resolved on disk and dropped when it
// leads outside its mapped directory.
class LinkSweep {
  public:
    void add(fs::path link, fs::path directory) {
        links_.emplace_back(std::move(link), std::move(directory));
    }
    // Being a destructor, this also runs when extraction returns early with an error. It has to
    // wait until the end because a link's meaning can change when a later entry creates a link
    // that its target passes through.
    ~LinkSweep() {
        for (const auto& [link, directory] : links_) {
            if (!resolves_inside(link, directory)) {
                common::log::warn(kTarget,
                                  "Removing symbolic link {}: it resolves outside the archive's directory",
                                  common::fs::path_text(link));
                ::unlink(link.c_str());
            }
        }
    }

  private:
    static bool resolves_inside(const fs::path& link, const fs::path& directory) {
        std::error_code ec;
        // Both paths are resolved so that links above the mapped directory affect them alike.
        // weakly_canonical accepts missing tails, so a dangling link can be kept; a resolution
        // error, such as a link loop, counts as outside.
        const auto root = fs::weakly_canonical(directory, ec);
        if (ec)
            return false;
        const auto resolved = fs::weakly_canonical(link, ec);
        if (ec)
            return false;
        const auto rel = resolved.lexically_relative(root);
        // A link to the mapped directory itself gives "." and is kept; a path that starts with
        // ".." has left the directory.
        return !rel.empty() && *rel.begin() != "..";
    }

    std::vector<std::pair<fs::path, fs::path>> links_;
};

[[nodiscard]] tl::expected<void, ArchiveError> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return tl::unexpected(io_error("create directory", dir, ec.value()));
    return {};
}

// Removes a file or link in the way of a new entry; directories stay.
void clear_non_directory(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(p.c_str());
}

mode_t file_mode(archive_entry* entry, mode_t drop) {
    // Keeps just the nine permission bits, so set-user-ID, set-group-ID and sticky are lost: 04755
    // becomes 0755. With a drop of 022, 0664 becomes 0644.
    return archive_entry_perm(entry) & 0777 & ~drop;
}

[[nodiscard]] tl::expected<void, ArchiveError> write_file(archive* a, archive_entry* entry, const fs::path& target,
                                                          mode_t drop) {
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link. A new file stays
    // private to its owner until the final mode is set after the data.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return tl::unexpected(io_error("create file", target, errno));
    const void* buffer = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written_to = 0;
    while (true) {
        const int rc = archive_read_data_block(a, &buffer, &size, &offset);
        if (rc == ARCHIVE_EOF)
            break;
        // Only codes below ARCHIVE_WARN end the read; a plain warning lets it go on.
        if (rc < ARCHIVE_WARN) {
            ::close(fd);
            return tl::unexpected(
                ArchiveError::io(std::string(common::text::c_text(archive_error_string(a), "read error"))));
        }
        // Sparse entries arrive as blocks with gaps between them. Seeking past a gap leaves a hole
        // that reads as zeros.
        if (offset > written_to && ::lseek(fd, offset, SEEK_SET) < 0) {
            const int e = errno;
            ::close(fd);
            return tl::unexpected(io_error("seek in", target, e));
        }
        const char* p = static_cast<const char*>(buffer);
        std::size_t left = size;
        while (left > 0) {
            // write may accept fewer bytes than asked, so the loop advances by n until the block
            // is done.
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                const int e = errno;
                ::close(fd);
                return tl::unexpected(io_error("write", target, e));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        written_to = offset + static_cast<la_int64_t>(size);
    }
    // A gap at the end of a sparse file has no block after it, so the file is stretched to its
    // declared size here.
    if (written_to < archive_entry_size(entry) && ::ftruncate(fd, archive_entry_size(entry)) != 0) {
        const int e = errno;
        ::close(fd);
        return tl::unexpected(io_error("extend", target, e));
    }
    // fchmod ignores the process umask, unlike the mode given to open, and also sets the mode of a
    // file that already existed.
    if (::fchmod(fd, file_mode(entry, drop)) != 0) {
        const int e = errno;
        ::close(fd);
        return tl::unexpected(io_error("set mode of", target, e));
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0)
        return tl::unexpected(io_error("close", target, errno));
    return {};
}

// Owns the libarchive handle, so that each early return frees it.
struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};

}  // namespace

void ExtractDirectories::add_mapping(common::text::Regex expression, fs::path directory) {
    mappings_.emplace_back(std::move(expression), std::move(directory));
}

tl::expected<fs::path, ArchiveError> ExtractDirectories::lookup(std::string_view text) const {
    // The first matching expression wins, so specific mappings must be added before general ones.
    // find accepts a match anywhere in the text, so a pattern for a whole name needs ^ and $.
    for (const auto& [expression, directory] : mappings_) {
        if (expression.find(text))
            return directory;
    }
    return tl::unexpected(ArchiveError::unexpected("No regex matched the file path: " + std::string(text)));
}

std::string ExtractDirectories::debug() const {
    std::string out = "ExtractDirectories { mappings: [";
    for (std::size_t i = 0; i < mappings_.size(); ++i) {
        out += (i ? ", (" : "(") + std::string("\"") + mappings_[i].first.pattern() + "\", \"" +
               common::fs::path_text(mappings_[i].second) + "\")";
    }
    return out + "] }";
}

ExtractDirectories everything_to(const fs::path& directory) {
    ExtractDirectories directories;
    // The pattern is a constant that compiles, hence the unchecked dereference; it matches the
    // empty string too.
    directories.add_mapping(*common::text::Regex::compile(".*"), directory);
    return directories;
}

namespace {

// Writes the entries of the opened archive. With `keep_paths` every entry goes below the one mapped
// directory with its whole path; otherwise its top-level component chooses the directory and is dropped.
tl::expected<Paths, ArchiveError> extract_entries(archive* a, const ExtractDirectories& directories,
                                                  bool keep_paths, mode_t drop) {
    // Declared before the loop so that every return below triggers its check of the links made so
    // far.
    LinkSweep links;
    Paths written;
    std::uint64_t total = 0;
    while (true) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return tl::unexpected(
                ArchiveError::io(std::string(common::text::c_text(archive_error_string(a), "read error"))));
        const char* raw = archive_entry_pathname(entry);
        const std::string path = raw ? raw : "";
        if (!common::text::is_valid_utf8(path))
            return tl::unexpected(ArchiveError::io("only Unicode paths are supported on Windows: " + path));
        const auto parts = components(path);
        // An entry without a name has no components and ends the extraction with an error.
        if (parts.empty())
            return tl::unexpected(ArchiveError::unexpected("Failed to get file header path prefix"));
        // With keep_paths the fixed text "." is looked up, so all entries get the same directory.
        // Otherwise "pg/bin/x" looks up "pg" and goes to bin/x below the result; an entry that no
        // mapping matches is passed over silently.
        const auto directory = directories.lookup(keep_paths ? std::string(".") : parts.front());
        if (!directory)
            continue;
        std::vector<std::string> rel(parts.begin() + (keep_paths ? 0 : 1), parts.end());
        // "./bin/x" must become bin/x here, because has_parent_ref would otherwise reject the
        // leading ".".
        if (keep_paths && !rel.empty() && rel.front() == ".")
            rel.erase(rel.begin());
        if (keep_paths && has_parent_ref(rel))
            common::log::warn(kTarget, "Skipping {}: it would land outside the target directory", path);
        if (has_parent_ref(rel))
            continue;
        const fs::path target = join(*directory, rel);
        const auto type = archive_entry_filetype(entry);
        // Files, directories and hard links may not replace or follow a symbolic link at their own
        // path, but a new symbolic link may replace an old one. An empty rel means the mapped
        // directory itself, which is allowed to be a link.
        if (link_on_the_way(*directory, rel) || (type != AE_IFLNK && !rel.empty() && is_symlink_at(target))) {
            common::log::warn(kTarget, "Skipping {}: it would be written through a symbolic link", path);
            continue;
        }
        const char* hardlink = archive_entry_hardlink(entry);
        std::error_code ec;
        // A non-link entry whose path is already a directory leaves that directory in place, and
        // its data is not written.
        if (type == AE_IFDIR || (hardlink == nullptr && type != AE_IFLNK && fs::is_directory(target, ec))) {
            if (auto made = make_dirs(target); !made)
                return tl::unexpected(made.error());
            // Owner access is always added, since later entries may have to be created inside. The
            // mapped directory itself keeps the mode it has.
            if (type == AE_IFDIR && !rel.empty())
                ::chmod(target.c_str(), file_mode(entry, drop) | 0700);
            continue;
        }
        if (hardlink != nullptr) {
            const auto source_parts = components(hardlink);
            if (source_parts.empty() || rel.empty())
                continue;
            const auto source_dir = directories.lookup(keep_paths ? std::string(".") : source_parts.front());
            std::vector<std::string> source_rel(source_parts.begin() + (keep_paths ? 0 : 1),
                                                source_parts.end());
            if (keep_paths && !source_rel.empty() && source_rel.front() == ".")
                source_rel.erase(source_rel.begin());
            // A hard link names its source by full archive path, including the top-level folder,
            // so the source goes through the same lookup and stripping. Both names must map to the
            // same directory.
            if (!source_dir || *source_dir != *directory || source_rel.empty() ||
                has_parent_ref(source_rel) || link_on_the_way(*directory, source_rel)) {
                common::log::warn(kTarget,
                                  "Skipping hard link {}: its target {} lies outside the archive's directory",
                                  path, hardlink);
                continue;
            }
            const fs::path source = join(*directory, source_rel);
            struct stat st {};
            // The source must already be on disk as a regular file; lstat keeps a symbolic link
            // from passing as one.
            if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                common::log::warn(kTarget, "Skipping hard link {}: {} is not a file written before it", path,
                                  hardlink);
                continue;
            }
            if (auto made = make_dirs(target.parent_path()); !made)
                return tl::unexpected(made.error());
            // link and symlink do not overwrite, so an old file has to go first. A directory
            // stays, and the call below then fails and ends the extraction.
            clear_non_directory(target);
            if (::link(source.c_str(), target.c_str()) != 0)
                return tl::unexpected(io_error("link", target, errno));
            written.push_back(target);
            continue;
        }
        if (type == AE_IFLNK) {
            const char* link_target = archive_entry_symlink(entry);
            if (rel.empty() || link_target == nullptr || !link_stays_inside(rel, link_target)) {
                common::log::warn(
                    kTarget, "Skipping symbolic link {}: it points outside the archive's directory", path);
                continue;
            }
            if (auto made = make_dirs(target.parent_path()); !made)
                return tl::unexpected(made.error());
            clear_non_directory(target);
            if (::symlink(link_target, target.c_str()) != 0)
                return tl::unexpected(io_error("create symbolic link", target, errno));
            links.add(target, *directory);
            continue;
        }
        // Devices, pipes and other special entries are passed over.
        if (type != AE_IFREG)
            continue;
        if (auto made = make_dirs(target.parent_path()); !made)
            return tl::unexpected(made.error());
        if (auto done = write_file(a, entry, target, drop); !done)
            return tl::unexpected(done.error());
        // Adds the declared size of regular files. Hard links are listed in the result but add no
        // bytes, while directories and symbolic links are not listed at all.
        total += static_cast<std::uint64_t>(archive_entry_size(entry));
        written.push_back(target);
    }
    common::log::debug(kTarget, "Extracted {} files totalling {}", group_thousands(written.size()), total);
    return written;
}

}  // namespace

tl::expected<Paths, ArchiveError> tar_gz_extract(Bytes bytes, ExtractDirectories directories) {
    common::log::Span span("extract", {{"extract_directories", directories.debug()}});
    Reader reader;
    archive* a = reader.a;
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    // libarchive reads straight from this buffer without copying it, so bytes must outlive the
    // reader; as a parameter it does.
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return tl::unexpected(
            ArchiveError::io(std::string(common::text::c_text(archive_error_string(a), "cannot open archive"))));
    return extract_entries(a, directories, false, 0);
}

tl::expected<Paths, ArchiveError> tar_gz_extract_file(const fs::path& archive_path, const fs::path& target) {
    Reader reader;
    archive* a = reader.a;
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return tl::unexpected(
            ArchiveError::io(std::string(common::text::c_text(archive_error_string(a), "cannot open archive"))));
    // Keeps whole paths below target and removes write permission for group and others, whereas
    // tar_gz_extract drops the top-level component and leaves those bits as archived.
    return extract_entries(a, everything_to(target), true, S_IWGRP | S_IWOTH);
}

}  // namespace vastrel
