/*
 * Watches folder trees through inotify and delivers settled changes in batches, then translates
 * single WatchEvents into the FsEvents of the sync queue. One background thread polls inotify,
 * joins the two halves of a rename, passes events through the Debouncer and hands the quiet ones
 * to the batch callback. watch() and unwatch() run on the caller's thread and share the path and
 * descriptor maps with that thread under one mutex. to_fs_event() and renamed_away() keep no state
 * and look at the disk when they are called, so their answer depends on what stands there then,
 * not on what stood there when the event was read. stop() ends the thread without delivering what
 * is still pending.
 */
#include "profile_sync/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "profile_sync/queue.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kMonitorTarget = "profile_sync::monitor";
// How long the old side of a move read last waits for its new side before the move counts as one out of
// the watched trees: the two are queued within one rename, so even a loaded machine takes far less.
constexpr std::chrono::milliseconds kMoveWait{100};
// IN_MOVE_SELF matters only for a watched root, whose parent may not be watched; read_events skips
// it for other folders, because the parent's move events cover them. IN_MODIFY and IN_CLOSE_WRITE
// both become Data, so a long write keeps renewing the entry and its close renews it a last time.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string_view kind_text(WatchEvent::Kind kind) {
    switch (kind) {
        case WatchEvent::Kind::CreateFile:
            return "CreateFile";
        case WatchEvent::Kind::CreateFolder:
            return "CreateFolder";
        case WatchEvent::Kind::Data:
            return "Data";
        case WatchEvent::Kind::Metadata:
            return "Metadata";
        case WatchEvent::Kind::RenameFrom:
            return "RenameFrom";
        case WatchEvent::Kind::RenameTo:
            return "RenameTo";
        case WatchEvent::Kind::RenameBoth:
            return "RenameBoth";
        case WatchEvent::Kind::RemoveFile:
            return "RemoveFile";
        case WatchEvent::Kind::RemoveFolder:
            return "RemoveFolder";
        case WatchEvent::Kind::RootMoved:
            // Leaves by the return below the switch, which also gives the function a result for a
            // value outside the enum.
            break;
    }
    return "RootMoved";
}

bool is_creation(WatchEvent::Kind k) {
    return k == WatchEvent::Kind::CreateFile || k == WatchEvent::Kind::CreateFolder;
}
bool is_change(WatchEvent::Kind k) {
    return k == WatchEvent::Kind::Data || k == WatchEvent::Kind::Metadata;
}
bool is_removal(WatchEvent::Kind k) {
    return k == WatchEvent::Kind::RemoveFile || k == WatchEvent::Kind::RemoveFolder;
}
bool is_rename(WatchEvent::Kind k) {
    return k == WatchEvent::Kind::RenameFrom || k == WatchEvent::Kind::RenameTo ||
           k == WatchEvent::Kind::RenameBoth;
}

std::string extension_of(const std::filesystem::path& path) {
    // The text after the last dot, without the dot and with its case kept: "a.tar.gz" gives "gz".
    // A leading dot starts a hidden name rather than an extension, so ".pdf" gives an empty
    // string, as does a name with no dot.
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

// What stands at the path itself, a link not followed.
enum class Node { Missing, Link, Folder, File, Other };

Node node_at(const std::filesystem::path& path) {
    struct stat st {};
    // Any lstat failure counts as Missing, not just a path that does not exist; a path below a
    // folder that cannot be searched looks gone too.
    if (::lstat(path.c_str(), &st) != 0) {
        return Node::Missing;
    }
    if (S_ISLNK(st.st_mode)) {
        return Node::Link;
    }
    return S_ISDIR(st.st_mode) ? Node::Folder : S_ISREG(st.st_mode) ? Node::File : Node::Other;
}

bool is_document(const std::filesystem::path& path) {
    const std::string extension = extension_of(path);
    // The comparison is exact, so "PDF" is not a document here.
    return extension == "pdf" || extension == "docx";
}

}  // namespace

