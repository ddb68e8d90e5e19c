// The update pass: applies one chunk of live file-system changes to the entry and profile maps.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "profile_sync/document.hpp"
#include "profile_sync/state.hpp"

namespace profile_sync {

using EntryObserver = std::function<void(const DirEntry&)>;

// Admits the entry (records.hpp) and stores it under its path key, replacing what was there; the entry
// map's write lock is held only for the insert. False when the entry is refused.
Task<bool> store_entry(ProfileCache& cache, DirEntry entry, const EntryObserver& on_stored);

// The same for an entry that was just embedded: a failure is recorded with its reason (the entry waits
// without embedding for a later try), a success clears it; an entry that had no embedding and now has one
// drops its folder's profile, which is then computed with it. False when the entry is refused.
Task<bool> store_embedded(ProfileCache& cache, EmbeddedEntry embedded, const EntryObserver& on_stored);

// Applies the chunk entry by entry, in order: created and changed files are embedded and stored (and
// listed in their folder's entry), removed files and folders drop their entries and profiles, a renamed
// folder moves to its new key or, when it was not known, is refreshed like a created one. A file that
// changed drops its folder's profile so that it is computed again. No step holds two locks; nothing is
// held while a document is read or embedded. Stops before the next entry once the queue is stopped.
// Logs under "profile_sync::queue"; never fails.
Task<void> process_update_chunk(std::vector<DirEntry> chunk, std::shared_ptr<ProfileCache> cache,
                                std::shared_ptr<EmbeddingQueue> queue, const EmbeddingSources& sources,
                                const EntryObserver& on_stored = {});

}  // namespace profile_sync
