// The profile-sync instance and its shared parts (embedding queue, profile cache, watched folders), and the
// three state files that carry them from one run to the next: embedding.bin (entry and profile maps),
// queue.bin (the queue, front first) and sync_folders.bin (the watched folders).
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/async/sync.hpp"
#include "common/fs.hpp"
#include "profile_sync/codec.hpp"
#include "profile_sync/profiles.hpp"
#include "profile_sync/records.hpp"
#include "server/profile_sync.hpp"

namespace profile_sync {

template <class T>
using Task = boost::asio::awaitable<T>;
using server::UseLocalEmbedding;

// Entries made ready to be queued, outside the queue's lock: their paths in their normal spelling, of a run
// of one change to one path only the last, and the paths indexed.
struct QueueBatch {
    explicit QueueBatch(std::vector<DirEntry> more);
    std::vector<DirEntry> entries;
    std::vector<bool> dropped;                                // repeated later in the batch
    std::unordered_map<std::string_view, std::size_t> first;  // path: index of its first entry
};

// Entries waiting for embedding, producers at the back, chunks taken from the front; a separator entry
// closes each chunk. `entries` is read and changed only under `mutex`.
struct EmbeddingQueue {
    common::AsyncMutex mutex;
    std::deque<DirEntry> entries;
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    UseLocalEmbedding use_local;

    // Puts entries at the back; the caller holds `mutex`. A path waits once for one change: an entry that
    // repeats the change its path last waits for (same path, entry type and event) takes the place of that
    // entry, which leaves the queue, so that scanning a folder again, at every start, queues nothing twice.
    // A separator that would then open the queue or follow another goes too.
    void append(QueueBatch batch) { append_to(entries, std::move(batch)); }
    void append(std::vector<DirEntry> more) { append(QueueBatch(std::move(more))); }
    // The same rule for any list of queued entries, such as the one a save writes.
    static void append_to(std::deque<DirEntry>& entries, QueueBatch batch);

    static std::shared_ptr<EmbeddingQueue> create(UseLocalEmbedding use_local);
    static std::shared_ptr<EmbeddingQueue> from_cache(std::deque<DirEntry> entries,
                                                      UseLocalEmbedding use_local);
};

// What profile sync knows of files and folders. Each map is read and changed only under its own fair lock;
// a step that holds two takes `entries_lock` before `profiles_lock`.
struct ProfileCache {
    common::AsyncRwLock entries_lock;
    EntryMap entries;
    // Entries whose embedding failed wait in `entries` without one, for a later try; why, by path key.
    // Under `entries_lock`, in memory only; `failure_seq` numbers them.
    FailureMap failures;
    std::uint64_t failure_seq = 0;
    std::uint64_t success_seq = 0;  // embeddings that succeeded, under `entries_lock`
    common::AsyncRwLock profiles_lock;
    ProfileMap profiles;
    // Folders whose children changed since their profile was made, each with the number of its latest
    // change: the profile task computes them again, the stored profile serving until then. Under
    // `profiles_lock`, in memory only.
    std::map<std::string, std::uint64_t> stale;
    std::uint64_t stale_seq = 0;
    // The chunk the embedding task works on, empty between chunks.
    common::AsyncRwLock chunks_lock;
    std::vector<DirEntry> current_chunks;
    UseLocalEmbedding use_local;