std::string debug(const WatchEvent& event) {
    std::string paths;
    for (std::size_t i = 0; i < event.paths.size(); ++i) {
        paths += (i ? ", " : "") + common::debug_text::quoted(common::fs::path_text(event.paths[i]));
    }
    return fmt::format("WatchEvent {{ kind: {}, paths: [{}] }}", kind_text(event.kind), paths);
}

void Debouncer::add(Clock::time_point now, WatchEvent event) {
    if (event.paths.empty()) {
        return;
    }
    // Entries are keyed by the last path, which for a completed rename is the new name, so what
    // happens to a file afterwards meets the entry under the name it now has.
    const std::string key = event.paths.back().native();
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == key; });
    // Renames are never merged, in either direction, since folding one into another event would
    // lose the old path. With a.pdf created and then renamed to b.pdf, the creation stays under
    // a.pdf and the rename is queued under b.pdf; to_fs_event later drops the creation because
    // a.pdf is gone.
    if (it == pending_.end() || is_rename(event.kind) || is_rename(it->event.kind)) {
        pending_.push_back({key, std::move(event), now});
        return;
    }
    // Each merged event restarts the wait, so a file still being written is held back until it has
    // been quiet for a whole window.
    it->last = now;
    // The creation already says the file is new; replacing it with Data would hide that from the
    // receiver.
    if (is_creation(it->event.kind) && is_change(event.kind)) {
        return;
    }
    // A file that came and went within the window cancels out, and nothing is reported for it.
    if (is_creation(it->event.kind) && is_removal(event.kind)) {
        pending_.erase(it);
        return;
    }
    // Metadata is discarded by to_fs_event, so letting it replace Data would lose a real content
    // change.
    if (it->event.kind == WatchEvent::Kind::Data && event.kind == WatchEvent::Kind::Metadata) {
        return;
    }
    // Otherwise the later event wins: Metadata then Data leaves Data, Data then a removal leaves
    // the removal, and a removal then a creation leaves the creation.
    it->event = std::move(event);
}

std::vector<WatchEvent> Debouncer::take_ready(Clock::time_point now) {
    std::vector<WatchEvent> ready;
    // Moves out the entries that have been quiet for at least the window and keeps the rest. With
    // a window of 500 ms, events for one path at 0 and 300 ms come out as a single event from 800
    // ms on, stamped with the 300 ms time.
    std::erase_if(pending_, [&](Pending& p) {
        if (now - p.last < window_) {
            return false;
        }
        p.event.time = p.last;
        ready.push_back(std::move(p.event));
        return true;
    });
    return ready;
}

// The earliest moment at which take_ready would return something, or nothing when no event is
// pending; run() turns it into the poll timeout.
std::optional<Debouncer::Clock::time_point> Debouncer::next_ready() const {
    std::optional<Clock::time_point> next;
    for (const auto& p : pending_) {
        if (!next || p.last + window_ < *next) {
            next = p.last + window_;
        }
    }
    return next;
}

bool is_supported_event(const WatchEvent& event) {
    return std::any_of(event.paths.begin(), event.paths.end(),
                       [](const std::filesystem::path& path) { return is_supported_path(path); });
}

std::optional<std::filesystem::path> renamed_away(const WatchEvent& event) {
    // Gives the old path of a completed rename so that it can be dropped, since to_fs_event
    // reports only the new path of a renamed file. Folders are left out because their
    // ModifyDirName already carries the old path. A new path that is missing by now still yields
    // the old one.
    if (event.kind != WatchEvent::Kind::RenameBoth || event.paths.size() != 2 ||
        node_at(event.paths.back()) == Node::Folder) {
        return std::nullopt;
    }
    return event.paths.front();
}

