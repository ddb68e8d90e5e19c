#include "profile_sync/update.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/queue.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kQueueTarget = "profile_sync::queue";

// The keys of the folder and of everything below it.
auto in_subtree(const std::string& dir) {
    const std::string below = dir.ends_with('/') ? dir : dir + "/";
    return [dir, below](const auto& item) { return item.first == dir || item.first.starts_with(below); };
}

// Removes `child` from the children list of the folder entry under `parent`, if listed; adds it when `add`
// and not listed yet. True when the list changed.
bool relist(EntryMap& entries, const std::string& parent, const Child& child, bool add) {
    auto it = entries.find(parent);
    if (it == entries.end() || !it->second.children) {
        return false;
    }
    auto& children = *it->second.children;
    const std::string key = path_key(child.first);
    auto listed = std::find_if(children.begin(), children.end(),
                               [&](const Child& c) { return path_key(c.first) == key; });
    if (add == (listed != children.end())) {
        return false;
    }
    if (add) {
        children.push_back(child);
    } else {
        children.erase(listed);
    }
    return true;
}

// The folder under `parent` gains or loses a child; its profile is then computed again.
Task<void> relist_child(ProfileCache& cache, const std::string& parent, const Child& child, bool add) {
    bool changed = false;
    {
        auto guard = co_await cache.entries_lock.write();
        changed = relist(cache.entries, parent, child, add);
    }
    if (changed) {
        co_await mark_stale(cache, parent);
    }
}

// What the maps hold of the folder under `key` and below it.
Task<void> drop_subtree(ProfileCache& cache, const std::string& old_key) {
    {
        auto guard = co_await cache.entries_lock.write();
        std::erase_if(cache.entries, in_subtree(old_key));
        std::erase_if(cache.failures, in_subtree(old_key));
    }
    auto guard = co_await cache.profiles_lock.write();
    std::erase_if(cache.profiles, in_subtree(old_key));
    std::erase_if(cache.stale, in_subtree(old_key));
}

}  // namespace

// The folder's own entry and profile and everything known below it go, so that a folder made again under
// that name starts afresh; the parent loses it from its children, and its profile is computed again.
Task<void> forget_dir(ProfileCache& cache, const std::filesystem::path& path) {
    co_await drop_subtree(cache, path_key(path));
    co_await relist_child(cache, parent_key(path), Child(path, EntryType::Directory), false);
}

Task<void> forget_file(ProfileCache& cache, const std::filesystem::path& path) {
    const std::string key = path_key(path);
    {
        auto guard = co_await cache.entries_lock.write();
        cache.entries.erase(key);
        cache.failures.erase(key);
    }
    // The folder keeps its profile until the one without the file is computed.
    co_await relist_child(cache, parent_key(path), Child(path, EntryType::File), false);
}

