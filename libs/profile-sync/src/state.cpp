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

// `keep`: the file could not be read at start and is left as it is. `produce` hands the content over in
// parts, so that it never has to lie whole in memory.
Task<tl::expected<void, Error>> write_state_file(
    std::filesystem::path path, const std::function<bool(const common::fs::AppendBytes&)>& produce,
    bool keep) {
    if (keep) {
        common::log::warn(kSyncTarget, "Not writing {}: it could not be read at start",
                          common::fs::path_text(path));
        co_return tl::expected<void, Error>{};
    }
    common::log::debug(kSyncTarget, "Writing to file: {}", common::fs::path_text(path));
    auto written = co_await common::blocking(
        [&] { return common::fs::replace_state_file(path, produce, state_file_mode(path)); });
    if (!written) {
        co_return tl::unexpected(Error{Error::Kind::Io, common::fs::to_string(written.error())});
    }
    co_return tl::expected<void, Error>{};
}

Task<tl::expected<void, Error>> write_state_file(std::filesystem::path path, std::string bytes, bool keep) {
    co_return co_await write_state_file(
        std::move(path), [&](const common::fs::AppendBytes& append) { return append(as_bytes(bytes)); },
        keep);
}

}  // namespace

std::shared_ptr<EmbeddingQueue> EmbeddingQueue::create(UseLocalEmbedding use_local) {
    return from_cache({}, std::move(use_local));
}

