#include "profile_sync/queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "profile_sync/keys.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kQueueTarget = "profile_sync::queue";
constexpr std::string_view kMonitorTarget = "profile_sync::monitor";
constexpr std::string_view kSyncTarget = "profile_sync::sync";
constexpr std::string_view kKeysTarget = "profile_sync";
// Folders listed at once by one refresh: enough to hide the file system's latency, few enough to leave the
// blocking pool to the rest of the program.
constexpr std::size_t kListingThreads = 8;

std::string text_of(const std::filesystem::path& path) {
    return common::fs::path_text(path);
}

Task<void> yield_once() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// One path the walk found, with what its folder's listing told of it and the keys it is filed under.
struct Walked {
    DirEntry entry;                             // name, path, type and a file's time; children come later
    std::string key;                            // path_key of the path
    std::string parent;                         // parent_key of the path; empty for the walked folder
    Child child;                                // the path as its folder's children list holds it
    std::optional<std::error_code> file_error;  // a file whose metadata could not be read
    bool descend = false;                       // a folder itself, not a link to one
    bool gone = false;                          // a folder that vanished before it could be listed
};

// The walked folder, its entries, and for each of those the entries of it when it is a folder entered.
struct Walk {
    Walked root;
    std::vector<Walked> top;
    std::vector<std::vector<Walked>> below;  // one list per entry of `top`, empty where nothing was listed
};

bool has_document_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    const std::string_view extension = name.substr(dot + 1);
    return extension == "pdf" || extension == "docx";
}

void log_support(const std::filesystem::path& path, bool supported) {
    if (common::log::enabled(common::log::Level::trace, kMonitorTarget)) {
        common::log::trace(kMonitorTarget, "Checking if path is supported: {}", text_of(path));
    }
    if (common::log::enabled(common::log::Level::debug, kMonitorTarget)) {
        common::log::debug(kMonitorTarget, "Path {} supported: {}", text_of(path), supported);
    }
}

struct CloseDir {
    void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, CloseDir>;

// Lists one open folder, as find does: names are looked up relative to the folder, with one stat per
// accepted file for its time and one more only where the listing's type does not settle what an entry
// is. `prefix` is the folder's path text ending in "/". Symbolic links are left out: a link to a folder
// would bring that folder in a second time (or for ever, for a link to its own folder), and a link to a
// document is not a document of this folder. A path that vanished since the listing is left out too.
std::vector<Walked> list_folder(DIR* listing, const std::string& prefix) {
    std::vector<Walked> out;
    const int fd = ::dirfd(listing);
    while (const dirent* found = ::readdir(listing)) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string text;
        text.reserve(prefix.size() + name.size());
        text.append(prefix).append(name);
        std::filesystem::path path(std::move(text));
        struct stat own {};
        if (found->d_type == DT_DIR) {
            own.st_mode = S_IFDIR;
        } else if (::fstatat(fd, found->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;
            }
            Walked& w = out.emplace_back();
            w.file_error = std::error_code(errno, std::system_category());
            w.entry.path = std::move(path);
            continue;
        }
        if (S_ISLNK(own.st_mode)) {
            common::log::debug(kQueueTarget, "Skipping symbolic link: {}", text_of(path));
            continue;
        }
        const bool is_dir = S_ISDIR(own.st_mode);
        const bool regular = S_ISREG(own.st_mode);
        const bool supported = is_dir || !regular || has_document_extension(name);
        log_support(path, supported);
        if (!supported) {
            continue;
        }
        Walked& w = out.emplace_back();
        w.entry.type = is_dir ? EntryType::Directory : EntryType::File;
        if (regular) {
            stamp(w.entry, own);
        }
        w.descend = is_dir;
        w.key = path_key(path);
        w.parent = parent_key(path);
        w.entry.name = file_name_key(path);
        w.entry.event_kind = {SyncEventKind::Refresh, {}};
        w.child = Child(path, w.entry.type);
        w.entry.path = std::move(path);
    }
    return out;
}

