#include "profile_sync/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "common/async/runtime.hpp"
#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "conf/config.hpp"
#include "profile_sync/keys.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kSyncTarget = "profile_sync::sync";
constexpr std::string_view kUtilsTarget = "profile_sync::utils";

Error io_error(const std::error_code& code) {
    return Error{Error::Kind::Io, code.message()};
}

bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A file is written with the bits it has, unless its owner could not read or write it: then, and for a new
// file, 0600.
std::optional<mode_t> state_file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0600) == 0600) {
        return std::nullopt;
    }
    return mode_t{0600};
}

// `keep`: the file could not be read at start and is left as it is.
Task<tl::expected<void, Error>> write_state_file(std::filesystem::path path, std::string bytes, bool keep) {
    if (keep) {
        common::log::warn(kSyncTarget, "Not writing {}: it could not be read at start",
                          common::fs::path_text(path));
        co_return tl::expected<void, Error>{};
    }
    common::log::debug(kSyncTarget, "Writing to file: {}", common::fs::path_text(path));
    auto written = co_await common::blocking(
        [&] { return common::fs::atomic_write(path, bytes, state_file_mode(path)); });
    if (!written) {
        co_return tl::unexpected(Error{Error::Kind::Io, common::fs::to_string(written.error())});
    }
    co_return tl::expected<void, Error>{};
}

}  // namespace

std::shared_ptr<EmbeddingQueue> EmbeddingQueue::create(UseLocalEmbedding use_local) {
    return from_cache({}, std::move(use_local));
}

std::shared_ptr<EmbeddingQueue> EmbeddingQueue::from_cache(std::deque<DirEntry> entries,
                                                           UseLocalEmbedding use_local) {
    auto queue = std::make_shared<EmbeddingQueue>();
    queue->entries = std::move(entries);
    queue->use_local = std::move(use_local);
    return queue;
}

std::shared_ptr<ProfileCache> ProfileCache::create(UseLocalEmbedding use_local) {
    return from_cache({}, {}, std::move(use_local));
}

std::shared_ptr<ProfileCache> ProfileCache::from_cache(EntryMap entries, ProfileMap profiles,
                                                       UseLocalEmbedding use_local) {
    auto cache = std::make_shared<ProfileCache>();
    cache->entries = std::move(entries);
    cache->profiles = std::move(profiles);
    cache->use_local = std::move(use_local);
    return cache;
}

tl::expected<std::filesystem::path, Error> sync_state_dir(
    const std::optional<std::string>& profile_cache_path) {
    std::optional<std::string> service_home;
    if (const char* value = std::getenv("KEL_SERVICE_HOME"); value && common::text::is_valid_utf8(value)) {
        service_home = value;
    }
    auto home = common::fs::home_dir();
    if (!home) {
        common::log::error(kUtilsTarget, "Failed to determine home directory");
        return tl::unexpected(Error{Error::Kind::Other, "Can not get HOME dir, please check"});
    }
    common::log::debug(kUtilsTarget, "Found home directory: {}", common::fs::path_text(*home));
    std::filesystem::path dir = profile_cache_path ? std::filesystem::path(*profile_cache_path)
                                : service_home     ? std::filesystem::path(*service_home)
                                                   : *home / ".tessary";
    common::log::debug(kUtilsTarget, "Tessary home directory: {}", common::fs::path_text(dir));
    return dir;
}

tl::expected<std::filesystem::path, Error> sync_state_dir() {
    return sync_state_dir(conf::backend_config().profile_cache_path);
}

Task<tl::expected<void, Error>> ensure_dir_exists(std::filesystem::path dir) {
    common::log::debug(kUtilsTarget, "Checking directory: {}", common::fs::path_text(dir));
    if (has_metadata(dir)) {
        common::log::debug(kUtilsTarget, "Directory already exists");
        co_return tl::expected<void, Error>{};
    }
    common::log::info(kUtilsTarget, "Creating directory: {}", common::fs::path_text(dir));
    if (dir.empty()) {
        co_return tl::expected<void, Error>{};
    }
    std::error_code code = co_await common::blocking([&] {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return ec;
    });
    if (code) {
        common::log::error(kUtilsTarget, "Failed to create directory: {}", code.message());
        co_return tl::unexpected(io_error(code));
    }
    co_return tl::expected<void, Error>{};
}

std::uint64_t state_file_limit(std::string_view name) {
    return name == kFoldersFile ? kFoldersLimit : name == kQueueFile ? kQueueLimit : kEmbeddingLimit;
}

Task<tl::expected<std::string, common::fs::ReadError>> read_state_file(std::filesystem::path path,
                                                                       std::uint64_t max_bytes) {
    if (!has_metadata(path)) {
        common::log::debug(kSyncTarget, "File does not exist: {}", common::fs::path_text(path));
        co_return std::string();
    }
    common::log::debug(kSyncTarget, "Reading file: {}", common::fs::path_text(path));
    co_return co_await common::blocking([&] { return common::fs::read_file(path, max_bytes); });
}

