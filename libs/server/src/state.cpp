/*
 * Puts one interface in front of profile synchronisation, which exists only in Local mode.
 * ServerState::create picks the mode once and builds the sync object through the factory; later
 * calls check the mode and either forward to that object or return a neutral result. In Server
 * mode the sync pointer is null, so each use of it has to come after that check. The embedding
 * flag is held by shared pointer, which lets the state and the sync object work with the same
 * value.
 */
#include "server/state.hpp"

#include "common/log.hpp"

namespace server {

namespace {

constexpr std::string_view kTarget = "server::state";

// Called by create and by each local() check, so a guarded operation logs the mode every time it
// runs.
void record_mode(conf::ServerMode mode) {
    common::log::info(kTarget, "running at {} mode", conf::to_string(mode));
}

// Used by both stream methods, so embedding_dir_stream refuses with this same text.
const char* const kStreamRefusal = "Can not invoke find_best_dir_stream in server mode";

}  // namespace

// Gives the text that the profile routes log and send to clients as the message of a 500. NotDir
// is the one kind that leaves out detail. Other leaves the switch for the general text at the end.
std::string ProfileSyncError::to_string() const {
    switch (kind) {
        case Kind::NotDir:
            return "Not a directory";
        case Kind::NotFile:
            return "Not a file: " + detail;
        case Kind::HttpClient:
            return "Request quenda error " + detail;
        case Kind::Io:
            return "IO error " + detail;
        case Kind::Embedding:
            return "Embedding error " + detail;
        case Kind::Watcher:
            return "WatcherFs error " + detail;
        case Kind::WalkDir:
            return "WalkDir error " + detail;
        case Kind::DeCode:
            return "Decode error " + detail;
        case Kind::EnCode:
            return "Encode error " + detail;
        case Kind::LexmoraRs:
            return "lexmora rs get file content error. " + detail;
        case Kind::Other:
            break;
    }
    return "profile-sync error. " + detail;
}

std::ostream& operator<<(std::ostream& out, const ProfileSyncError& error) {
    return out << error.to_string();
}

tl::expected<ServerState, ProfileSyncError> ServerState::create(bool use_local_embedding,
                                                                const ProfileSyncFactory& factory) {
    // Takes the mode from the global configuration; the overload below lets a caller, such as a
    // test, choose it.
    return create(conf::backend_config().server_mode, use_local_embedding, factory);
}

tl::expected<ServerState, ProfileSyncError> ServerState::create(conf::ServerMode mode,
                                                                bool use_local_embedding,
                                                                const ProfileSyncFactory& factory) {
    record_mode(mode);
    if (mode != conf::ServerMode::Local) {
        // The factory is not called and use_local_embedding is ignored. The flag is still
        // allocated, so only the sync pointer is null in this mode.
        return ServerState(mode, std::make_shared<std::atomic<bool>>(false), nullptr);
    }
    auto flag = std::make_shared<std::atomic<bool>>(use_local_embedding);
    // The factory receives the same flag the state keeps, so a later set_use_local_embedding
    // changes the value it was given. If it fails, its error is passed on and no state is created.
    auto sync = factory(flag);
    if (!sync) {
        return tl::unexpected(std::move(sync.error()));
    }
    return ServerState(mode, std::move(flag), std::move(*sync));
}

// A true result is what allows profile_sync_ to be dereferenced, since create sets it in Local
// mode only.
bool ServerState::local() const {
    record_mode(mode_);
    return mode_ == conf::ServerMode::Local;
}

void ServerState::start_profile_sync() const {
    if (local()) {
        profile_sync_->start();
    }
}

Task<void> ServerState::stop_profile_sync() const {
    if (local()) {
        co_await profile_sync_->stop();
    }
}

Task<void> ServerState::load_server_state() const {
    if (local()) {
        co_await profile_sync_->load_sync_state();
    }
}

// In Server mode there is nothing to save, which counts as success and not as an error.
Task<tl::expected<void, ProfileSyncError>> ServerState::save_server_state() const {
    if (!local()) {
        co_return tl::expected<void, ProfileSyncError>{};
    }
    co_return co_await profile_sync_->save_sync_state();
}

Task<tl::expected<void, ProfileSyncError>> ServerState::watch_folder(std::string path) const {
    if (!local()) {
        co_return tl::expected<void, ProfileSyncError>{};
    }
    co_return co_await profile_sync_->watch_folder(std::move(path));
}

Task<void> ServerState::unwatch_folder(std::string path) const {
    if (local()) {
        co_await profile_sync_->unwatch_folder(std::move(path));
    }
}

// An empty optional stands for Server mode and an empty list for no watched folders; the watch
// route relies on the difference.
Task<std::optional<std::vector<std::filesystem::path>>> ServerState::watched_folders() const {
    if (!local()) {
        co_return std::nullopt;
    }
    co_return co_await profile_sync_->sync_folders();
}

Task<std::optional<std::vector<ChunkEntry>>> ServerState::current_chunk_entries() const {
    if (!local()) {
        co_return std::nullopt;
    }
    std::vector<ChunkEntry> entries = co_await profile_sync_->current_chunk();
    // No entries and Server mode both give an empty optional, so a caller that gets a list can
    // rely on it having at least one entry.
    if (entries.empty()) {
        common::log::info(kTarget, "current processing chunk is empty");
        co_return std::nullopt;
    }
    common::log::info(kTarget, "current processing chunk len {}", entries.size());
    co_return entries;
}

Task<tl::expected<BestDirs, ProfileSyncError>> ServerState::find_best_dirs(
    std::vector<std::filesystem::path> files, std::string target) const {
    if (!local()) {
        // An empty result and not an error, unlike the stream methods below, which refuse in
        // Server mode.
        co_return BestDirs{};
    }
    co_return co_await profile_sync_->find_best_dirs(std::move(files), std::move(target));
}

Task<tl::expected<ItemStream, ProfileSyncError>> ServerState::find_best_dir_stream(
    std::vector<std::filesystem::path> files, std::filesystem::path target) const {
    if (!local()) {
        co_return tl::unexpected(ProfileSyncError{ProfileSyncError::Kind::Other, kStreamRefusal});
    }
    co_return co_await profile_sync_->find_best_dir_stream(std::move(files), std::move(target));
}

Task<tl::expected<ItemStream, ProfileSyncError>> ServerState::embedding_dir_stream(
    std::filesystem::path dir) const {
    if (!local()) {
        co_return tl::unexpected(ProfileSyncError{ProfileSyncError::Kind::Other, kStreamRefusal});
    }
    co_return co_await profile_sync_->embedding_dir_stream(std::move(dir));
}

void ServerState::set_use_local_embedding(bool value) const {
    // Reads mode_ directly and so skips the log line that local() would write.
    if (mode_ != conf::ServerMode::Local) {
        return;
    }
    common::log::info(kTarget, "set use local embedding to {}", value);
    // The method can be const because it changes the shared flag and not the pointer, so copies of
    // this state see the new value too.
    use_local_embedding_->store(value, std::memory_order_seq_cst);
}

}  // namespace server