// Runs job(0) to job(count - 1) on up to `width` threads, the calling one and others of the blocking pool,
// and returns when every job has run. The caller takes jobs as well, so a busy pool only makes it slower.
void run_spread(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::size_t count = 0;
        std::mutex mutex;
        std::condition_variable all_done;
        std::size_t done = 0;

        void work(const std::function<void(std::size_t)>& job) {
            for (std::size_t i = next++; i < count; i = next++) {
                job(i);
                std::lock_guard lock(mutex);
                if (++done == count) {
                    all_done.notify_one();
                }
            }
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    // A helper that starts after the last job was taken finds nothing to do and never touches `job`.
    for (std::size_t i = 1; i < std::min(width, count); ++i) {
        boost::asio::post(common::Runtime::global().blocking_executor(),
                          [shared, &job] { shared->work(job); });
    }
    shared->work(job);
    std::unique_lock lock(shared->mutex);
    shared->all_done.wait(lock, [&] { return shared->done == count; });
}

// A folder that cannot be read is said once, not at every scan, until it can be read again.
class Unreadable {
  public:
    static void note(const std::filesystem::path& dir, int error) {
        std::lock_guard lock(mutex_);
        if (folders_.insert(dir.native()).second) {
            common::log::warn(kQueueTarget, "Cannot read folder {}, skipped: {}", text_of(dir),
                              std::error_code(error, std::system_category()).message());
        }
        any_ = true;
    }
    static void readable(const std::filesystem::path& dir) {
        if (!any_) {
            return;
        }
        std::lock_guard lock(mutex_);
        folders_.erase(dir.native());
    }

  private:
    static inline std::mutex mutex_;
    static inline std::set<std::string> folders_;
    static inline std::atomic<bool> any_{false};
};

// The folder two levels deep. Its sub-folders are listed side by side, unless the walk's own log lines are
// wanted: they then come one folder after the other.
Walk walk_folder(const std::filesystem::path& dir) {
    Walk walk;
    walk.root.entry.path = dir;
    walk.root.entry.name = file_name_key(dir);
    walk.root.entry.type = EntryType::Directory;
    walk.root.entry.event_kind = {SyncEventKind::Refresh, {}};
    walk.root.key = path_key(dir);
    const Listing root(::opendir(dir.c_str()));
    if (!root) {
        if (const int error = errno; error == EACCES || error == EPERM) {
            Unreadable::note(dir, error);
        }
        return walk;
    }
    Unreadable::readable(dir);
    const std::string prefix = dir.native().ends_with('/') ? dir.native() : dir.native() + '/';
    walk.top = list_folder(root.get(), prefix);
    walk.below.resize(walk.top.size());
    const bool in_order = common::log::enabled(common::log::Level::debug, kMonitorTarget) ||
                          common::log::enabled(common::log::Level::trace, kKeysTarget);
    run_spread(walk.top.size(), in_order ? 1 : kListingThreads, [&](std::size_t i) {
        Walked& folder = walk.top[i];
        if (!folder.descend) {
            return;
        }
        const char* name = folder.entry.path.c_str() + prefix.size();
        const int fd = ::openat(::dirfd(root.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // A folder that cannot be read is left out with what it holds, so that it is no target either.
            const bool denied = error == EACCES || error == EPERM;
            folder.gone = error == ENOENT || error == ENOTDIR || error == ELOOP || denied;
            if (denied) {
                Unreadable::note(folder.entry.path, error);
            }
            return;
        }
        Unreadable::readable(folder.entry.path);
        const Listing listing(::fdopendir(fd));
        if (!listing) {
            ::close(fd);
            return;
        }
        walk.below[i] = list_folder(listing.get(), folder.entry.path.native() + '/');
    });
    return walk;
}

// The walk's entries in queue order: layers of entries whose children all come earlier, each closed by a
// separator. Entries are filed under their path keys: a later path with the same key replaces an earlier
// one, and a folder's children are the walked paths whose parent key is the folder's key.
tl::expected<std::vector<DirEntry>, Error> order_walk(Walk& walk) {
    std::vector<Walked*> found;  // walk order
    std::size_t total = 1 + walk.top.size();
    for (const auto& list : walk.below) {
        total += list.size();
    }
    found.reserve(total);
    found.push_back(&walk.root);
    for (std::size_t i = 0; i < walk.top.size(); ++i) {
        if (walk.top[i].gone) {
            continue;
        }
        found.push_back(&walk.top[i]);
        for (Walked& w : walk.below[i]) {
            found.push_back(&w);
        }
    }
    const bool log_paths = common::log::enabled(common::log::Level::debug, kQueueTarget);
    for (const Walked* w : found) {
        if (log_paths) {
            common::log::debug(kQueueTarget, "Processing path: {}", text_of(w->entry.path));
        }
        if (w->file_error) {
            return tl::unexpected(
                Error{Error::Kind::WalkDir, fmt::format("IO error for operation on {}: {}",
                                                        text_of(w->entry.path), w->file_error->message())});
        }
    }

    // Each distinct key gets its rank in key order; the graph works on ranks.
    std::vector<std::uint32_t> by_key(found.size());
    std::iota(by_key.begin(), by_key.end(), 0U);
    std::stable_sort(by_key.begin(), by_key.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return found[a]->key < found[b]->key; });
    std::vector<std::uint32_t> rank(found.size());
    std::vector<const std::string*> keys;
    std::vector<Walked*> holder;  // per rank, the last path of the walk with that key
    for (const std::uint32_t i : by_key) {
        if (keys.empty() || *keys.back() != found[i]->key) {
            keys.push_back(&found[i]->key);
            holder.push_back(found[i]);
        } else {
            holder.back() = found[i];
        }
        rank[i] = static_cast<std::uint32_t>(keys.size() - 1);
    }
    auto rank_of = [&](const std::string& key) -> std::optional<std::uint32_t> {
        auto it = std::lower_bound(keys.begin(), keys.end(), key,
                                   [](const std::string* a, const std::string& b) { return *a < b; });
        if (it == keys.end() || **it != key) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(it - keys.begin());
    };

    std::vector<std::optional<std::vector<Child>>> lists(keys.size());
    std::vector<std::vector<std::uint32_t>> child_ranks(keys.size());
    const std::string* last_parent = nullptr;
    std::optional<std::uint32_t> parent_rank;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Walked& w = *found[i];
        if (w.entry.type == EntryType::Directory && !lists[rank[i]]) {
            lists[rank[i]].emplace();
        }
        if (w.key == walk.root.key) {
            continue;
        }
        // The paths of one folder share their parent key: one look-up per folder.
        if (!last_parent || *last_parent != w.parent) {
            last_parent = &w.parent;
            parent_rank = rank_of(w.parent);
        }
        if (parent_rank) {
            auto& list = lists[*parent_rank];
            if (!list) {
                list.emplace();
            }
            list->push_back(std::move(w.child));
            child_ranks[*parent_rank].push_back(rank[i]);
        }
    }

    LayerGraph<std::uint32_t> graph;
    for (std::uint32_t r = 0; r < keys.size(); ++r) {
        graph.add_node(r);
        if (lists[r]) {
            for (const std::uint32_t child : child_ranks[r]) {
                graph.add_edge(child, r);
            }
            holder[r]->entry.children = std::move(*lists[r]);
        }
    }
    std::vector<DirEntry> ordered;
    ordered.reserve(keys.size() + 4);
    for (;;) {
        const auto layer = graph.take_ready_layer();
        if (layer.empty()) {
            break;
        }
        for (const std::uint32_t r : layer) {
            if (auto admitted = admit_entry(std::move(holder[r]->entry))) {
                ordered.push_back(std::move(*admitted));
            }
        }
        ordered.push_back(separator_entry());
    }
    return ordered;
}