std::shared_ptr<EmbeddingQueue> EmbeddingQueue::from_cache(std::deque<DirEntry> entries,
                                                           UseLocalEmbedding use_local) {
    auto queue = std::make_shared<EmbeddingQueue>();
    // Older runs queued a path again at every start: what repeats goes.
    queue->append(std::vector<DirEntry>(std::make_move_iterator(entries.begin()),
                                        std::make_move_iterator(entries.end())));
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

namespace {

// The size of a state file holding an empty value: its one all-zero content that is not damage.
std::uint64_t empty_value_size(std::string_view name) {
    const auto encoded = name == kFoldersFile ? encode_folders({})
                         : name == kQueueFile ? encode_queue({})
                                              : encode_cache({}, {});
    return encoded ? encoded->size() : 0;
}

}  // namespace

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

// Reads and decodes one state file a block at a time through the strict loader; `apply` takes the decoded
// value and fills the report. A file that is empty, all zeros but for the empty value's bytes, too large
// for its kind, or whose content does not decode, is set aside; one that cannot be read is left in place
// (Failed). Either gives way to the last good copy beside it.
template <class Decode, class Apply>
Task<FileLoad> load_file(std::filesystem::path path, const char* info_line, Decode decode, Apply apply) {
    FileLoad load;
    using Value = std::decay_t<decltype(decode(std::declval<common::fs::ReadableFile&>())->value)>;
    std::optional<Value> value;
    if (!has_metadata(path)) {
        common::log::debug(kSyncTarget, "File does not exist: {}", common::fs::path_text(path));
    } else {
        common::log::debug(kSyncTarget, "Reading file: {}", common::fs::path_text(path));
    }
    const common::fs::StateRules rules{state_file_limit(path.filename().native()),
                                       empty_value_size(path.filename().native()), ".corrupt", kSyncTarget};
    const auto taken = co_await common::blocking([&] {
        return common::fs::load_state_file(
            path, rules,
            [&](common::fs::ReadableFile& file, bool& io_failed) -> tl::expected<void, std::string> {
                if (info_line) {
                    common::log::info(kSyncTarget, "{}", info_line);
                }
                auto decoded = decode(file);
                if (!decoded) {
                    io_failed = decoded.error().kind == DecodeError::Kind::Io;
                    const auto kind = io_failed ? Error::Kind::Io : Error::Kind::DeCode;
                    return tl::unexpected(
                        Error{kind, io_failed ? decoded.error().detail : decoded.error().to_string()}
                            .to_string());
                }
                value = std::move(decoded->value);
                return {};
            });
    });
    if (taken.damaged || taken.unreadable) {
        if (taken.read_error) {
            load.text = read_failure_text(*taken.read_error);
        } else if (taken.problem.starts_with("Decode error ") || taken.problem.starts_with("IO error ")) {
            load.text = taken.problem;
        } else {
            load.text = Error{Error::Kind::DeCode, taken.problem}.to_string();
        }
        load.outcome = taken.damaged ? FileLoad::Outcome::SetAside : FileLoad::Outcome::Failed;
        common::log::error(kSyncTarget, "load profile sync embedding failed. {}", load.text);
        if (taken.unreadable) {
            common::log::warn(kSyncTarget, "{} is left as it is and not written until it can be read",
                              common::fs::path_text(path));
        }
    }
    if (taken.from != common::fs::StateLoad::From::nothing && value) {
        if (taken.from == common::fs::StateLoad::From::file) {
            load.outcome = FileLoad::Outcome::Loaded;
        }
        load.last_good = taken.from == common::fs::StateLoad::From::last_good;
        apply(std::move(*value), load);
    }
    co_return load;
}

void normalise_children(std::vector<Child>& children) {
    std::set<std::string> seen;
    std::erase_if(children, [&](Child& child) {
        normalise(child.first);
        return !seen.insert(child.first.native()).second;
    });
}

// Older runs keyed a folder by each spelling it was given ("/t", "/t/", "/t/./"). Every entry moves to the
// key of its normal path, its paths spelled so too; two entries of one key merge: the one with an
// embedding (the later one when both have one) stays, with the children of both. Profiles move likewise;
// one whose folder's entries merged, or that met another, goes, to be computed again from the merged
// children.
void merge_spellings(EntryMap& entries, ProfileMap& profiles) {
    std::vector<std::string> moved;
    for (auto& [key, entry] : entries) {
        if (!is_normal_spelling(key)) {
            moved.push_back(key);
        }
        normalise(entry.path);
        if (entry.event_kind.kind == SyncEventKind::ModifyDirName) {
            normalise(entry.event_kind.previous);
        }
        if (entry.children) {
            normalise_children(*entry.children);
        }
    }
    std::set<std::string> merged;
    for (const std::string& old_key : moved) {
        auto node = entries.extract(old_key);
        std::string key = path_key(old_key);
        auto [it, added] = entries.try_emplace(key);
        if (added) {
            it->second = std::move(node.mapped());
            continue;
        }
        merged.insert(key);
        DirEntry& kept = it->second;
        DirEntry& other = node.mapped();
        std::optional<std::vector<Child>> children = kept.children;
        if (other.children) {
            if (!children) {
                children.emplace();
            }
            children->insert(children->end(), other.children->begin(), other.children->end());
        }
        const auto later = [](const DirEntry& a, const DirEntry& b) {
            return a.modified.value_or(TimePoint{}) > b.modified.value_or(TimePoint{});
        };
        if ((other.embedding && !kept.embedding) ||
            (other.embedding.has_value() == kept.embedding.has_value() && later(other, kept))) {
            kept = std::move(other);
        }
        kept.children = std::move(children);
        if (kept.children) {
            normalise_children(*kept.children);
        }
    }
    std::vector<std::string> moved_profiles;
    for (const auto& [key, profile] : profiles) {
        if (!is_normal_spelling(key) || merged.contains(key)) {
            moved_profiles.push_back(key);
        }
    }
    std::size_t dropped = 0;
    for (const std::string& old_key : moved_profiles) {
        auto node = profiles.extract(old_key);
        std::string key = path_key(old_key);
        if (merged.contains(key) || profiles.contains(key)) {
            profiles.erase(key);
            ++dropped;
            continue;
        }
        node.mapped().dir = key;
        profiles.emplace(std::move(key), std::move(node.mapped()));
    }
    if (!moved.empty() || !moved_profiles.empty()) {
        common::log::info(kSyncTarget,
                          "{} entries and {} profiles stored under other spellings of their paths moved to "
                          "one key; {} entries merged, {} profiles computed again",
                          moved.size(), moved_profiles.size(), merged.size(), dropped);
    }
}

// Watched folders in their normal spelling, each once, in the order first given.
void merge_folder_spellings(std::vector<std::filesystem::path>& folders) {
    std::set<std::string> seen;
    std::erase_if(folders, [&](std::filesystem::path& folder) {
        normalise(folder);
        return !seen.insert(folder.native()).second;
    });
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
        *embedding_path, "Loading embedding profile cache",
        [](common::fs::ReadableFile& file) { return decode_cache(file); },
        [&](std::pair<EntryMap, ProfileMap> maps, FileLoad& load) {
            merge_spellings(maps.first, maps.second);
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
        *queue_path, "Loading embedding queue cache",
        [](common::fs::ReadableFile& file) { return decode_queue(file); },
        [&](std::deque<DirEntry> entries, FileLoad& load) {
            queue_ = EmbeddingQueue::from_cache(std::move(entries), use_local_);
            load.entries = queue_->entries.size();
        });

    auto folders_path = co_await state_file(kFoldersFile);
    if (!folders_path) {
        co_return tl::unexpected(folders_path.error());
    }
    report.folders = co_await load_file(
        *folders_path, nullptr, [](common::fs::ReadableFile& file) { return decode_folders(file); },
        [&](std::vector<std::filesystem::path> folders, FileLoad& load) {
            merge_folder_spellings(folders);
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

Task<tl::expected<void, Error>> ProfileSync::save_sync_state(PendingWork pending) const {
    auto whole_save = co_await save_lock_->lock();
    common::log::info(kSyncTarget, "Saving current state to disk");

    // The queue is copied before the maps: an entry taken off the queue meanwhile is in the pending work
    // or, once stored, in the maps, so that none is in neither copy.
    common::log::info(kSyncTarget, "try to get embedding queue");
    std::vector<DirEntry> waiting;
    {
        auto guard = co_await queue_->mutex.lock();
        waiting.assign(queue_->entries.begin(), queue_->entries.end());
    }
    // What is left of the chunk in progress goes first; an entry of it that waits in the queue again (a
    // scan at start queued the same) is written once, where it waits.
    std::deque<DirEntry> queued;
    if (pending.front) {
        EmbeddingQueue::append_to(queued, QueueBatch(pending.front()));
    }
    EmbeddingQueue::append_to(queued, QueueBatch(std::move(waiting)));
    EmbeddingQueue::append_to(queued, QueueBatch(std::move(pending.back)));
    common::log::info(kSyncTarget, "get embedding queue done");

    auto embedding_path = co_await state_file(kEmbeddingFile);
    if (!embedding_path) {
        co_return tl::unexpected(embedding_path.error());
    }
    // The maps are written as they are, under their read locks, not copied first: a store of a million
    // documents would be held twice (or three times, with its encoding). Readers go on meanwhile; changes
    // wait for the end of the write.
    common::log::info(kSyncTarget, "try to get embedding cache");
    {
        auto entries_guard = co_await cache_->entries_lock.read();
        auto profiles_guard = co_await cache_->profiles_lock.read();
        common::log::info(kSyncTarget, "get embedding cache done");
        auto size =
            co_await common::blocking([&] { return measure_cache(cache_->entries, cache_->profiles); });
        if (!size) {
            co_return tl::unexpected(Error{Error::Kind::EnCode, size.error().to_string()});
        }
        auto written = co_await write_state_file(
            *embedding_path,
            [&](const common::fs::AppendBytes& append) {
                return write_cache(cache_->entries, cache_->profiles, append);
            },
            kept(kEmbeddingFile));
        if (!written) {
            co_return written;
        }
    }

    auto queue_path = co_await state_file(kQueueFile);
    if (!queue_path) {
        co_return tl::unexpected(queue_path.error());
    }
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
