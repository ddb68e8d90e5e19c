// What the backend needs of profile sync, as an interface: the profile-sync library implements it,
// tests use a double.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace server {

template <class T>
using Task = boost::asio::awaitable<T>;

// The error of every profile-sync operation; `detail` is the payload's own display text.
struct ProfileSyncError {
    enum class Kind {
        NotDir,
        NotFile,
        HttpClient,
        Io,
        Embedding,
        Watcher,
        WalkDir,
        DeCode,
        EnCode,
        LexmoraRs,
        Other
    };
    Kind kind = Kind::Other;
    std::string detail;
    // Embedding: the endpoint refused the text in a way that asking again does not change.
    bool permanent = false;

    // "Not a directory", "WatcherFs error {}", "profile-sync error. {}", ...
    std::string to_string() const;
};
std::ostream& operator<<(std::ostream& out, const ProfileSyncError& error);

enum class EntryType : std::uint8_t { File = 0, Directory = 1, Separator = 2 };

// The kind of change that queued an entry, as profile sync stores it.
enum class SyncEventKind {
    CrateFile,
    RemoveFile,
    ModifyFileContent,
    CrateDir,
    RemoveDir,
    ModifyDirName,
    Gap,
    Refresh
};

// One entry of the chunk under embedding.
struct ChunkEntry {
    std::filesystem::path path;
    EntryType type = EntryType::File;
    SyncEventKind event_kind = SyncEventKind::Refresh;
    std::filesystem::path renamed;  // the payload of ModifyDirName
};

// Items of the classification and embedding-progress streams, in the form the window events carry.
using StreamItem = nlohmann::json;
using ItemStream = std::function<Task<std::optional<StreamItem>>()>;

using BestDirs = std::map<std::string, std::string>;

class ProfileSyncService {
  public:
    virtual ~ProfileSyncService() = default;

    // Starts the background tasks and returns at once.
    virtual void start() = 0;
    // Ends the background tasks and the folder watcher and waits for them (a task finishes at most the
    // entry it works on), so that nothing runs into the runtime's shutdown. Call it once, after the save.
    virtual Task<void> stop() = 0;
    // Restores the state files; logs its own failure.
    virtual Task<void> load_sync_state() = 0;
    [[nodiscard]] virtual Task<tl::expected<void, ProfileSyncError>> save_sync_state() = 0;
    [[nodiscard]] virtual Task<tl::expected<void, ProfileSyncError>> watch_folder(std::string path) = 0;
    virtual Task<void> unwatch_folder(std::string path) = 0;
    // A copy of the synced-folder list, taken under its lock.
    virtual Task<std::vector<std::filesystem::path>> sync_folders() = 0;
    // A copy of the chunk the embedding computation works on (empty between chunks).
    virtual Task<std::vector<ChunkEntry>> current_chunk() = 0;
    [[nodiscard]] virtual Task<tl::expected<BestDirs, ProfileSyncError>> find_best_dirs(
        std::vector<std::filesystem::path> files, std::string target) = 0;
    [[nodiscard]] virtual Task<tl::expected<ItemStream, ProfileSyncError>> find_best_dir_stream(
        std::vector<std::filesystem::path> files, std::filesystem::path target) = 0;
    [[nodiscard]] virtual Task<tl::expected<ItemStream, ProfileSyncError>> embedding_dir_stream(
        std::filesystem::path dir) = 0;
};

using UseLocalEmbedding = std::shared_ptr<std::atomic<bool>>;

// Builds the service around the shared use-local-embedding flag.
using ProfileSyncFactory =
    std::function<tl::expected<std::shared_ptr<ProfileSyncService>, ProfileSyncError>(UseLocalEmbedding)>;

}  // namespace server