bool same_change(const DirEntry& a, const DirEntry& b) {
    return a.type == b.type && a.event_kind.kind == b.event_kind.kind &&
           a.event_kind.previous == b.event_kind.previous;
}

}  // namespace

QueueBatch::QueueBatch(std::vector<DirEntry> more)
    : entries(std::move(more)), dropped(entries.size(), false) {
    std::unordered_map<std::string_view, std::size_t> latest;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        DirEntry& entry = entries[i];
        if (entry.is_separator()) {
            continue;
        }
        normalise(entry.path);
        if (entry.event_kind.kind == SyncEventKind::ModifyDirName) {
            normalise(entry.event_kind.previous);
        }
        const std::string_view path = entry.path.native();
        auto [it, added] = latest.try_emplace(path, i);
        if (added) {
            first.emplace(path, i);
        } else {
            if (same_change(entries[it->second], entry)) {
                dropped[it->second] = true;
            }
            it->second = i;
        }
    }
}

void EmbeddingQueue::append_to(std::deque<DirEntry>& entries, QueueBatch batch) {
    // The last waiting entry of each path the batch brings, found from the back.
    std::vector<bool> dropped;
    std::unordered_set<std::string_view> looking;
    if (!entries.empty()) {
        for (const auto& [path, index] : batch.first) {
            looking.insert(path);
        }
    }
    for (std::size_t i = entries.size(); i-- > 0 && !looking.empty();) {
        const DirEntry& queued = entries[i];
        if (queued.is_separator()) {
            continue;
        }
        auto it = looking.find(queued.path.native());
        if (it == looking.end()) {
            continue;
        }
        if (same_change(queued, batch.entries[batch.first.at(*it)])) {
            if (dropped.empty()) {
                dropped.assign(entries.size(), false);
            }
            dropped[i] = true;
        }
        looking.erase(it);
    }
    if (!dropped.empty()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (dropped[i] ||
                (entries[i].is_separator() && (kept == 0 || entries[kept - 1].is_separator()))) {
                continue;
            }
            if (kept != i) {
                entries[kept] = std::move(entries[i]);
            }
            ++kept;
        }
        entries.resize(kept);
    }
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        DirEntry& entry = batch.entries[i];
        if (batch.dropped[i] ||
            (entry.is_separator() && (entries.empty() || entries.back().is_separator()))) {
            continue;
        }
        entries.push_back(std::move(entry));
    }
}