std::optional<FsEvent> to_fs_event(const WatchEvent& event) {
    common::log::debug(kMonitorTarget, "Converting debounced event: {}", debug(event));
    // An event without paths fails this check as well, so the front() and back() calls below have
    // an element to read.
    if (!is_supported_event(event)) {
        common::log::warn(kMonitorTarget, "Unsupported event will be ignored: {}", debug(event));
        return std::nullopt;
    }
    auto unsupported = [] {
        common::log::debug(kMonitorTarget, "Unsupported event kind");
        return std::nullopt;
    };
    // A link to a folder would bring the folder in twice (or for ever, for a link to its own folder), and
    // a link to a document is no document of this folder.
    if (event.kind != WatchEvent::Kind::RemoveFile && event.kind != WatchEvent::Kind::RemoveFolder &&
        event.kind != WatchEvent::Kind::RenameFrom && event.kind != WatchEvent::Kind::RootMoved &&
        node_at(event.paths.back()) == Node::Link) {
        common::log::debug(kMonitorTarget, "Skipping symbolic link: {}",
                           common::fs::path_text(event.paths.back()));
        return std::nullopt;
    }
    // Created or changed, then gone before its turn (a download's part file renamed): nothing to embed.
    if ((event.kind == WatchEvent::Kind::CreateFile || event.kind == WatchEvent::Kind::CreateFolder ||
         event.kind == WatchEvent::Kind::Data) &&
        node_at(event.paths.front()) == Node::Missing) {
        common::log::debug(kMonitorTarget, "Skipping vanished path: {}",
                           common::fs::path_text(event.paths.front()));
        return std::nullopt;
    }
    ProcessType kind;
    using K = WatchEvent::Kind;
    switch (event.kind) {
        case K::CreateFile:
            common::log::trace(kMonitorTarget, "File create event");
            kind.kind = SyncEventKind::CrateFile;
            break;
        case K::CreateFolder:
            common::log::trace(kMonitorTarget, "Directory create event");
            kind.kind = SyncEventKind::CrateDir;
            break;
        case K::Data:
            common::log::trace(kMonitorTarget, "File content modified");
            kind.kind = SyncEventKind::ModifyFileContent;
            break;
        case K::RemoveFile:
            common::log::trace(kMonitorTarget, "File removed");
            kind.kind = SyncEventKind::RemoveFile;
            break;
        case K::RemoveFolder:
            common::log::trace(kMonitorTarget, "Directory removed");
            kind.kind = SyncEventKind::RemoveDir;
            break;
        case K::Metadata:
            return unsupported();
        // The folder is no longer at the path it was watched under, so it is reported as a removal
        // of that path.
        case K::RootMoved:
            kind.kind = SyncEventKind::RemoveDir;
            break;
        case K::RenameTo:
        case K::RenameBoth: {
            // The new path says what arrived; dots in a folder's name say nothing.
            if (event.kind == K::RenameBoth && event.paths.size() != 2) {
                return unsupported();
            }
            const auto& arrived = event.paths.back();
            const Node node = node_at(arrived);
            // A folder renamed inside the watched trees keeps its old path in the result; one that
            // came from outside is a new folder. A renamed document is reported as a new file at
            // the new path, and its old path comes from renamed_away().
            if (node == Node::Folder) {
                kind = event.kind == K::RenameBoth ? ProcessType{SyncEventKind::ModifyDirName, event.paths[0]}
                                                   : ProcessType{SyncEventKind::CrateDir, {}};
            } else if (node == Node::File && is_document(arrived)) {
                kind.kind = SyncEventKind::CrateFile;
            } else if (node == Node::Missing && event.kind == K::RenameTo) {
                common::log::warn(kMonitorTarget, "Unexpected rename case");
                return std::nullopt;
            } else if (node == Node::Missing) {
                return unsupported();
            } else {
                common::log::debug(kMonitorTarget, "Unsupported file extension in rename");
                return std::nullopt;
            }
            break;
        }
        case K::RenameFrom: {
            const auto& first = event.paths.front();
            const std::string extension = extension_of(first);
            // The path is normally gone, so its name has to tell a file from a folder:
            // "report.pdf" counts as a file, "notes" as a folder, and another extension such as
            // "txt" is dropped.
            if (!extension.empty() && extension != "pdf" && extension != "docx") {
                common::log::debug(kMonitorTarget, "Unsupported file extension in rename");
                return std::nullopt;
            }
            const bool file = !extension.empty();
            // Something stands at the old path again, so it is reported as an arrival instead of a
            // removal.
            if (node_at(first) != Node::Missing) {
                kind.kind = file ? SyncEventKind::CrateFile : SyncEventKind::CrateDir;
            } else {
                kind.kind = file ? SyncEventKind::RemoveFile : SyncEventKind::RemoveDir;
            }
            break;
        }
    }
    // A completed rename names what arrived last.
    const std::filesystem::path path =
        event.kind == WatchEvent::Kind::RenameBoth ? event.paths.back() : event.paths.front();
    common::log::debug(kMonitorTarget, "Successfully converted to FsEvent: {}",
                       common::debug_text::quoted(common::fs::path_text(path)));
    // The time is that of the conversion; the event's own time belongs to the debouncer's clock.
    return FsEvent{path, std::chrono::system_clock::now(), std::move(kind)};
}