namespace {

// The I/O error's text, with the path when the system's message does not name it.
std::string read_failure_text(const common::fs::ReadError& error) {
    const std::string text = error.kind == common::fs::ReadError::Kind::system
                                 ? common::fs::path_text(error.path) + ": " + common::fs::to_string(error)
                                 : common::fs::to_string(error);
    return Error{Error::Kind::Io, text}.to_string();
}

}  // namespace

ProfileSync ProfileSync::create(UseLocalEmbedding use_local, StateDir state_dir) {
    common::log::info(kSyncTarget, "Creating new ProfileSync instance");
    ProfileSync sync;
    sync.queue_ = EmbeddingQueue::create(use_local);
    sync.cache_ = ProfileCache::create(use_local);
    sync.sync_folders_ = std::make_shared<SyncFolders>();
    sync.use_local_ = std::move(use_local);
    sync.state_dir_ = state_dir ? std::move(state_dir) : StateDir([] { return sync_state_dir(); });
    sync.save_lock_ = std::make_shared<common::AsyncMutex>();
    return sync;
}

Task<tl::expected<std::filesystem::path, Error>> ProfileSync::state_file(const char* name) const {
    auto dir = state_dir_();
    if (!dir) {
        co_return tl::unexpected(dir.error());
    }
    co_return *dir / name;
}

namespace {

// Moves an undecodable file out of the way, so that the next save does not destroy what may still be
// recovered from it.
void set_aside(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += ".corrupt";
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
        common::log::error(kSyncTarget, "Failed to set aside {}: {}", common::fs::path_text(path),
                           ec.message());
        return;
    }
    common::log::warn(kSyncTarget, "Set aside unreadable state file {} as {}", common::fs::path_text(path),
                      common::fs::path_text(aside));
}

bool all_zeros(const Vector& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0F; });
}