namespace {

// A stored entry's folder (by its parent key) and, for a folder, the folder itself, when what its profile
// is made of changed with the store: the entry's embedding, or the folder's children.
std::vector<std::string> put_entry(EntryMap& entries, const std::string& key, const DirEntry& entry) {
    std::vector<std::string> changed;
    auto before = entries.find(key);
    if (before == entries.end() || before->second.embedding != entry.embedding) {
        if (std::string parent = parent_key(entry.path); entries.contains(parent)) {
            changed.push_back(std::move(parent));
        }
    }
    // A folder new to the map has no profile yet: the profile task computes it anyway.
    if (entry.type == EntryType::Directory && before != entries.end() &&
        !same_children(before->second.children, entry.children)) {
        changed.push_back(key);
    }
    entries.insert_or_assign(key, entry);
    return changed;
}

Task<void> file_changed(ProfileCache& cache, DirEntry entry, const std::string& parent,
                        const EmbeddingSources& sources, const EntryObserver& on_stored) {
    struct stat st {};
    const bool present = ::stat(entry.path.c_str(), &st) == 0;
    if (!present && (errno == ENOENT || errno == ENOTDIR)) {
        // Gone before its turn (moved on with its folder, or deleted): what is known of it goes, and the
        // change that moved it brings it where it is now.
        co_await forget_file(cache, entry.path);
        co_return;
    }
    // Listed once, however often it changes.
    co_await relist_child(cache, parent, Child(entry.path, entry.type), true);
    EmbeddedEntry embedded;
    if (entry.event_kind.kind == SyncEventKind::CrateFile && entry.embedding && present &&
        made_from(entry, st)) {
        // A document renamed while watched brings the embedding of its former path: its text is the same.
        embedded.entry = std::move(entry);
    } else {
        const bool use_local = cache.use_local->load();
        // The document is read and embedded without the map's lock, so that readers and the save go on.
        embedded = co_await compute_entry_embedding(std::move(entry), use_local, sources);
    }
    // The folder's profile is computed again with the new embedding.
    co_await store_embedded(cache, std::move(embedded), on_stored);
}

Task<void> file_removed(ProfileCache& cache, const DirEntry& entry) {
    co_await forget_file(cache, entry.path);
}

Task<void> dir_removed(ProfileCache& cache, const DirEntry& entry) {
    co_await forget_dir(cache, entry.path);
}

// `path` moved along with the folder `from`, now `to`; a path outside that folder stays as it is.
void move_below(std::filesystem::path& path, const std::string& from, const std::string& to) {
    const std::string& text = path.native();
    if (text.size() > from.size() && text.starts_with(from) && text[from.size()] == '/') {
        path = to + text.substr(from.size());
    }
}

// The key of an item of the folder `from`'s subtree once that folder is `to`.
std::string moved_key(const std::string& key, const std::string& from, const std::string& to) {
    return key == from ? to : to + key.substr(from.size());
}

// Moves the items of the subtree under `from` to their keys below `to`, `fix` adjusting each value.
template <class Map, class Fix>
void move_keys(Map& map, const std::string& from, const std::string& to, Fix fix) {
    std::vector<std::pair<std::string, typename Map::mapped_type>> moved;
    const auto below = in_subtree(from);
    for (auto it = map.begin(); it != map.end();) {
        if (below(*it)) {
            moved.emplace_back(moved_key(it->first, from, to), std::move(it->second));
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [key, value] : moved) {
        fix(key, value);
        map.insert_or_assign(key, std::move(value));
    }
}

// What was known below a renamed folder follows it to the new name: a folder made again under the old
// name must not find its former files' keys taken. Their embeddings did not change, so the folders below
// keep their profiles, under the new keys.
Task<void> move_subtree(ProfileCache& cache, const DirEntry& entry, const std::string& old_key) {
    const std::string& from = entry.event_kind.previous.native();
    const std::string& to = entry.path.native();
    const std::string new_key = path_key(entry.path);
    {
        auto guard = co_await cache.entries_lock.write();
        move_keys(cache.entries, old_key, new_key, [&](const std::string&, DirEntry& e) {
            move_below(e.path, from, to);
            if (e.children) {
                for (auto& child : *e.children) {
                    move_below(child.first, from, to);
                }
            }
        });
        move_keys(cache.failures, old_key, new_key, [](const std::string&, EmbeddingFailure&) {});
    }
    auto guard = co_await cache.profiles_lock.write();
    move_keys(cache.profiles, old_key, new_key, [](const std::string& key, DirProfile& p) { p.dir = key; });
    move_keys(cache.stale, old_key, new_key, [](const std::string&, std::uint64_t&) {});
}

Task<void> dir_renamed(ProfileCache& cache, EmbeddingQueue& queue, const DirEntry& entry,
                       const std::string& parent, const EmbeddingSources& sources,
                       const EntryObserver& on_stored) {
    const std::string old_key = path_key(entry.event_kind.previous);
    std::optional<DirEntry> stored;
    {
        auto guard = co_await cache.entries_lock.write();
        if (auto node = cache.entries.extract(old_key)) {
            stored = std::move(node.mapped());
        }
    }
    bool arrived = true;
    if (!stored) {
        // Left under the old name, what is known below would keep a folder made again there from
        // being embedded afresh; the refresh below embeds the contents under the new name.
        co_await drop_subtree(cache, old_key);
        if (auto refreshed = co_await refresh_dir_cache(queue, entry.path); !refreshed) {
            common::log::error(kQueueTarget, "Failed to refresh renamed directory: {}",
                               refreshed.error().to_string());
            arrived = false;
        }
    } else {
        const bool use_local = cache.use_local->load();
        // A failed embedding keeps the former one; the embedder has logged why.
        if (auto vector = co_await sources.embed(entry.name, use_local)) {
            stored->embedding = std::move(*vector);
        }
        stored->name = file_name_key(entry.path);
        stored->path = entry.path;
        if (stored->children) {
            for (auto& child : *stored->children) {
                move_below(child.first, entry.event_kind.previous.native(), entry.path.native());
            }
        }
        co_await move_subtree(cache, entry, old_key);
        // An entry the map cannot hold is left out; its profile goes with it.
        if (!co_await store_entry(cache, std::move(*stored), on_stored)) {
            auto guard = co_await cache.profiles_lock.write();
            cache.profiles.erase(path_key(entry.path));
        }
        // A document replaced just before the move arrives changed: it is embedded again at its new path.
        co_await queue_changes_below(cache, queue, entry.path);
    }
    // The folder it left and the one it joined keep their profiles until those with the move are computed.
    co_await relist_child(cache, parent_key(entry.event_kind.previous),
                          Child(entry.event_kind.previous, EntryType::Directory), false);
    if (arrived) {
        co_await relist_child(cache, parent, Child(entry.path, EntryType::Directory), true);
    }
}

}  // namespace

bool same_children(const std::optional<std::vector<Child>>& a, const std::optional<std::vector<Child>>& b) {
    auto keys = [](const std::optional<std::vector<Child>>& list) {
        std::set<std::string> out;
        if (list) {
            for (const auto& [path, type] : *list) {
                if (type != EntryType::Separator) {
                    out.insert(path_key(path));
                }
            }
        }
        return out;
    };
    return keys(a) == keys(b);
}

Task<void> mark_stale(ProfileCache& cache, const std::string& key) {
    auto guard = co_await cache.profiles_lock.write();
    cache.stale.insert_or_assign(key, ++cache.stale_seq);
}

Task<bool> store_entry(ProfileCache& cache, DirEntry entry, const EntryObserver& on_stored) {
    auto admitted = admit_entry(std::move(entry));
    if (!admitted) {
        co_return false;
    }
    const std::string key = path_key(admitted->path);
    std::vector<std::string> changed;
    {
        auto guard = co_await cache.entries_lock.write();
        changed = put_entry(cache.entries, key, *admitted);
    }
    if (on_stored) {
        on_stored(*admitted);
    }
    for (const auto& folder : changed) {
        co_await mark_stale(cache, folder);
    }
    co_return true;
}

bool outage_since(const EmbeddingFailure& failure, std::uint64_t successes) {
    return !failure.permanent && failure.successes == successes;
}

std::optional<EmbeddingFailure> endpoint_outage(const ProfileCache& cache) {
    const EmbeddingFailure* latest = nullptr;
    for (const auto& [key, failure] : cache.failures) {
        if (!latest || failure.seq > latest->seq) {
            latest = &failure;
        }
    }
    if (!latest || !outage_since(*latest, cache.success_seq)) {
        return std::nullopt;
    }
    return *latest;
}

void record_failure(ProfileCache& cache, const std::string& key, const EmbeddedEntry& embedded) {
    EmbeddingFailure failure{embedded.failure, ++cache.failure_seq};
    failure.successes = cache.success_seq;
    failure.permanent = embedded.permanent;
    failure.modified = embedded.entry.modified;
    failure.size = embedded.entry.size;
    auto prior = cache.failures.find(key);
    // A file written to since its last failure starts afresh.
    if (prior != cache.failures.end() && prior->second.modified == failure.modified &&
        prior->second.size == failure.size) {
        failure.in_a_row = prior->second.in_a_row + 1;
        // A failure while the endpoint is down is not the entry's own; a refusal always is.
        const bool own = failure.permanent || !outage_since(prior->second, cache.success_seq);
        failure.attempts = prior->second.attempts + (own ? 1 : 0);
    }
    if (failure.refused_for_good()) {
        common::log::warn(kQueueTarget, "Embedding of {} refused {} times, not tried again: {}",
                          common::fs::path_text(embedded.entry.path), failure.attempts, failure.reason);
    }
    cache.failures.insert_or_assign(key, std::move(failure));
}

bool refused_unchanged(const FailureMap& failures, const std::string& key, std::optional<TimePoint> modified,
                       std::optional<std::uint64_t> size) {
    auto it = failures.find(key);
    if (it == failures.end() || !it->second.refused_for_good()) {
        return false;
    }
    DirEntry tried;
    tried.modified = it->second.modified;
    tried.size = it->second.size;
    return tried.modified && made_from(tried, modified, size);
}

bool refused_unchanged(const FailureMap& failures, const std::string& key, const struct stat& st) {
    return refused_unchanged(failures, key, modified_of(st), static_cast<std::uint64_t>(st.st_size));
}

Task<bool> store_embedded(ProfileCache& cache, EmbeddedEntry embedded, const EntryObserver& on_stored) {
    if (embedded.missing) {
        co_await forget_file(cache, embedded.entry.path);
        co_return false;
    }
    auto admitted = admit_entry(std::move(embedded.entry));
    if (!admitted) {
        co_return false;
    }
    const std::string key = path_key(admitted->path);
    std::vector<std::string> changed;
    {
        auto guard = co_await cache.entries_lock.write();
        if (embedded.failed()) {
            embedded.entry = *admitted;
            record_failure(cache, key, embedded);
        } else {
            ++cache.success_seq;
            cache.failures.erase(key);
        }
        changed = put_entry(cache.entries, key, *admitted);
    }
    if (on_stored) {
        on_stored(*admitted);
    }
    for (const auto& folder : changed) {
        co_await mark_stale(cache, folder);
    }
    co_return true;
}

Task<void> queue_changes_below(ProfileCache& cache, EmbeddingQueue& queue,
                               const std::filesystem::path& folder) {
    struct Stored {
        std::filesystem::path path;
        EntryType type;
        DirEntry made_of;  // the time and size the entry was made of
    };
    std::vector<Stored> stored;
    {
        // The keys below the folder follow each other in the map.
        const std::string key = path_key(folder);
        const std::string below = key.ends_with('/') ? key : key + "/";
        auto guard = co_await cache.entries_lock.read();
        for (auto it = cache.entries.lower_bound(below);
             it != cache.entries.end() && it->first.starts_with(below); ++it) {
            const DirEntry& entry = it->second;
            if (entry.type == EntryType::File || entry.type == EntryType::Directory) {
                DirEntry made_of;
                made_of.modified = entry.modified;
                made_of.size = entry.size;
                stored.push_back(Stored{entry.path, entry.type, std::move(made_of)});
            }
        }
    }
    if (stored.empty()) {
        co_return;
    }
    auto events = co_await common::blocking([&] {
        std::vector<FsEvent> out;
        const auto now = std::chrono::system_clock::now();
        for (const auto& s : stored) {
            struct stat st {};
            if (::lstat(s.path.c_str(), &st) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    const auto kind =
                        s.type == EntryType::File ? SyncEventKind::RemoveFile : SyncEventKind::RemoveDir;
                    out.push_back(FsEvent{s.path, now, {kind, {}}});
                }
            } else if (s.type == EntryType::File && S_ISREG(st.st_mode) && s.made_of.modified &&
                       !made_from(s.made_of, st)) {
                out.push_back(FsEvent{s.path, now, {SyncEventKind::ModifyFileContent, {}}});
            }
        }
        return out;
    });
    if (events.empty()) {
        co_return;
    }
    common::log::info(kQueueTarget, "{} stored entries below {} changed or went away", events.size(),
                      common::fs::path_text(folder));
    std::vector<DirEntry> entries;
    for (auto& event : events) {
        common::log::debug(kQueueTarget, "Changed or gone: {}", debug(event));
        auto entry = from_fs_event(std::move(event));
        if (!entry) {
            continue;
        }
        if (auto admitted = admit_entry(std::move(*entry))) {
            entries.push_back(std::move(*admitted));
            entries.push_back(separator_entry());
        }
    }
    auto guard = co_await queue.mutex.lock();
    queue.append(std::move(entries));
}