struct FolderWatcher::Impl {
    int inotify = -1;
    // An eventfd that stop() writes to so that the thread leaves poll. Like inotify, -1 means it
    // was never opened, which lets the destructor clean up after a create() that failed halfway.
    int wake = -1;
    Batch on_batch;
    Failure on_error;
    // Used only on the watcher thread, as is held_move, so run() reads both without the mutex.
    Debouncer debouncer;
    std::mutex mutex;  // the maps; the callbacks run outside it
    std::map<int, std::filesystem::path> paths;
    std::map<std::filesystem::path, int> watches;
    std::map<int, std::filesystem::path> roots;  // the watched folders' own watches, by the path watched
    std::jthread thread;
    int last_error = 0;  // errno of the last failed watch

    Impl(Batch batch, Failure error, std::chrono::milliseconds window)
        : on_batch(std::move(batch)), on_error(std::move(error)), debouncer(window) {}

    ~Impl() {
        // The thread has to be joined before the descriptors are closed, because it polls and
        // reads them until then.
        stop();
        if (inotify >= 0) {
            ::close(inotify);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    void stop() {
        // The loop does not look at its stop token, so the write to the eventfd is what ends it. A
        // second call finds nothing to join. The callbacks run on this same thread and must not
        // call stop(), as the thread would be joining itself.
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
            thread.join();
        }
    }

    // Adds one watch; the caller holds the mutex.
    tl::expected<int, std::string> add_one(const std::filesystem::path& dir, bool root) {
        // A root may be a link to a folder, since the user named it; below a root only real
        // folders are accepted, even if one is swapped for a link between the listing and this
        // call.
        const std::uint32_t mask = kMask | (root ? 0 : IN_ONLYDIR | IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify, dir.c_str(), mask);
        if (wd < 0) {
            const int error = errno;
            last_error = error;
            std::string text = fmt::format("{}: {}", common::fs::path_text(dir), std::strerror(error));
            if (error == ENOSPC) {
                text += " (the limit fs.inotify.max_user_watches is reached)";
            }
            return tl::unexpected(std::move(text));
        }
        // For a folder it already watches, inotify returns the existing descriptor, so adding a
        // path again just rewrites the same two entries. The two maps mirror each other and have
        // to change together.
        paths[wd] = dir;
        watches[dir] = wd;
        return wd;
    }

    // The folder and every folder below it, links not followed; what this call added goes on a failure.
    tl::expected<void, std::string> add_tree(const std::filesystem::path& root, bool is_root) {
        std::vector<int> added;
        auto undo = [&] {
            for (int wd : added) {
                ::inotify_rm_watch(inotify, wd);
                // The path is read from paths, so this must come before that entry is erased.
                watches.erase(paths[wd]);
                paths.erase(wd);
            }
        };
        std::vector<std::filesystem::path> todo{root};
        bool first = true;
        while (!todo.empty()) {
            auto dir = std::move(todo.back());
            todo.pop_back();
            // Has to be asked before add_one records the path. Folders that were already watched,
            // for instance through an overlapping root, stay out of the undo list and survive a
            // failure here.
            const bool fresh = !watches.contains(dir);
            auto wd = add_one(dir, is_root && first);
            if (!wd) {
                // Running out of watches fails the whole call at any depth, because the rest of
                // the tree would go unwatched without notice.
                if (first || last_error == ENOSPC) {
                    undo();
                    return tl::unexpected(wd.error());
                }
                continue;  // a folder that vanished or cannot be read below the root is left out
            }
            if (fresh) {
                added.push_back(*wd);
            }
            first = false;
            std::error_code ec;
            // The watch is placed before the listing, so a subfolder created meanwhile shows up in
            // the listing, as an event, or both; adding it twice does no harm. No events are made
            // for what is already inside.
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                // is_directory follows links, so the second test is what keeps a link to a folder
                // out.
                if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
                    todo.push_back(it->path());
                }
            }
        }
        return {};
    }

    void remove_tree(const std::filesystem::path& root, bool remove_watches) {
        // The slash keeps siblings apart: removing "/w/a" takes "/w/a/x" but leaves "/w/ab".
        const std::string prefix = root.native() + "/";
        for (auto it = watches.begin(); it != watches.end();) {
            if (it->first == root || it->first.native().starts_with(prefix)) {
                if (remove_watches) {
                    ::inotify_rm_watch(inotify, it->second);
                }
                paths.erase(it->second);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A watch stays with its folder through a rename, so the descriptors remain valid and only the
    // paths change: moving "/w/a" to "/w/b" turns "/w/a/x" into "/w/b/x". Without this, later
    // events would be reported under the old path.
    void rename_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
        const std::string prefix = from.native() + "/";
        std::vector<std::pair<std::filesystem::path, int>> moved;
        for (auto it = watches.begin(); it != watches.end();) {
            if (it->first == from || it->first.native().starts_with(prefix)) {
                std::filesystem::path renamed = to.native() + it->first.native().substr(from.native().size());
                moved.emplace_back(renamed, it->second);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
        // Entered after the loop so that the map does not gain keys while it is being walked.
        for (auto& [path, wd] : moved) {
            paths[wd] = path;
            watches[path] = wd;
        }
    }

    // No event names a root's new place unless its parent is watched too, in which case the watches have
    // followed the move already. Either way the old path is no longer a watched folder; a tree that was
    // not followed loses its watches, so that no later event carries the old path.
    void root_moved(Debouncer::Clock::time_point now, int wd) {
        const std::filesystem::path root = roots[wd];
        roots.erase(wd);
        // Equal paths mean that no rename_tree call moved this folder, so its watches still carry
        // the old path. If the parent is watched, its move events came first and have changed the
        // entry already.
        if (auto at = paths.find(wd); at != paths.end() && at->second == root) {
            remove_tree(root, true);
        }
        debouncer.add(now, WatchEvent{WatchEvent::Kind::RootMoved, {root}, now});
    }

    void run(std::stop_token) {
        // Aligned because read_events views the bytes as inotify_event structures.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const auto now = Debouncer::Clock::now();
            if (held_move && held_move->until <= now) {
                std::lock_guard lock(mutex);
                release_move(now);
            }
            std::optional<Debouncer::Clock::time_point> next = debouncer.next_ready();
            // The held move is not in the debouncer yet, so its deadline is added by hand;
            // otherwise poll could sleep past it.
            if (held_move && (!next || held_move->until < *next)) {
                next = held_move->until;
            }
            int timeout = -1;
            if (next) {
                // Rounded up so that poll does not return just before the deadline and spin: 2.3
                // ms left becomes 3. A deadline already passed gives 0, and with nothing waiting
                // the -1 lets poll sleep until a descriptor is ready.
                timeout = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
            }
            pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            // An interrupted poll leaves revents at zero, so the loop simply goes round again. Any
            // other failure ends the thread, and no further events are delivered.
            if (ready < 0 && errno != EINTR) {
                on_error(fmt::format("poll failed: {}", std::strerror(errno)));
                return;
            }
            // The eventfd is never read, so it stays signalled. Events still in the debouncer are
            // dropped here.
            if (fds[1].revents & POLLIN) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(inotify, buffer, sizeof buffer);
                if (n > 0) {
                    read_events(buffer, static_cast<std::size_t>(n));
                }
            }
            // Runs after a timeout as well as after a read, and without the mutex, so the callback
            // may call watch() or unwatch().
            auto batch = debouncer.take_ready(Debouncer::Clock::now());
            if (!batch.empty()) {
                on_batch(std::move(batch));
            }
        }
    }

    // The old side of a move whose new side has not been read yet: the kernel queues the two events one
    // after the other, but a read of the buffer can end between them.
    struct MovedFrom {
        std::uint32_t cookie;
        bool folder;
        WatchEvent event;
        Debouncer::Clock::time_point until;  // when it counts as a move out of the watched trees
    };
    std::optional<MovedFrom> held_move;

    // The held move went out of the watched trees; the caller holds the mutex.
    void release_move(Debouncer::Clock::time_point now) {
        if (held_move) {
            if (held_move->folder) {
                // The folder's watches would follow it to its new place and report changes there
                // under the old path.
                remove_tree(held_move->event.paths.front(), true);
            }
            debouncer.add(now, std::move(held_move->event));
            held_move.reset();
        }
    }

    void read_events(const char* buffer, std::size_t size) {
        const auto now = Debouncer::Clock::now();
        // Kept in the object and not in this call, so that the two sides of one move can arrive in
        // separate reads.
        std::optional<MovedFrom>& moved_from = held_move;
        // A move whose other side is not the next event went out of the watched trees.
        auto flush_move = [&] { release_move(now); };
        std::vector<std::string> errors;
        {
            std::lock_guard lock(mutex);
            for (std::size_t at = 0; at < size;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Records vary in length: the name follows the header and its length includes the
                // padding.
                at += sizeof(inotify_event) + e->len;
                // Handled before the lookups because an overflow belongs to no watched folder.
                // Errors are gathered and reported after the lock is released.
                if (e->mask & IN_Q_OVERFLOW) {
                    errors.emplace_back("event queue overflow");
                    continue;
                }
                if (e->mask & IN_IGNORED) {
                    // The kernel sends this once a watch is gone, through inotify_rm_watch or
                    // because the folder was deleted. After remove_tree the entry is already
                    // missing; after a deletion this is where the maps are cleaned.
                    if (auto it = paths.find(e->wd); it != paths.end()) {
                        watches.erase(it->second);
                        paths.erase(it);
                    }
                    roots.erase(e->wd);
                    continue;
                }
                if ((e->mask & IN_MOVE_SELF) && roots.contains(e->wd)) {
                    root_moved(now, e->wd);
                    continue;
                }
                auto dir = paths.find(e->wd);
                if (dir == paths.end() || (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
                    continue;  // the folder's own removal or move is reported by its parent
                }
                // An event without a name is about the watched folder itself.
                const std::filesystem::path path = e->len ? dir->second / e->name : dir->second;
                const bool folder = e->mask & IN_ISDIR;
                if (e->mask & IN_MOVED_TO) {
                    // The kernel gives both sides of one rename the same cookie, so equal cookies
                    // make this a move within the watched trees.
                    if (moved_from && moved_from->cookie == e->cookie) {
                        const std::filesystem::path old = moved_from->event.paths.front();
                        moved_from.reset();
                        if (folder) {
                            rename_tree(old, path);
                        }
                        debouncer.add(now, WatchEvent{WatchEvent::Kind::RenameBoth, {old, path}, now});
                    } else {
                        // The item came from outside the watched trees, so a folder has no watches
                        // yet and needs its whole tree added.
                        flush_move();
                        if (folder) {
                            (void)add_tree(path, false);  // a folder that cannot be watched is left out
                        }
                        debouncer.add(now, WatchEvent{WatchEvent::Kind::RenameTo, {path}, now});
                    }
                    continue;
                }
                flush_move();
                if (e->mask & IN_MOVED_FROM) {
                    // Held rather than queued, because the next event decides whether this is a
                    // rename or a departure. If no event follows, run() releases it after
                    // kMoveWait, and the debounce window starts only then.
                    moved_from =
                        MovedFrom{e->cookie, folder, WatchEvent{WatchEvent::Kind::RenameFrom, {path}, now},
                                  now + kMoveWait};
                } else if (e->mask & IN_CREATE) {
                    if (folder) {
                        (void)add_tree(path, false);  // a folder that cannot be watched is left out
                    }
                    debouncer.add(now, WatchEvent{folder ? WatchEvent::Kind::CreateFolder
                                                         : WatchEvent::Kind::CreateFile,
                                                  {path},
                                                  now});
                } else if (e->mask & IN_DELETE) {
                    debouncer.add(now, WatchEvent{folder ? WatchEvent::Kind::RemoveFolder
                                                         : WatchEvent::Kind::RemoveFile,
                                                  {path},
                                                  now});
                } else if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
                    if (!(e->mask & IN_CLOSE_WRITE) || !folder) {
                        debouncer.add(now, WatchEvent{WatchEvent::Kind::Data, {path}, now});
                    }
                } else if (e->mask & IN_ATTRIB) {
                    debouncer.add(now, WatchEvent{WatchEvent::Kind::Metadata, {path}, now});
                }
            }
            // A move read last waits for its other side in the next read.
        }
        for (auto& error : errors) {
            on_error(std::move(error));
        }
    }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatcher::~FolderWatcher() {
    stop();
}

tl::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(
    Batch on_batch, Failure on_error, std::chrono::milliseconds window) {
    auto impl = std::make_unique<Impl>(std::move(on_batch), std::move(on_error), window);
    impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify < 0) {
        return tl::unexpected(fmt::format("inotify_init1 failed: {}", std::strerror(errno)));
    }
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake < 0) {
        return tl::unexpected(fmt::format("eventfd failed: {}", std::strerror(errno)));
    }
    // The address stays valid when the unique_ptr is moved into the watcher. The thread starts
    // only once both descriptors exist, as run() polls them from its first pass.
    Impl* raw = impl.get();
    impl->thread = std::jthread([raw](std::stop_token token) { raw->run(std::move(token)); });
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

namespace {
// "/a/" names the folder "/a".
std::filesystem::path folder_of(const std::filesystem::path& path) {
    // The maps compare paths as text and remove_tree appends a slash of its own; a root kept as
    // "/a/" would look for "/a//" and miss its subfolders. A lone "/" is left as it is.
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}
}  // namespace

tl::expected<void, std::string> FolderWatcher::watch(const std::filesystem::path& path) {
    const std::filesystem::path root = folder_of(path);
    std::lock_guard lock(impl_->mutex);
    auto added = impl_->add_tree(root, true);
    if (added) {
        // Keyed by descriptor because a move of the root itself is reported with nothing else to
        // identify it.
        impl_->roots[impl_->watches.at(root)] = root;
    }
    return added;
}

tl::expected<void, std::string> FolderWatcher::unwatch(const std::filesystem::path& path) {
    const std::filesystem::path root = folder_of(path);
    std::lock_guard lock(impl_->mutex);
    // Subfolders of a watched tree pass this test too. A root that has moved away no longer does
    // under its old path.
    if (!impl_->watches.contains(root)) {
        return tl::unexpected(fmt::format("{} is not watched", common::fs::path_text(root)));
    }
    // The descriptor is looked up through watches, so this must come before remove_tree clears
    // that entry. Events already in the debouncer are still delivered.
    impl_->roots.erase(impl_->watches.at(root));
    impl_->remove_tree(root, true);
    return {};
}

void FolderWatcher::stop() {
    impl_->stop();
}

}  // namespace profile_sync
