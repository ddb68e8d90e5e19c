// The update pass: applies one chunk of live file-system changes to the entry and profile maps.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profile_sync/document.hpp"
#include "profile_sync/state.hpp"

namespace profile_sync {

using EntryObserver = std::function<void(const DirEntry&)>;

// Whether two children lists name the same paths (by path key), whatever their order or repeats.
bool same_children(const std::optional<std::vector<Child>>& a, const std::optional<std::vector<Child>>& b);

// The folder's profile no longer matches its children: the profile task computes it again.
Task<void> mark_stale(ProfileCache& cache, const std::string& key);

// The one outage rule: after a failure, the endpoint counts as down while no embedding has succeeded
// since; a refusal of the document itself (EmbeddingFailure::permanent) says the endpoint answers. During
// an outage a failure costs an entry no attempt, and a folder waiting for its children gives up early.
bool outage_since(const EmbeddingFailure& failure, std::uint64_t successes);
// The latest failure of the cache when the endpoint counts as down by that rule; under the entries' lock.
std::optional<EmbeddingFailure> endpoint_outage(const ProfileCache& cache);
// Records a failed embedding under `key`, counting it against the entry by that rule; under the entries'
// lock.
void record_failure(ProfileCache& cache, const std::string& key, const EmbeddedEntry& embedded);
// Whether the file under `key`, now as `st` shows it, was refused for good as it is: asking again is
// pointless until it changes. Under the entries' lock.
bool refused_unchanged(const FailureMap& failures, const std::string& key, const struct stat& st);
// The same for the time and size a scan saw.
bool refused_unchanged(const FailureMap& failures, const std::string& key, std::optional<TimePoint> modified,
                       std::optional<std::uint64_t> size);

// The file is gone: its entry and failure go, and its folder's list loses it (the folder's profile is
// computed again).
Task<void> forget_file(ProfileCache& cache, const std::filesystem::path& path);
// The folder is gone: its entry and profile and everything known below it go, and its parent's list loses
// it.
Task<void> forget_dir(ProfileCache& cache, const std::filesystem::path& path);

// Queues what the watcher would have for the stored entries below `folder` that are gone, or whose file
// changed (another size or time than the entry was made of): a scan finds new files but skips those it
// knows, and a folder moved brings its entries along as they were.
Task<void> queue_changes_below(ProfileCache& cache, EmbeddingQueue& queue,
                               const std::filesystem::path& folder);

struct GoneCount {
    std::size_t entries = 0;
    std::size_t profiles = 0;
};
// Drops what the maps hold of files and folders no longer on disk: their entries, failures and profiles,
// and their places in their folders' lists (those folders are profiled again). The disk is looked at on
// the blocking pool with no lock held; a path that cannot be inspected for another reason than its
// absence stays.
Task<GoneCount> drop_gone(ProfileCache& cache);

// Admits the entry (records.hpp) and stores it under its path key, replacing what was there; the entry
// map's write lock is held only for the insert. A changed embedding makes the entry's folder stale, changed
// children the folder itself. False when the entry is refused.
Task<bool> store_entry(ProfileCache& cache, DirEntry entry, const EntryObserver& on_stored);

// The same for an entry that was just embedded: a failure is recorded with its reason and counted (the
// entry waits without embedding for a retry), a success clears it; a file found gone is forgotten. False
// when the entry is refused or gone.
Task<bool> store_embedded(ProfileCache& cache, EmbeddedEntry embedded, const EntryObserver& on_stored);

// Applies the chunk entry by entry, in order: created and changed files are embedded and stored (and
// listed once in their folder's entry; a created file that carries an embedding, renamed from a known
// path, keeps it), removed files and folders drop their entries and profiles and leave their folder's
// list, a renamed folder moves to its new key with what is known below it (profiles included) or, when it
// was not known, is refreshed like a created one. The folders whose children changed keep their profiles
// until the profile task has computed them again. No step holds two locks; nothing is held while a
// document is read or embedded. Stops before the next entry once the queue is stopped.
// Logs under "profile_sync::queue"; never fails.
Task<void> process_update_chunk(std::vector<DirEntry> chunk, std::shared_ptr<ProfileCache> cache,
                                std::shared_ptr<EmbeddingQueue> queue, const EmbeddingSources& sources,
                                const EntryObserver& on_stored = {});

}  // namespace profile_sync
