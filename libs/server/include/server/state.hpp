// The backend's shared state: the profile-sync service (Local mode only) and the use-local-embedding
// flag. Copies share both. Every operation but set_use_local_embedding first records the configured
// mode; in Server mode it answers a fixed result without touching anything.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "server/profile_sync.hpp"

namespace server {

class ServerState {
  public:
    // Reads the mode from the backend configuration.
    [[nodiscard]] static tl::expected<ServerState, ProfileSyncError> create(
        bool use_local_embedding, const ProfileSyncFactory& factory);
    [[nodiscard]] static tl::expected<ServerState, ProfileSyncError> create(
        conf::ServerMode mode, bool use_local_embedding, const ProfileSyncFactory& factory);

    void start_profile_sync() const;
    // At shutdown, after save_server_state: ends the profile-sync tasks and waits for them.
    Task<void> stop_profile_sync() const;
    Task<void> load_server_state() const;
    [[nodiscard]] Task<tl::expected<void, ProfileSyncError>> save_server_state() const;
    [[nodiscard]] Task<tl::expected<void, ProfileSyncError>> watch_folder(std::string path) const;
    Task<void> unwatch_folder(std::string path) const;
    // Absent in Server mode.
    Task<std::optional<std::vector<std::filesystem::path>>> watched_folders() const;
    // Absent in Server mode and when no chunk is being computed.
    Task<std::optional<std::vector<ChunkEntry>>> current_chunk_entries() const;
    [[nodiscard]] Task<tl::expected<BestDirs, ProfileSyncError>> find_best_dirs(
        std::vector<std::filesystem::path> files, std::string target) const;
    [[nodiscard]] Task<tl::expected<ItemStream, ProfileSyncError>> find_best_dir_stream(
        std::vector<std::filesystem::path> files, std::filesystem::path target) const;
    [[nodiscard]] Task<tl::expected<ItemStream, ProfileSyncError>> embedding_dir_stream(
        std::filesystem::path dir) const;
    void set_use_local_embedding(bool value) const;

    bool use_local_embedding() const { return use_local_embedding_->load(); }
    conf::ServerMode mode() const { return mode_; }
    const std::shared_ptr<ProfileSyncService>& profile_sync() const { return profile_sync_; }

  private:
    ServerState(conf::ServerMode mode, UseLocalEmbedding flag, std::shared_ptr<ProfileSyncService> sync)
        : mode_(mode), use_local_embedding_(std::move(flag)), profile_sync_(std::move(sync)) {}

    bool local() const;

    conf::ServerMode mode_;
    UseLocalEmbedding use_local_embedding_;
    std::shared_ptr<ProfileSyncService> profile_sync_;
};

}  // namespace server