Task<GoneCount> drop_gone(ProfileCache& cache) {
    std::vector<std::string> known;
    {
        auto guard = co_await cache.entries_lock.read();
        known.reserve(cache.entries.size());
        // An entry's key is its path's text.
        for (const auto& [key, entry] : cache.entries) {
            if (entry.type != EntryType::Separator && !key.empty()) {
                known.push_back(key);
            }
        }
    }
    {
        auto guard = co_await cache.profiles_lock.read();
        for (const auto& [key, profile] : cache.profiles) {
            if (!key.empty()) {
                known.push_back(key);
            }
        }
    }
    // Only what is surely gone counts: a path that cannot be inspected for another reason stays.
    auto gone = co_await common::blocking([&] {
        std::set<std::string> out;
        for (const auto& key : known) {
            struct stat st {};
            if (::lstat(key.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
                out.insert(key);
            }
        }
        return out;
    });
    GoneCount count;
    if (gone.empty()) {
        co_return count;
    }
    std::set<std::string> relisted;
    {
        auto guard = co_await cache.entries_lock.write();
        for (const auto& key : gone) {
            count.entries += cache.entries.erase(key);
            cache.failures.erase(key);
        }
        for (auto& [key, entry] : cache.entries) {
            if (!entry.children) {
                continue;
            }
            const auto before = entry.children->size();
            std::erase_if(*entry.children, [&](const Child& c) { return gone.contains(path_key(c.first)); });
            if (entry.children->size() != before) {
                relisted.insert(key);
            }
        }
    }
    {
        auto guard = co_await cache.profiles_lock.write();
        for (const auto& key : gone) {
            count.profiles += cache.profiles.erase(key);
            cache.stale.erase(key);
        }
        for (const auto& key : relisted) {
            cache.stale.insert_or_assign(key, ++cache.stale_seq);
        }
    }
    co_return count;
}

Task<void> process_update_chunk(std::vector<DirEntry> chunk, std::shared_ptr<ProfileCache> cache,
                                std::shared_ptr<EmbeddingQueue> queue, const EmbeddingSources& sources,
                                const EntryObserver& on_stored) {
    common::log::info(kQueueTarget, "Processing update chunk of {} entries", chunk.size());
    for (auto& entry : chunk) {
        if (queue->stopped->load()) {
            break;
        }
        const std::string key = path_key(entry.path);
        const std::string parent = parent_key(entry.path);
        common::log::debug(kQueueTarget, "Processing update for {}", key);
        switch (entry.event_kind.kind) {
            case SyncEventKind::CrateFile:
            case SyncEventKind::ModifyFileContent:
                co_await file_changed(*cache, std::move(entry), parent, sources, on_stored);
                break;
            case SyncEventKind::RemoveFile:
                co_await file_removed(*cache, entry);
                break;
            case SyncEventKind::CrateDir:
                if (auto refreshed = co_await refresh_dir_cache(*queue, entry.path); !refreshed) {
                    common::log::error(kQueueTarget, "Failed to refresh directory: {}",
                                       refreshed.error().to_string());
                }
                break;
            case SyncEventKind::RemoveDir:
                co_await dir_removed(*cache, entry);
                break;
            case SyncEventKind::ModifyDirName:
                co_await dir_renamed(*cache, *queue, entry, parent, sources, on_stored);
                break;
            case SyncEventKind::Gap:
            case SyncEventKind::Refresh:
                break;
        }
    }
}

}  // namespace profile_sync
