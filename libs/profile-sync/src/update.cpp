#include "profile_sync/update.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

Task<void> erase_entry(ProfileCache& cache, const std::string& key) {
    auto guard = co_await cache.entries_lock.write();
    cache.entries.erase(key);
}

Task<void> erase_profile(ProfileCache& cache, const std::string& key) {
    auto guard = co_await cache.profiles_lock.write();
    cache.profiles.erase(key);
}

Task<void> file_changed(ProfileCache& cache, DirEntry entry, const std::string& parent,
                        const EmbeddingSources& sources, const EntryObserver& on_stored) {
    {
        auto guard = co_await cache.entries_lock.write();
        auto it = cache.entries.find(parent);
        if (it != cache.entries.end() && it->second.children) {
            // Not checked against earlier items: a file that changes again is listed again.
            it->second.children->emplace_back(entry.path, entry.type);
        }
    }
    const bool use_local = cache.use_local->load();
    // The document is read and embedded without the map's lock, so that readers and the save go on.
    auto embedded = co_await compute_entry_embedding(std::move(entry), use_local, sources);
    if (!co_await store_embedded(cache, std::move(embedded), on_stored)) {
        co_return;
    }
    // The folder's profile was made from its former files: the profile task computes it again.
    co_await erase_profile(cache, parent);
}

Task<void> file_removed(ProfileCache& cache, const std::string& key, const std::string& parent) {
    co_await erase_entry(cache, key);
    co_await erase_entry(cache, parent);
    co_await erase_profile(cache, parent);
}

// The folder's own entry and profile and everything known below it go, so that a folder made again under
// that name starts afresh; the parent loses its entry (its children list) and its profile, its other
// children keep theirs.
Task<void> dir_removed(ProfileCache& cache, const std::string& key, const std::string& parent) {
    {
        auto guard = co_await cache.entries_lock.write();
        std::erase_if(cache.entries, in_subtree(key));
    }
    {
        auto guard = co_await cache.profiles_lock.write();
        std::erase_if(cache.profiles, in_subtree(key));
    }
    co_await erase_entry(cache, parent);
    co_await erase_profile(cache, parent);
}

// `path` moved along with the folder `from`, now `to`; a path outside that folder stays as it is.
void move_below(std::filesystem::path& path, const std::string& from, const std::string& to) {
    const std::string& text = path.native();
    if (text.size() > from.size() && text.starts_with(from) && text[from.size()] == '/') {
        path = to + text.substr(from.size());
    }
}

// What was known below a renamed folder follows it to the new name: a folder made again under the old
// name must not find its former files' keys taken, and the profile task finds the moved files under the
// new name. Profiles below are dropped, to be computed again under the new keys.
Task<void> move_subtree(ProfileCache& cache, const DirEntry& entry, const std::string& old_key) {
    const std::string& from = entry.event_kind.previous.native();
    const std::string& to = entry.path.native();
    {
        auto guard = co_await cache.entries_lock.write();
        std::vector<DirEntry> moved;
        const auto below = in_subtree(old_key);
        for (auto it = cache.entries.begin(); it != cache.entries.end();) {
            if (below(*it)) {
                moved.push_back(std::move(it->second));
                it = cache.entries.erase(it);
            } else {
                ++it;
            }
        }
        for (DirEntry& e : moved) {
            move_below(e.path, from, to);
            if (e.children) {
                for (auto& child : *e.children) {
                    move_below(child.first, from, to);
                }
            }
            cache.entries.insert_or_assign(path_key(e.path), std::move(e));
        }
    }
    auto guard = co_await cache.profiles_lock.write();
    std::erase_if(cache.profiles, in_subtree(old_key));
}

Task<void> drop_subtree(ProfileCache& cache, const std::string& old_key) {
    {
        auto guard = co_await cache.entries_lock.write();
        std::erase_if(cache.entries, in_subtree(old_key));
    }
    auto guard = co_await cache.profiles_lock.write();
    std::erase_if(cache.profiles, in_subtree(old_key));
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
    if (!stored) {
        // Left under the old name, what is known below would keep a folder made again there from
        // being embedded afresh; the refresh below embeds the contents under the new name.
        co_await drop_subtree(cache, old_key);
        if (auto refreshed = co_await refresh_dir_cache(queue, entry.path); !refreshed) {
            common::log::error(kQueueTarget, "Failed to refresh renamed directory: {}",
                               refreshed.error().to_string());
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
        // An entry the map cannot hold is left out; its profile goes all the same.
        co_await store_entry(cache, std::move(*stored), on_stored);
        co_await erase_profile(cache, old_key);
    }
    co_await erase_entry(cache, parent);
}

}  // namespace

Task<bool> store_entry(ProfileCache& cache, DirEntry entry, const EntryObserver& on_stored) {
    auto admitted = admit_entry(std::move(entry));
    if (!admitted) {
        co_return false;
    }
    const std::string key = path_key(admitted->path);
    {
        auto guard = co_await cache.entries_lock.write();
        cache.entries.insert_or_assign(key, *admitted);
    }
    if (on_stored) {
        on_stored(*admitted);
    }
    co_return true;
}

Task<bool> store_embedded(ProfileCache& cache, EmbeddedEntry embedded, const EntryObserver& on_stored) {
    auto admitted = admit_entry(std::move(embedded.entry));
    if (!admitted) {
        co_return false;
    }
    const std::string key = path_key(admitted->path);
    bool healed = false;
    {
        auto guard = co_await cache.entries_lock.write();
        if (embedded.failed()) {
            cache.failures.insert_or_assign(key, EmbeddingFailure{embedded.failure, ++cache.failure_seq});
        } else {
            cache.failures.erase(key);
            auto before = cache.entries.find(key);
            healed = before != cache.entries.end() && !before->second.embedding && admitted->embedding;
        }
        cache.entries.insert_or_assign(key, *admitted);
    }
    if (on_stored) {
        on_stored(*admitted);
    }
    if (healed) {
        co_await erase_profile(cache, parent_key(admitted->path));
    }
    co_return true;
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
                co_await file_removed(*cache, key, parent);
                break;
            case SyncEventKind::CrateDir:
                if (auto refreshed = co_await refresh_dir_cache(*queue, entry.path); !refreshed) {
                    common::log::error(kQueueTarget, "Failed to refresh directory: {}",
                                       refreshed.error().to_string());
                }
                break;
            case SyncEventKind::RemoveDir:
                co_await dir_removed(*cache, key, parent);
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
