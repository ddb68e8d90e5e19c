// The update pass: applies one chunk of live file-system changes to the entry and profile maps.
#pragma once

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

// Admits the entry (records.hpp) and stores it under its path key, replacing what was there; the entry
// map's write lock is held only for the insert. A changed embedding makes the entry's folder stale, changed
// children the folder itself. False when the entry is refused.
Task<bool> store_entry(ProfileCache& cache, DirEntry entry, const EntryObserver& on_stored);

// The same for an entry that was just embedded: a failure is recorded with its reason and counted (the
// entry waits without embedding for a retry), a success clears it. False when the entry is refused.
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