TimePoint modified_of(const struct stat& st) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void stamp(DirEntry& entry, const struct stat& st) {
    entry.modified = modified_of(st);
    entry.size = static_cast<std::uint64_t>(st.st_size);
}

bool made_from(const DirEntry& entry, std::optional<TimePoint> modified, std::optional<std::uint64_t> size) {
    // Without both times there is nothing to compare.
    if (!modified || !entry.modified) {
        return true;
    }
    // Stored times start in 1970.
    const TimePoint seen = std::max(*modified, TimePoint{});
    if (entry.size && size) {
        return *entry.size == *size && *entry.modified == seen;
    }
    return seen <= *entry.modified;
}

bool made_from(const DirEntry& entry, const struct stat& st) {
    return made_from(entry, modified_of(st), static_cast<std::uint64_t>(st.st_size));
}

bool is_supported_path(const std::filesystem::path& path) {
    common::log::trace(kMonitorTarget, "Checking if path is supported: {}", text_of(path));
    struct stat st {};
    const bool readable = ::stat(path.c_str(), &st) == 0;
    const bool supported = (readable && S_ISDIR(st.st_mode)) ||
                           has_document_extension(path.filename().native()) || !readable ||
                           !S_ISREG(st.st_mode);
    common::log::debug(kMonitorTarget, "Path {} supported: {}", text_of(path), supported);
    return supported;
}

template <typename Key>
void LayerGraph<Key>::add_node(const Key& key) {
    nodes_.try_emplace(key);
}

template <typename Key>
void LayerGraph<Key>::add_edge(const Key& child, const Key& parent) {
    nodes_.try_emplace(child);
    Node& node = nodes_[parent];
    if (nodes_[child].dependents.insert(parent).second) {
        ++node.pending;
    }
}

template <typename Key>
std::vector<Key> LayerGraph<Key>::take_ready_layer() {
    std::vector<Key> ready;
    for (const auto& [key, node] : nodes_) {
        if (node.pending == 0) {
            ready.push_back(key);
        }
    }
    for (const auto& key : ready) {
        auto node = nodes_.extract(key);
        for (const auto& dependent : node.mapped().dependents) {
            if (auto it = nodes_.find(dependent); it != nodes_.end() && it->second.pending > 0) {
                --it->second.pending;
            }
        }
    }
    return ready;
}

template class LayerGraph<std::string>;
template class LayerGraph<std::uint32_t>;