    static std::shared_ptr<ProfileCache> create(UseLocalEmbedding use_local);
    static std::shared_ptr<ProfileCache> from_cache(EntryMap entries, ProfileMap profiles,
                                                    UseLocalEmbedding use_local);
};

struct SyncFolders {
    common::AsyncMutex mutex;
    std::vector<std::filesystem::path> folders;
};

// The state directory: PROFILE_CACHE_PATH as configured, else KEL_SERVICE_HOME when set and valid UTF-8, else
// ~/.tessary. The user's home directory is looked up every time; without one the result is Other "Can not
// get HOME dir, please check" after ERROR "Failed to determine home directory". Logs under
// "profile_sync::utils".
[[nodiscard]] tl::expected<std::filesystem::path, Error> sync_state_dir(
    const std::optional<std::string>& profile_cache_path);
// The same with the process's backend configuration.
[[nodiscard]] tl::expected<std::filesystem::path, Error> sync_state_dir();

// Creates the directory (and its parents) unless something already stands at the path.
[[nodiscard]] Task<tl::expected<void, Error>> ensure_dir_exists(std::filesystem::path dir);
// The whole regular file, at most `max_bytes`; empty when its metadata cannot be read (missing).
[[nodiscard]] Task<tl::expected<std::string, common::fs::ReadError>> read_state_file(
    std::filesystem::path path, std::uint64_t max_bytes);

inline constexpr const char* kEmbeddingFile = "embedding.bin";
inline constexpr const char* kQueueFile = "queue.bin";
inline constexpr const char* kFoldersFile = "sync_folders.bin";
// The limit of a state file by its name (embedding.bin's for any other name), for its reader and its
// writer alike (kEmbeddingLimit, kQueueLimit, kFoldersLimit).
std::uint64_t state_file_limit(std::string_view name);

// How the load went for one state file.
struct FileLoad {
    enum class Outcome { Loaded, Missing, SetAside, Failed };
    Outcome outcome = Outcome::Missing;
    std::size_t entries = 0;   // entries of the map or the queue, or folders
    std::size_t profiles = 0;  // embedding.bin only
    std::string text;          // the error's display text for SetAside and Failed
    bool last_good = false;    // the part was filled from the file's last good copy
};

struct LoadReport {
    FileLoad embedding;
    FileLoad queue;
    FileLoad folders;
};

// Work off the queue and not finished yet, saved with the queue: `front` before its entries (what is left
// of the chunk in progress, asked for right after the queue is copied), `back` after them (watched changes
// not queued yet).
struct PendingWork {
    std::function<std::vector<DirEntry>()> front;
    std::vector<DirEntry> back;
};

class ProfileSync {
  public:
    using StateDir = std::function<tl::expected<std::filesystem::path, Error>()>;

    // An empty instance; logs "Creating new ProfileSync instance". `state_dir` finds the state directory
    // afresh for each file (the configured rule when empty).
    static ProfileSync create(UseLocalEmbedding use_local, StateDir state_dir = {});

    // Fills the instance from the state files, each read a block at a time, its paths in their one spelling
    // (entries, profiles, queued changes and folders stored under several merge); needs it alone (before
    // anything runs on its parts). Each file loads on its own: one that cannot be read or is damaged is
    // logged "load profile sync embedding failed. {}", and its part comes from the file's last good copy
    // (<name>.last-good, kept by each save), or stays empty without one. A damaged file (empty, all zeros
    // but for an empty value's bytes, not decoding or too large) is first renamed to <name>.corrupt with an
    // ERROR; one that cannot be read (permission, I/O error, not a regular file) is left in place and not
    // written by this instance's saves. Fails only when the state directory cannot be found or created.
    [[nodiscard]] Task<tl::expected<LoadReport, Error>> load_sync_state();
    // The start-up's entry: logs "Loading cached state from disk" and any failure.
    Task<void> load_cached_state();

    // Writes the three files, each replaced whole, the one replaced kept as its last good copy when it is
    // the one this process read or wrote; saves do not interleave. embedding.bin is written from the
    // maps under their read locks, a block at a time (no copy of the store), the other two from copies. A
    // file the load could not read is skipped with a WARN line, so that what it holds is not lost. queue.bin
    // holds the pending work around the queue's entries, each path once for one change.
    [[nodiscard]] Task<tl::expected<void, Error>> save_sync_state(PendingWork pending = {}) const;

    const std::shared_ptr<EmbeddingQueue>& queue() const { return queue_; }
    const std::shared_ptr<ProfileCache>& cache() const { return cache_; }
    const std::shared_ptr<SyncFolders>& sync_folders() const { return sync_folders_; }
    const UseLocalEmbedding& use_local() const { return use_local_; }

  private:
    ProfileSync() = default;
    Task<tl::expected<std::filesystem::path, Error>> state_file(const char* name) const;
    bool kept(const char* name) const { return unreadable_.contains(name); }

    std::shared_ptr<EmbeddingQueue> queue_;
    std::shared_ptr<ProfileCache> cache_;
    std::shared_ptr<SyncFolders> sync_folders_;
    UseLocalEmbedding use_local_;
    StateDir state_dir_;
    std::shared_ptr<common::AsyncMutex> save_lock_;
    std::set<std::string> unreadable_;  // names of the state files the load could not read
};

}  // namespace profile_sync
