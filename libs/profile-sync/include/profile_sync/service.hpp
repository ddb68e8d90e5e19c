// The profile-sync service behind the backend's /profile routes and cached categorisation: the embedding and
// profile tasks over the instance's queue and cache, the watch requests, the best-folder search and the
// classification and embedding-progress streams.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/clock.hpp"
#include "common/async/runtime.hpp"
#include "profile_sync/document.hpp"
#include "profile_sync/profiles.hpp"
#include "profile_sync/state.hpp"
#include "profile_sync/watcher.hpp"
#include "server/profile_sync.hpp"

namespace profile_sync {

struct ServiceOptions {
    // Every period and time-out of the service runs on this clock.
    common::Clock* clock = &common::real_clock();
    // Document text and text embedding; the configured ones (extraction library or document service, model
    // hub) when empty.
    EmbeddingSources sources;
    // The state directory, afresh for each file; the configured rule when empty.
    ProfileSync::StateDir state_dir;
    // Observers for developer tools and tests: an entry the monitor queued, an entry stored in the entry
    // map, a profile stored.
    std::function<void(const DirEntry&)> on_queued;
    std::function<void(const DirEntry&)> on_stored;
    std::function<void(const std::string& key, const DirProfile&)> on_profile;
};

class Service final : public server::ProfileSyncService {
  public:
    // Creation fails only when the folder watcher cannot be made.
    [[nodiscard]] static tl::expected<std::shared_ptr<Service>, Error> create(
        server::UseLocalEmbedding use_local, ServiceOptions options);
    Service(server::UseLocalEmbedding use_local, ServiceOptions options);
    ~Service() override;

    void start() override;
    Task<void> stop() override;
    Task<void> load_sync_state() override;
    Task<tl::expected<void, Error>> save_sync_state() override;
    Task<tl::expected<void, Error>> watch_folder(std::string path) override;
    Task<void> unwatch_folder(std::string path) override;
    Task<std::vector<std::filesystem::path>> sync_folders() override;
    Task<std::vector<server::ChunkEntry>> current_chunk() override;
    Task<tl::expected<server::BestDirs, Error>> find_best_dirs(std::vector<std::filesystem::path> files,
                                                               std::string target) override;
    Task<tl::expected<server::ItemStream, Error>> find_best_dir_stream(
        std::vector<std::filesystem::path> files, std::filesystem::path target) override;
    Task<tl::expected<server::ItemStream, Error>> embedding_dir_stream(std::filesystem::path dir) override;

    // The sub-directories' vectors once their refresh is done (three failed attempts, 25 s before a scan is
    // repeated, 600 s in all), in the order given.
    Task<std::vector<DirectoryCandidate>> get_dir_embeddings(std::vector<std::filesystem::path> dirs);
    // Embeds the files the entry map does not hold yet, at most 8 at a time, and stores them.
    Task<void> add_files_to_cache(std::vector<std::filesystem::path> files);

    const ProfileSync& instance() const { return instance_; }

  private:
    struct Tasks;
    Task<void> embedding_task(std::shared_ptr<EmbeddingQueue> queue, std::shared_ptr<ProfileCache> cache);
    Task<void> profile_task(std::shared_ptr<ProfileCache> cache, std::shared_ptr<std::atomic<bool>> stopping);
    Task<EmbeddedEntry> add_file(std::filesystem::path file);
    Task<tl::expected<void, Error>> watch_path(std::filesystem::path path);
    Task<void> monitor_task(std::shared_ptr<EmbeddingQueue> queue, std::shared_ptr<SyncFolders> folders);

    ProfileSync instance_;
    ServiceOptions options_;
    std::unique_ptr<Tasks> tasks_;
};

// The factory the desktop shell hands to ServerState::create: the real clock, the configured document
// text and the model hub.
server::ProfileSyncFactory service_factory();
server::ProfileSyncFactory service_factory(ServiceOptions options);

}  // namespace profile_sync