// Earlier runs stored 1024 zeros for an embedding that failed. Such an entry is one whose embedding failed:
// it loses the zeros, so that it is embedded again, and the profiles made from zeros (a zero vector, or a
// folder with such a child) go, so that they are computed again without them.
void heal_failed_embeddings(EntryMap& entries, ProfileMap& profiles) {
    std::set<std::string> healed;
    for (auto& [key, entry] : entries) {
        if (entry.embedding && !entry.embedding->empty() && all_zeros(*entry.embedding)) {
            entry.embedding.reset();
            healed.insert(key);
        }
    }
    std::size_t dropped = 0;
    for (auto it = profiles.begin(); it != profiles.end();) {
        bool stale = std::any_of(it->second.vectors.begin(), it->second.vectors.end(),
                                 [](const Vector& v) { return !v.empty() && all_zeros(v); });
        if (auto dir = entries.find(it->first); !stale && dir != entries.end() && dir->second.children) {
            stale = std::any_of(dir->second.children->begin(), dir->second.children->end(),
                                [&](const Child& child) { return healed.contains(path_key(child.first)); });
        }
        if (stale) {
            it = profiles.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    if (!healed.empty() || dropped > 0) {
        common::log::info(kSyncTarget,
                          "{} stored embeddings of zeros are embedded again, {} profiles made from them "
                          "computed again",
                          healed.size(), dropped);
    }
}

// Reads and decodes one state file; `apply` takes the decoded value and fills the report. A file too large
// for its kind is set aside; one that cannot be read is left in place (Failed).
template <class Decode, class Apply>
Task<FileLoad> load_file(std::filesystem::path path, const char* info_line, Decode decode, Apply apply) {
    FileLoad load;
    auto bytes = co_await read_state_file(path, state_file_limit(path.filename().native()));
    if (!bytes) {
        load.text = read_failure_text(bytes.error());
        common::log::error(kSyncTarget, "load profile sync embedding failed. {}", load.text);
        if (bytes.error().kind == common::fs::ReadError::Kind::too_large) {
            load.outcome = FileLoad::Outcome::SetAside;
            set_aside(path);
        } else {
            load.outcome = FileLoad::Outcome::Failed;
            common::log::warn(kSyncTarget, "{} is left as it is and not written until it can be read",
                              common::fs::path_text(path));
        }
        co_return load;
    }
    if (bytes->empty()) {
        co_return load;
    }
    if (info_line) {
        common::log::info(kSyncTarget, "{}", info_line);
    }
    auto decoded = co_await common::blocking([&] { return decode(as_bytes(*bytes)); });
    if (!decoded) {
        load.outcome = FileLoad::Outcome::SetAside;
        load.text = Error{Error::Kind::DeCode, decoded.error().to_string()}.to_string();
        set_aside(path);
        common::log::error(kSyncTarget, "load profile sync embedding failed. {}", load.text);
        co_return load;
    }
    load.outcome = FileLoad::Outcome::Loaded;
    apply(std::move(decoded->value), load);
    co_return load;
}

}  // namespace

Task<tl::expected<LoadReport, Error>> ProfileSync::load_sync_state() {
    auto dir = state_dir_();
    if (!dir) {
        co_return tl::unexpected(dir.error());
    }
    if (auto made = co_await ensure_dir_exists(*dir); !made) {
        co_return tl::unexpected(made.error());
    }
    LoadReport report;

    auto embedding_path = co_await state_file(kEmbeddingFile);
    if (!embedding_path) {
        co_return tl::unexpected(embedding_path.error());
    }
    report.embedding = co_await load_file(
        *embedding_path, "Loading embedding profile cache", [](Bytes b) { return decode_cache(b); },
        [&](std::pair<EntryMap, ProfileMap> maps, FileLoad& load) {
            heal_failed_embeddings(maps.first, maps.second);
            load.entries = maps.first.size();
            load.profiles = maps.second.size();
            cache_ = ProfileCache::from_cache(std::move(maps.first), std::move(maps.second), use_local_);
        });

    auto queue_path = co_await state_file(kQueueFile);
    if (!queue_path) {
        co_return tl::unexpected(queue_path.error());
    }
    report.queue = co_await load_file(
        *queue_path, "Loading embedding queue cache", [](Bytes b) { return decode_queue(b); },
        [&](std::deque<DirEntry> entries, FileLoad& load) {
            load.entries = entries.size();
            queue_ = EmbeddingQueue::from_cache(std::move(entries), use_local_);
        });

    auto folders_path = co_await state_file(kFoldersFile);
    if (!folders_path) {
        co_return tl::unexpected(folders_path.error());
    }
    report.folders = co_await load_file(
        *folders_path, nullptr, [](Bytes b) { return decode_folders(b); },
        [&](std::vector<std::filesystem::path> folders, FileLoad& load) {
            std::string list = "[";
            for (std::size_t i = 0; i < folders.size(); ++i) {
                list += (i ? ", " : "") + common::debug_text::quoted(common::fs::path_text(folders[i]));
            }
            list += "]";
            common::log::info(kSyncTarget, "Loaded sync folders: {}", list);
            load.entries = folders.size();
            sync_folders_ = std::make_shared<SyncFolders>();
            sync_folders_->folders = std::move(folders);
        });
    for (auto [name, load] :
         {std::pair{kEmbeddingFile, &report.embedding}, std::pair{kQueueFile, &report.queue},
          std::pair{kFoldersFile, &report.folders}}) {
        if (load->outcome == FileLoad::Outcome::Failed) {
            unreadable_.insert(name);
        }
    }
    co_return report;
}

Task<void> ProfileSync::load_cached_state() {
    common::log::info(kSyncTarget, "Loading cached state from disk");
    auto loaded = co_await load_sync_state();
    if (!loaded) {
        common::log::error(kSyncTarget, "load profile sync embedding failed. {}", loaded.error().to_string());
    }
}

Task<tl::expected<void, Error>> ProfileSync::save_sync_state() const {
    auto whole_save = co_await save_lock_->lock();
    common::log::info(kSyncTarget, "Saving current state to disk");

    auto embedding_path = co_await state_file(kEmbeddingFile);
    if (!embedding_path) {
        co_return tl::unexpected(embedding_path.error());
    }
    common::log::info(kSyncTarget, "try to get embedding cache");
    EntryMap entries;
    ProfileMap profiles;
    {
        auto entries_guard = co_await cache_->entries_lock.read();
        auto profiles_guard = co_await cache_->profiles_lock.read();
        entries = cache_->entries;
        profiles = cache_->profiles;
    }
    common::log::info(kSyncTarget, "get embedding cache done");
    auto cache_bytes = co_await common::blocking([&] { return encode_cache(entries, profiles); });
    if (!cache_bytes) {
        co_return tl::unexpected(Error{Error::Kind::EnCode, cache_bytes.error().to_string()});
    }
    entries.clear();
    profiles.clear();
    if (auto written =
            co_await write_state_file(*embedding_path, std::move(*cache_bytes), kept(kEmbeddingFile));
        !written) {
        co_return written;
    }

    auto queue_path = co_await state_file(kQueueFile);
    if (!queue_path) {
        co_return tl::unexpected(queue_path.error());
    }
    common::log::info(kSyncTarget, "try to get embedding queue");
    std::deque<DirEntry> queued;
    {
        auto guard = co_await queue_->mutex.lock();
        queued = queue_->entries;
    }
    common::log::info(kSyncTarget, "get embedding queue done");
    auto queue_bytes = co_await common::blocking([&] { return encode_queue(queued); });
    if (!queue_bytes) {
        co_return tl::unexpected(Error{Error::Kind::EnCode, queue_bytes.error().to_string()});
    }
    if (auto written = co_await write_state_file(*queue_path, std::move(*queue_bytes), kept(kQueueFile));
        !written) {
        co_return written;
    }

    auto folders_path = co_await state_file(kFoldersFile);
    if (!folders_path) {
        co_return tl::unexpected(folders_path.error());
    }
    std::vector<std::filesystem::path> folders;
    {
        auto guard = co_await sync_folders_->mutex.lock();
        folders = sync_folders_->folders;
    }
    auto folder_bytes = encode_folders(folders);
    if (!folder_bytes) {
        co_return tl::unexpected(Error{Error::Kind::EnCode, folder_bytes.error().to_string()});
    }
    co_return co_await write_state_file(*folders_path, std::move(*folder_bytes), kept(kFoldersFile));
}

}  // namespace profile_sync