Task<tl::expected<void, Error>> refresh_dir_cache(EmbeddingQueue& queue, std::filesystem::path dir) {
    common::log::info(kQueueTarget, "Refreshing embedding cache for {}", text_of(dir));
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        common::log::error(kQueueTarget, "Path is not a directory: {}", text_of(dir));
        co_return tl::unexpected(Error{Error::Kind::NotDir, {}});
    }
    // "/w/" walks as "/w": its children's parent key must be the folder's own key.
    normalise(dir);
    // The walk and the ordering are file-system and CPU work: they run on the blocking pool, without the
    // queue's lock.
    auto ordered = co_await common::blocking([&] {
        Walk walk = walk_folder(dir);
        return order_walk(walk);
    });
    if (!ordered) {
        co_return tl::unexpected(std::move(ordered.error()));
    }
    // Made ready before the lock is taken, so that producers and the chunk stream wait only for the append.
    QueueBatch batch(std::move(*ordered));
    auto guard = co_await queue.mutex.lock();
    queue.append(std::move(batch));
    co_return tl::expected<void, Error>{};
}

Task<tl::expected<std::vector<std::filesystem::path>, Error>> list_subdirectories(std::filesystem::path dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        common::log::error(kSyncTarget, "Path does not exist: {}", text_of(dir));
        co_return tl::unexpected(Error{Error::Kind::NotDir, {}});
    }
    common::log::debug(kSyncTarget, "Listing directories under: {}", text_of(dir));
    co_return co_await common::blocking([&]() -> tl::expected<std::vector<std::filesystem::path>, Error> {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) {
            return tl::unexpected(Error{Error::Kind::Io, ec.message()});
        }
        std::vector<std::filesystem::path> out;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                return tl::unexpected(Error{Error::Kind::Io, ec.message()});
            }
            std::filesystem::path path = dir / it->path().filename();
            std::error_code type_ec;
            const auto own = it->symlink_status(type_ec);
            // A link to a folder is not followed: its folder is another folder's, or this one again.
            if (std::filesystem::is_symlink(own)) {
                common::log::debug(kSyncTarget, "Skipping symbolic link: {}", text_of(path));
            } else if (std::filesystem::is_directory(own)) {
                out.push_back(std::move(path));
            }
        }
        if (ec) {
            return tl::unexpected(Error{Error::Kind::Io, ec.message()});
        }
        return out;
    });
}

ChunkStream::ChunkStream(std::shared_ptr<EmbeddingQueue> queue, common::Clock& clock,
                         std::function<void(const std::vector<DirEntry>&)> on_taken)
    : queue_(std::move(queue)), interval_(std::chrono::seconds(1), clock), on_taken_(std::move(on_taken)) {}

Task<std::optional<std::vector<DirEntry>>> ChunkStream::next() {
    for (;;) {
        // The tick paces the looks at an idle queue; complete chunks waiting behind the one just handed out
        // follow at once.
        if (!handed_out_) {
            co_await interval_.tick();
        }
        handed_out_ = false;
        if (queue_->stopped->load()) {
            common::log::info(kQueueTarget, "Embedding queue stopped");
            co_return std::nullopt;
        }
        std::optional<std::vector<DirEntry>> chunk;
        {
            auto guard = co_await queue_->mutex.lock();
            auto& entries = queue_->entries;
            while (!entries.empty() && entries.front().is_separator()) {
                common::log::warn(kQueueTarget, "Dropping separator at the front of the queue");
                entries.pop_front();
            }
            if (entries.empty()) {
                common::log::trace(kQueueTarget, "Queue is empty");
            } else {
                auto end = std::find_if(entries.begin(), entries.end(),
                                        [](const DirEntry& e) { return e.is_separator(); });
                if (end == entries.end()) {
                    common::log::debug(kQueueTarget, "No complete chunks available");
                } else {
                    chunk.emplace(std::make_move_iterator(entries.begin()), std::make_move_iterator(end + 1));
                    entries.erase(entries.begin(), end + 1);
                    if (on_taken_) {
                        on_taken_(*chunk);
                    }
                    common::log::info(kQueueTarget, "found {} chunks", chunk->size());
                }
            }
        }
        if (chunk) {
            common::log::debug(kQueueTarget, "Yielding chunk of {} entries", chunk->size());
            handed_out_ = true;
            co_return chunk;
        }
        co_await yield_once();
    }
}

}  // namespace profile_sync
