#include "profile_sync/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/channel.hpp"
#include "common/async/interval.hpp"
#include "common/async/sync.hpp"
#include "common/backoff.hpp"
#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/queue.hpp"
#include "profile_sync/update.hpp"

namespace profile_sync {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kSyncTarget = "profile_sync::sync";
constexpr std::string_view kQueueTarget = "profile_sync::queue";
constexpr std::string_view kMonitorTarget = "profile_sync::monitor";
constexpr std::chrono::seconds kRetryWait{25};
constexpr std::chrono::seconds kTotalTimeout{600};
constexpr std::chrono::seconds kPassInterval{1};
// While no embedding succeeds, a folder's attempt fails after this long even if none of its own requests
// has been made yet.
constexpr std::chrono::seconds kOutageAttemptGap{2};
constexpr std::chrono::seconds kProfileInterval{2};
constexpr unsigned kMaxAttempts = 3;
constexpr std::size_t kParallelEmbeddings = 8;

std::string text_of(const std::filesystem::path& path) {
    return common::fs::path_text(path);
}

bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string debug_list(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        out += (i ? ", " : "") + common::debug_text::quoted(text_of(paths[i]));
    }
    return out + "]";
}

// A path's non-empty components: folders compare by them, so "/a/" and "/a" are one folder.
std::vector<std::string> path_parts(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        if (!part.empty()) {
            out.push_back(part.native());
        }
    }
    return out;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_parts(a) == path_parts(b);
}

Json process_item(std::size_t done, std::size_t total) {
    return Json{{"event", "classifyProcess"}, {"data", {{"src", done}, {"total", total}}}};
}

Json classify_item(const std::string& file, const std::string& folder) {
    return Json{{"event", "classify"}, {"data", {{"src", file}, {"target", folder}}}};
}

// Whether any candidate vector is not all zeros: folders whose embeddings failed offer none.
bool has_usable_vector(const std::vector<DirectoryCandidate>& candidates) {
    return std::any_of(candidates.begin(), candidates.end(), [](const DirectoryCandidate& c) {
        return std::any_of(c.vectors.begin(), c.vectors.end(), [](const Vector& v) {
            return std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0F; });
        });
    });
}

Json failed_item(const std::filesystem::path& dir, const std::string& reason) {
    return Json{{"event", "dirFailed"}, {"data", {{"dir", text_of(dir)}, {"reason", reason}}}};
}

// A document of a prepared folder that the endpoint refused: the folder is profiled without it.
Json refused_item(const std::filesystem::path& file, const std::string& reason) {
    return Json{{"event", "docFailed"}, {"data", {{"file", text_of(file)}, {"reason", reason}}}};
}

// One child of a folder on disk, as a scan lists it.
struct Listed {
    std::filesystem::path path;
    EntryType type = EntryType::File;
    std::optional<TimePoint> modified;  // files only
    std::optional<std::uint64_t> size;  // files only
};

// A folder's children on disk as a scan lists them: folders, documents and other paths that are not
// regular files, symbolic links and paths without a UTF-8 form left out. Nothing when it cannot be listed.
std::optional<std::vector<Listed>> list_children(const std::filesystem::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) {
        return std::nullopt;
    }
    std::vector<Listed> out;
    while (const dirent* found = ::readdir(listing)) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::filesystem::path path = dir / found->d_name;
        struct stat own {};
        if (::fstatat(::dirfd(listing), found->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISLNK(own.st_mode) || !has_utf8_form(path) ||
            (S_ISREG(own.st_mode) && !is_supported_path(path))) {
            continue;
        }
        Listed& child = out.emplace_back();
        child.path = path;
        child.type = S_ISDIR(own.st_mode) ? EntryType::Directory : EntryType::File;
        if (S_ISREG(own.st_mode)) {
            child.modified = modified_of(own);
            child.size = static_cast<std::uint64_t>(own.st_size);
        }
    }
    ::closedir(listing);
    return out;
}

std::vector<Child> as_children(const std::vector<Listed>& listed) {
    std::vector<Child> out;
    out.reserve(listed.size());
    for (const auto& child : listed) {
        out.emplace_back(child.path, child.type);
    }
    return out;
}

// Whether the stored folder entry holds what is on disk now: the same children, each known to the map and
// made of the file as it is now.
bool matches_disk(const DirEntry& dir, const std::vector<Listed>& listed, const EntryMap& entries) {
    if (!same_children(dir.children, as_children(listed))) {
        return false;
    }
    return std::all_of(listed.begin(), listed.end(), [&](const Listed& child) {
        auto it = entries.find(path_key(child.path));
        if (it == entries.end()) {
            return false;
        }
        return made_from(it->second, child.modified, child.size);
    });
}

// Whether any vector of the profile has a value: an empty profile gives a file nothing to score against.
bool has_vectors(const DirProfile& profile) {
    return std::any_of(profile.vectors.begin(), profile.vectors.end(),
                       [](const Vector& v) { return !v.empty(); });
}

// The refresh of a target's sub-directories, one pass at a time: a folder is done once it is ready (its
// entry held and its profile made from all its children on disk now), when it is gone, or after three
// failed attempts; a scan that succeeded is repeated after 25 s. An embedding of its children that failed
// after the scan, and a profile without vectors, are failed attempts too, and the next scan follows on the
// next pass.
class RefreshPasses {
  public:
    RefreshPasses(std::vector<std::filesystem::path> dirs, const ProfileSync& sync, common::Clock& clock)
        : dirs_(std::move(dirs)), sync_(sync), clock_(clock), states_(dirs_.size(), State{clock.now()}) {}

    Task<void> pass() {
        const auto cache = sync_.cache();
        // One lock order for every holder of both maps: entries before profiles.
        auto entries = co_await cache->entries_lock.read();
        auto profiles = co_await cache->profiles_lock.read();
        const auto outage = endpoint_outage(*cache);
        for (std::size_t i = 0; i < dirs_.size(); ++i) {
            State& state = states_[i];
            const auto& dir = dirs_[i];
            if (!has_metadata(dir)) {
                state.done = true;
                continue;
            }
            if (state.done) {
                continue;
            }
            const std::string key = path_key(dir);
            auto entry = cache->entries.find(key);
            auto profile = cache->profiles.find(key);
            if (profile != cache->profiles.end()) {
                if (entry == cache->entries.end()) {
                    (void)co_await refresh_dir_cache(*sync_.queue(),
                                                     dir);  // retried on every pass, not counted
                    continue;
                }
                if (co_await ready(dir, entry->second, profile->second)) {
                    state.done = true;
                    note_refused(entry->second);
                    continue;
                }
            }
            if (state.tried) {
                // Only failures that came after the scan count: older ones are what the scan retries.
                auto failure =
                    entry == cache->entries.end() ? std::nullopt : failed_since(entry->second, state.since);
                if (!failure && entry != cache->entries.end() && profile != cache->profiles.end() &&
                    !has_vectors(profile->second) && !cache->stale.contains(key) &&
                    !waiting_child(entry->second, cache->entries, cache->failures)) {
                    failure = EmbeddingFailure{"the folder's profile has no vectors", state.since};
                }
                // While the endpoint fails, the back-off keeps the folder's own children waiting in the queue
                // for a long while: a failure of any embedding since the scan, or an outage that lasted
                // kOutageAttemptGap since it, with nothing succeeding meanwhile, is this attempt's failure
                // too, so that a folder is given up in seconds, not minutes.
                if (!failure && outage &&
                    (outage->seq > state.since || clock_.now() - state.last_attempt >= kOutageAttemptGap)) {
                    failure = outage;
                }
                if (failure) {
                    state.tried = false;
                    state.last_attempt = clock_.now();
                    count_failure(state, dir, failure->reason);
                    continue;
                }
                if (clock_.now() - state.last_attempt <= kRetryWait) {
                    continue;
                }
            }
            common::log::info(kSyncTarget, "refresh {}", text_of(dir));
            state.since = cache->failure_seq;
            auto refreshed = co_await refresh_dir_cache(*sync_.queue(), dir);
            state.last_attempt = clock_.now();
            if (refreshed) {
                common::log::debug(kSyncTarget, "Refreshed directory: {}", text_of(dir));
                state.tried = true;
                continue;
            }
            count_failure(state, dir, refreshed.error().to_string());
        }
        profiles.unlock();
        entries.unlock();
        if (common::log::enabled(common::log::Level::debug, kSyncTarget)) {
            std::string list = "[";
            for (std::size_t i = 0; i < states_.size(); ++i) {
                list += fmt::format("{}({}, {}, {})", i ? ", " : "", states_[i].tried, states_[i].done,
                                    states_[i].attempts);
            }
            common::log::debug(kSyncTarget, "Current refresh state: {}]", list);
        }
    }

    // A folder is ready once its profile was made from all its children on disk now: not stale, with
    // vectors, no child waiting for an embedding that can still come, and the children the same as on disk.
    // Reads the folder under the maps' read locks, which the caller holds.
    Task<bool> ready(const std::filesystem::path& dir, const DirEntry& entry,
                     const DirProfile& profile) const {
        const auto cache = sync_.cache();
        if (cache->stale.contains(profile.dir) || !has_vectors(profile) ||
            waiting_child(entry, cache->entries, cache->failures)) {
            co_return false;
        }
        auto listed = co_await common::blocking([&] { return list_children(dir); });
        co_return listed&& matches_disk(entry, *listed, cache->entries);
    }

    // The latest failure since the folder's last scan that keeps it from its profile: every child it
    // holds failed, or a child waits for an embedding that can still come. A child the endpoint refuses
    // is that document's failure, not the folder's: the folder waits until it is given up, and is then
    // profiled from its other children.
    std::optional<EmbeddingFailure> failed_since(const DirEntry& entry, std::uint64_t since) const {
        const auto cache = sync_.cache();
        std::optional<EmbeddingFailure> latest;
        auto waiting = waiting_child(entry, cache->entries, cache->failures);
        if (waiting && waiting->permanent) {
            waiting.reset();
        }
        for (auto failure : {unprepared_reason(entry, cache->entries, cache->failures), std::move(waiting)}) {
            if (failure && failure->seq > since && (!latest || failure->seq > latest->seq)) {
                latest = std::move(failure);
            }
        }
        return latest;
    }

    // The folders given up since the last call, with the last reason.
    std::vector<std::pair<std::filesystem::path, std::string>> take_given_up() {
        return std::exchange(given_up_, {});
    }
    // The documents of the folders ready since the last call that the endpoint refused, with the reason:
    // their folders are profiled from the others.
    std::vector<std::pair<std::filesystem::path, std::string>> take_refused() {
        return std::exchange(refused_, {});
    }

    // At the time limit every folder not done yet is given up.
    void give_up_all(const std::string& reason) {
        for (std::size_t i = 0; i < dirs_.size(); ++i) {
            if (!states_[i].done) {
                states_[i].done = true;
                given_up_.emplace_back(dirs_[i], reason);
            }
        }
    }

    std::size_t finished() const {
        return static_cast<std::size_t>(
            std::count_if(states_.begin(), states_.end(), [](const State& s) { return s.done; }));
    }
    bool all_done() const { return finished() == states_.size(); }
    const std::vector<std::filesystem::path>& dirs() const { return dirs_; }

  private:
    struct State {
        common::Clock::time_point last_attempt;
        bool tried = false;
        bool done = false;
        unsigned attempts = 0;
        std::uint64_t since = 0;  // the cache's failure count when the last scan was queued
    };

    // Under the entries' lock, which the caller holds.
    void note_refused(const DirEntry& dir) {
        if (!dir.children) {
            return;
        }
        const auto cache = sync_.cache();
        for (const auto& [path, type] : *dir.children) {
            auto failure = cache->failures.find(path_key(path));
            if (type == EntryType::File && failure != cache->failures.end() &&
                failure->second.refused_for_good()) {
                refused_.emplace_back(path, failure->second.reason);
            }
        }
    }

    void count_failure(State& state, const std::filesystem::path& dir, const std::string& reason) {
        common::log::error(kSyncTarget, "Failed to refresh directory (attempt {}): {}", state.attempts + 1,
                           reason);
        if (++state.attempts >= kMaxAttempts) {
            common::log::warn(kSyncTarget, "Max retries reached for directory: {}, giving up", text_of(dir));
            state.done = true;
            given_up_.emplace_back(dir, reason);
        }
    }

    std::vector<std::filesystem::path> dirs_;
    const ProfileSync& sync_;
    common::Clock& clock_;
    std::vector<State> states_;
    std::vector<std::pair<std::filesystem::path, std::string>> given_up_;
    std::vector<std::pair<std::filesystem::path, std::string>> refused_;
};

// One item of a refresh's progress: (finished, total) after a pass, a folder given up and why, or a document
// of a ready folder that the endpoint refused and why.
struct RefreshStep {
    std::size_t finished = 0;
    std::size_t total = 0;
    std::optional<std::pair<std::filesystem::path, std::string>> given_up;
    std::optional<std::pair<std::filesystem::path, std::string>> refused;

    bool is_progress() const { return !given_up && !refused; }
};

// The progress of a refresh as a pull-driven stream: after each pass the folders it gave up, then
// (finished, total); (0, 0) once for no folders. It ends when all are done, or 600 s after its start with
// the folders still waiting given up.
class RefreshProgress {
  public:
    RefreshProgress(std::vector<std::filesystem::path> dirs, const ProfileSync& sync, common::Clock& clock)
        : passes_(std::move(dirs), sync, clock), clock_(clock), start_(clock.now()) {
        common::log::info(kSyncTarget, "Getting embeddings for {} directories", passes_.dirs().size());
    }

    Task<std::optional<RefreshStep>> next() {
        if (!pending_.empty()) {
            RefreshStep step = std::move(pending_.front());
            pending_.pop_front();
            co_return step;
        }
        if (ended_) {
            co_return std::nullopt;
        }
        const std::size_t total = passes_.dirs().size();
        if (total == 0) {
            ended_ = true;
            co_return RefreshStep{0, 0, {}, {}};
        }
        if (passed_) {
            co_await clock_.sleep_for(kPassInterval);
            if (clock_.now() - start_ > kTotalTimeout) {
                common::log::warn(kSyncTarget, "Total timeout reached, stopping refresh attempts");
                ended_ = true;
                passes_.give_up_all(kTimedOut);
                take_given_up();
                co_return co_await next();
            }
        }
        co_await passes_.pass();
        passed_ = true;
        const std::size_t finished = passes_.finished();
        common::log::info(kSyncTarget, "Finished {} out of {} directories", finished, total);
        ended_ = passes_.all_done();
        take_given_up();
        pending_.push_back(RefreshStep{finished, total, {}, {}});
        co_return co_await next();
    }

  private:
    static constexpr const char* kTimedOut = "the folder had no profile after 600 seconds";

    void take_given_up() {
        for (auto& dir : passes_.take_given_up()) {
            pending_.push_back(RefreshStep{0, 0, std::move(dir), std::nullopt});
        }
        for (auto& document : passes_.take_refused()) {
            pending_.push_back(RefreshStep{0, 0, std::nullopt, std::move(document)});
        }
    }

    RefreshPasses passes_;
    common::Clock& clock_;
    common::Clock::time_point start_;
    bool passed_ = false;
    bool ended_ = false;
    std::deque<RefreshStep> pending_;
};

enum class Cached { No, Embedded, Refused };

// What the entry map holds for a file to classify: an embedding made of the file as it is now, a refusal
// of the file as it is now, or nothing usable. Under the entries' lock.
Cached cached(const std::filesystem::path& file, const EntryMap& entries, const FailureMap& failures) {
    const std::string key = path_key(file);
    auto it = entries.find(key);
    struct stat st {};
    if (it == entries.end() || ::stat(file.c_str(), &st) != 0 || !made_from(it->second, st)) {
        return Cached::No;
    }
    if (it->second.embedding) {
        return Cached::Embedded;
    }
    return refused_unchanged(failures, key, st) ? Cached::Refused : Cached::No;
}

DirEntry cache_entry(const std::filesystem::path& path) {
    DirEntry entry;
    entry.name = file_name_key(path);
    entry.path = path;
    entry.modified = std::chrono::system_clock::now();
    entry.type = EntryType::File;
    entry.event_kind = {SyncEventKind::Refresh, {}};
    return entry;
}

// The opening of both searches: the files that exist and the target's sub-directories.
struct Search {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> dirs;
};

Task<tl::expected<Search, Error>> open_search(const std::vector<std::filesystem::path>& files,
                                              const std::filesystem::path& target) {
    common::log::info(kSyncTarget, "Finding best directory for files: {} in target: {}", debug_list(files),
                      text_of(target));
    if (!has_metadata(target)) {
        common::log::error(kSyncTarget, "Target path does not exist: {}", text_of(target));
        co_return tl::unexpected(Error{Error::Kind::NotDir, {}});
    }
    Search search;
    std::copy_if(files.begin(), files.end(), std::back_inserter(search.files),
                 [](const auto& f) { return has_metadata(f); });
    common::log::debug(kSyncTarget, "Filtered files to process: {}", debug_list(search.files));
    auto dirs = co_await list_subdirectories(target);
    if (!dirs) {
        co_return tl::unexpected(dirs.error());
    }
    search.dirs = std::move(*dirs);
    co_return search;
}

// The entries one watched change puts on the queue, each followed by its separator: the removal of a
// renamed file's old path when the entry map knows it, then the change itself. A document renamed from a
// known path, and still the file that path's entry was made of (same size and time), takes that path's
// embedding along: its text did not change.
// `known` gives what the map holds under a path.
std::vector<DirEntry> entries_for(const WatchEvent& raw,
                                  const std::function<const DirEntry*(const std::filesystem::path&)>& known) {
    std::vector<DirEntry> out;
    auto add = [&](FsEvent event, std::optional<Vector> carried) {
        auto entry = from_fs_event(std::move(event));
        if (!entry) {
            common::log::error(kMonitorTarget, "Failed to convert FsEvent to DirEntry");
            return;
        }
        entry->embedding = std::move(carried);
        if (auto admitted = admit_entry(std::move(*entry))) {
            out.push_back(std::move(*admitted));
            out.push_back(separator_entry());
        }
    };
    const DirEntry* former = nullptr;
    if (auto old = renamed_away(raw); old && (former = known(*old))) {
        add(FsEvent{*old, std::chrono::system_clock::now(), {SyncEventKind::RemoveFile, {}}}, std::nullopt);
    }
    if (auto event = to_fs_event(raw)) {
        std::optional<Vector> carried;
        struct stat st {};
        if (former && former->embedding && event->kind.kind == SyncEventKind::CrateFile &&
            ::stat(event->path.c_str(), &st) == 0 && made_from(*former, st)) {
            carried = former->embedding;
        }
        const bool carries = carried.has_value();
        const std::size_t at = out.size();
        add(std::move(*event), std::move(carried));
        if (carries && out.size() > at) {
            // The entry is made of the file as the former one was.
            stamp(out[at], st);
        }
    }
    return out;
}

// Whether `path` lies below `folder` (not the folder itself), component by component.
bool below_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto inner = path_parts(path);
    const auto outer = path_parts(folder);
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The folder's scan reads two levels: a stored folder deeper down whose children changed while nobody
// watched (new documents, or one whose own scan never came) is scanned on its own.
Task<void> scan_changed_below(ProfileCache& cache, EmbeddingQueue& queue,
                              const std::filesystem::path& folder) {
    const std::size_t depth = path_parts(folder).size();
    std::vector<std::filesystem::path> deep;
    {
        auto guard = co_await cache.entries_lock.read();
        for (const auto& [key, entry] : cache.entries) {
            if (entry.type == EntryType::Directory && below_folder(entry.path, folder) &&
                path_parts(entry.path).size() >= depth + 2) {
                deep.push_back(entry.path);
            }
        }
    }
    if (deep.empty()) {
        co_return;
    }
    auto listings = co_await common::blocking([&] {
        std::vector<std::optional<std::vector<Listed>>> out;
        out.reserve(deep.size());
        for (const auto& dir : deep) {
            out.push_back(list_children(dir));
        }
        return out;
    });
    std::vector<std::filesystem::path> changed;
    {
        auto guard = co_await cache.entries_lock.read();
        for (std::size_t i = 0; i < deep.size(); ++i) {
            auto it = cache.entries.find(path_key(deep[i]));
            if (listings[i] && it != cache.entries.end() &&
                !matches_disk(it->second, *listings[i], cache.entries)) {
                changed.push_back(deep[i]);
            }
        }
    }
    for (const auto& dir : changed) {
        common::log::debug(kSyncTarget, "Changed while not watched: {}", text_of(dir));
        if (auto refreshed = co_await refresh_dir_cache(queue, dir); !refreshed) {
            common::log::error(kSyncTarget, "Failed to rescan watched folder {}: {}", text_of(dir),
                               refreshed.error().to_string());
        }
    }
}

// A folder the scan did not list (two levels down) comes with an empty children list: its children are
// those on disk, and unless the map knows them all already it is scanned on its own.
Task<void> settle_children(ProfileCache& cache, EmbeddingQueue& queue, DirEntry& entry) {
    if (!entry.children || !entry.children->empty()) {
        co_return;
    }
    auto listed = co_await common::blocking([&] { return list_children(entry.path); });
    if (!listed || listed->empty()) {
        co_return;
    }
    entry.children = as_children(*listed);
    bool known = false;
    {
        auto guard = co_await cache.entries_lock.read();
        auto it = cache.entries.find(path_key(entry.path));
        known = it != cache.entries.end() && matches_disk(it->second, *listed, cache.entries);
    }
    if (!known) {
        if (auto refreshed = co_await refresh_dir_cache(queue, entry.path); !refreshed) {
            common::log::error(kQueueTarget, "Failed to refresh directory: {}",
                               refreshed.error().to_string());
        }
    }
}

// The children a folder's list no longer holds that are gone from the disk: what is known of them goes.
Task<void> forget_gone(ProfileCache& cache, const std::vector<Child>& before,
                       const std::optional<std::vector<Child>>& now) {
    std::set<std::string> listed;
    for (const auto& child : now.value_or(std::vector<Child>{})) {
        listed.insert(path_key(child.first));
    }
    for (const auto& [path, type] : before) {
        struct stat st {};
        if (type == EntryType::Separator || listed.contains(path_key(path)) ||
            ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
            continue;
        }
        if (type == EntryType::Directory) {
            co_await forget_dir(cache, path);
        } else {
            co_await forget_file(cache, path);
        }
    }
}

// The one back-off of embeddings: after a failure the next request waits, twice as long after each
// failure in a row, at most 16 s, and a success ends it; a failed entry is tried again on the same
// schedule of its own failures.
constexpr common::BackoffPolicy kEmbeddingBackoff{.first = std::chrono::seconds(1),
                                                  .multiplier = 2.0,
                                                  .cap = std::chrono::seconds(16),
                                                  .jitter = common::Jitter::None};

// The pace of the service's embedding requests, shared by all who embed.
struct Pace {
    explicit Pace(common::Clock& c) : clock(c) {}

    common::Clock& clock;
    std::mutex mutex;
    std::optional<common::Backoff> backoff;
    common::Clock::time_point first_failure;
    common::Clock::time_point open_at;
    std::atomic<bool> stopped{false};
    common::Notify stop;

    common::Clock::duration wait() {
        std::lock_guard lock(mutex);
        return std::max(open_at - clock.now(), common::Clock::duration::zero());
    }

    void record(bool succeeded) {
        std::lock_guard lock(mutex);
        const auto now = clock.now();
        if (succeeded) {
            backoff.reset();
            open_at = now;
            return;
        }
        if (!backoff) {
            backoff.emplace(kEmbeddingBackoff);
            first_failure = now;
        }
        open_at = now + backoff->next(now - first_failure, 0.0).value_or(kEmbeddingBackoff.cap);
    }
};

// A request of the background queue waits for the pace; one for a file the user is sorting goes at once,
// so that a sort says within moments that the endpoint fails. Both tell the pace how they ended.
Task<tl::expected<Vector, Error>> paced_embed(TextEmbedder inner, std::shared_ptr<Pace> pace,
                                              std::string text, bool use_local, bool waits) {
    if (const auto wait = pace->wait(); waits && wait > common::Clock::duration::zero() && !pace->stopped) {
        (void)co_await common::with_timeout(wait, pace->stop.notified(), pace->clock);
    }
    auto vector = co_await inner(std::move(text), use_local);
    // A refusal of the text says that the endpoint answers.
    pace->record(vector.has_value() || vector.error().permanent);
    co_return vector;
}

// Entries whose embedding failed and can still get one go back to the queue, each once its own back-off
// has passed; nothing is retried twice at once.
Task<void> retry_failed(ProfileCache& cache, EmbeddingQueue& queue, common::Clock& clock) {
    {
        auto guard = co_await cache.entries_lock.read();
        if (cache.failures.empty()) {
            co_return;
        }
    }
    std::vector<DirEntry> due;
    {
        auto guard = co_await cache.entries_lock.write();
        const auto now = clock.now();
        for (auto& [key, failure] : cache.failures) {
            if (failure.given_up() || failure.queued) {
                continue;
            }
            if (!failure.due) {
                failure.due = now + kEmbeddingBackoff.interval(static_cast<int>(failure.in_a_row) - 1);
                continue;
            }
            auto it = cache.entries.find(key);
            if (now < *failure.due || it == cache.entries.end() || it->second.embedding) {
                continue;
            }
            failure.queued = true;
            DirEntry entry = it->second;
            entry.event_kind = {SyncEventKind::Refresh, {}};
            due.push_back(std::move(entry));
        }
    }
    if (due.empty()) {
        co_return;
    }
    common::log::info(kQueueTarget, "Embedding {} entries again", due.size());
    std::vector<DirEntry> batch;
    batch.reserve(2 * due.size());
    for (auto& entry : due) {
        batch.push_back(std::move(entry));
        batch.push_back(separator_entry());
    }
    auto guard = co_await queue.mutex.lock();
    queue.append(std::move(batch));
}

// Beside the three state files: which model made the stored embeddings.
constexpr const char* kModelFile = "embedding_model.json";
// The model's identity is one short line of JSON.
constexpr std::uint64_t kModelFileLimit = std::uint64_t{64} << 10;

Task<void> drop_embeddings(ProfileCache& cache) {
    {
        auto guard = co_await cache.entries_lock.write();
        cache.entries.clear();
    }
    auto guard = co_await cache.profiles_lock.write();
    cache.profiles.clear();
}

}  // namespace

struct Service::Tasks {
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Pace> pace;
    // The sources for the files of a classification, whose embeddings do not wait for the pace.
    EmbeddingSources direct;
    std::shared_ptr<EmbeddingQueue> queue;
    std::optional<common::JoinHandle<void>> intake;
    std::optional<common::JoinHandle<void>> monitor;
    std::optional<common::JoinHandle<void>> embedding;
    std::optional<common::JoinHandle<void>> profile;

    // The folder watcher calls back on its own thread: batches cross to the runtime through the channel.
    std::shared_ptr<common::Channel<std::vector<WatchEvent>>> batches =
        std::make_shared<common::Channel<std::vector<WatchEvent>>>();
    common::AsyncMutex watcher_lock;
    std::unique_ptr<FolderWatcher> watcher;
    std::optional<std::string> watcher_failure;
    // Filled by the intake task, which holds its own handle, since it runs from creation on.
    struct RawEvents {
        common::AsyncMutex lock;
        std::deque<WatchEvent> events;
    };
    std::shared_ptr<RawEvents> raw = std::make_shared<RawEvents>();

    // The chunk the embedding task works on and how many of its entries are done: the rest is saved.
    std::mutex in_flight_mutex;
    std::vector<DirEntry> in_flight;
    std::size_t in_flight_done = 0;

    // The model of the stored embeddings, and the use-local flag it was named for.
    std::mutex model_mutex;
    std::optional<std::string> model;
    bool model_flag = false;
};

Service::Service(server::UseLocalEmbedding use_local, ServiceOptions options)
    : instance_(ProfileSync::create(std::move(use_local), options.state_dir)),
      options_(std::move(options)),
      tasks_(std::make_unique<Tasks>()) {
    if (!options_.sources.text || !options_.sources.embed) {
        options_.sources = EmbeddingSources::configured();
    }
    tasks_->pace = std::make_shared<Pace>(*options_.clock);
    auto paced = [inner = options_.sources.embed, pace = tasks_->pace](bool waits) {
        return [inner, pace, waits](std::string text, bool use_local) {
            return paced_embed(inner, pace, std::move(text), use_local, waits);
        };
    };
    tasks_->direct = options_.sources;
    tasks_->direct.embed = paced(false);
    options_.sources.embed = paced(true);
    common::log::info(kMonitorTarget, "Initializing new filesystem monitor");
    auto batches = tasks_->batches;
    auto watcher = FolderWatcher::create(
        [batches](std::vector<WatchEvent> batch) {
            if (!batches->try_send(std::move(batch))) {
                common::log::error(kMonitorTarget, "Failed to send debounced events: {}", "channel closed");
            }
        },
        [](std::string error) {
            common::log::error(kMonitorTarget, "Filesystem monitoring error: {}", error);
        });
    if (watcher) {
        tasks_->watcher = std::move(*watcher);
    } else {
        tasks_->watcher_failure = watcher.error();
    }
    tasks_->intake = common::spawn([batches = tasks_->batches, raw = tasks_->raw]() -> Task<void> {
        common::log::debug(kMonitorTarget, "Starting filesystem event processing task");
        while (auto batch = co_await batches->receive()) {
            auto guard = co_await raw->lock.lock();
            for (auto& event : *batch) {
                common::log::trace(kMonitorTarget, "Processing filesystem event: {}", debug(event));
                raw->events.push_back(std::move(event));
            }
        }
    });
}

tl::expected<std::shared_ptr<Service>, Error> Service::create(server::UseLocalEmbedding use_local,
                                                              ServiceOptions options) {
    auto service = std::make_shared<Service>(std::move(use_local), std::move(options));
    if (service->tasks_->watcher_failure) {
        return tl::unexpected(Error{Error::Kind::Watcher, *service->tasks_->watcher_failure});
    }
    return service;
}

Task<tl::expected<void, Error>> Service::watch_path(std::filesystem::path path) {
    common::log::info(kMonitorTarget, "Starting to watch path: {}", text_of(path));
    auto guard = co_await tasks_->watcher_lock.lock();
    tl::expected<void, std::string> watched = tl::unexpected(std::string("no folder watcher"));
    if (tasks_->watcher) {
        // Walking a large tree for its folders is file-system work.
        watched = co_await common::blocking([&] { return tasks_->watcher->watch(path); });
    }
    if (!watched) {
        common::log::error(kMonitorTarget, "Failed to start watching path: {}", watched.error());
        co_return tl::unexpected(Error{Error::Kind::Watcher, watched.error()});
    }
    co_return tl::expected<void, Error>{};
}

Task<void> Service::rescan(EmbeddingQueue& queue, std::vector<std::filesystem::path> folders) {
    for (const auto& folder : folders) {
        common::log::info(kSyncTarget, "Rescanning watched folder: {}", text_of(folder));
        co_await queue_changes_below(*instance_.cache(), queue, folder);
        co_await scan_changed_below(*instance_.cache(), queue, folder);
        if (auto refreshed = co_await refresh_dir_cache(queue, folder); !refreshed) {
            common::log::error(kSyncTarget, "Failed to rescan watched folder {}: {}", text_of(folder),
                               refreshed.error().to_string());
        }
    }
}

Task<void> Service::follow_model(ProfileCache& cache, EmbeddingQueue& queue, SyncFolders& folders) {
    if (!options_.sources.model) {
        co_return;
    }
    const bool flag = cache.use_local->load();
    std::optional<std::string> before;
    std::string now;
    {
        std::lock_guard lock(tasks_->model_mutex);
        if (tasks_->model && tasks_->model_flag == flag) {
            co_return;
        }
        now = options_.sources.model(flag);
        before = std::exchange(tasks_->model, now);
        tasks_->model_flag = flag;
    }
    if (!before || *before == now) {
        co_return;
    }
    common::log::info(kSyncTarget,
                      "Embedding model changed from {} to {}: stored embeddings dropped, watched folders "
                      "rescanned",
                      *before, now);
    co_await drop_embeddings(cache);
    std::vector<std::filesystem::path> watched;
    {
        auto guard = co_await folders.mutex.lock();
        watched = folders.folders;
    }
    co_await rescan(queue, std::move(watched));
}

Task<void> Service::monitor_task(std::shared_ptr<EmbeddingQueue> queue, std::shared_ptr<ProfileCache> cache,
                                 std::shared_ptr<SyncFolders> folders) {
    common::log::info(kSyncTarget, "Starting monitor task");
    std::vector<std::filesystem::path> saved;
    {
        auto guard = co_await folders->mutex.lock();
        saved = folders->folders;
    }
    std::vector<std::filesystem::path> watched;
    for (const auto& folder : saved) {
        common::log::info(kSyncTarget, "Monitoring folder: {}", text_of(folder));
        if (co_await watch_path(folder)) {  // a failure is logged there; the other folders go on
            watched.push_back(folder);
        }
    }
    // What went away while the program was not running, watched or not, is forgotten; what changed is
    // found by one scan of each folder, and what is known already is not embedded again.
    if (const auto gone = co_await drop_gone(*cache); gone.entries || gone.profiles) {
        common::log::info(kSyncTarget,
                          "Dropped {} entries and {} profiles of files and folders that are gone",
                          gone.entries, gone.profiles);
    }
    co_await rescan(*queue, std::move(watched));
    common::log::info(kMonitorTarget, "Starting monitor processing loop");
    common::log::debug(kMonitorTarget, "Creating new event stream");
    common::Interval every(kPassInterval, *options_.clock);
    for (;;) {
        co_await every.tick();
        if (tasks_->stopping->load()) {
            co_return;
        }
        co_await follow_model(*cache, *queue, *folders);
        // Every event waiting at the tick is taken: the tick paces the looks, not the work. The raw events'
        // lock is held until their entries are queued, so that a save finds each change in one place.
        auto raw_guard = co_await tasks_->raw->lock.lock();
        if (tasks_->raw->events.empty()) {
            continue;
        }
        std::deque<WatchEvent> events;
        events.swap(tasks_->raw->events);
        std::vector<DirEntry> entries;
        std::vector<std::filesystem::path> moved_roots;
        {
            auto known_guard = co_await cache->entries_lock.read();
            const auto known = [&](const std::filesystem::path& path) -> const DirEntry* {
                auto it = cache->entries.find(path_key(path));
                return it == cache->entries.end() ? nullptr : &it->second;
            };
            for (const auto& raw : events) {
                common::log::trace(kMonitorTarget, "Yielding event from stream: {}", debug(raw));
                common::log::debug(kMonitorTarget, "Processing raw event: {}", debug(raw));
                if (raw.kind == WatchEvent::Kind::RootMoved) {
                    moved_roots.push_back(raw.paths.front());
                }
                auto more = entries_for(raw, known);
                std::move(more.begin(), more.end(), std::back_inserter(entries));
            }
        }
        {
            auto guard = co_await queue->mutex.lock();
            queue->append(entries);
        }
        raw_guard.unlock();
        for (const auto& entry : entries) {
            if (entry.is_separator()) {
                continue;
            }
            common::log::trace(kMonitorTarget, "Added entry to processing queue");
            if (options_.on_queued) {
                options_.on_queued(entry);
            }
        }
        for (const auto& root : moved_roots) {
            common::log::warn(kMonitorTarget,
                              "Watched folder {} was moved away: no longer watched, its entries dropped",
                              text_of(root));
            auto guard = co_await folders->mutex.lock();
            std::erase_if(folders->folders,
                          [&](const std::filesystem::path& folder) { return same_folder(folder, root); });
        }
    }
}

// After start(), stop() must have run: the tasks use the service.
Service::~Service() {
    if (tasks_->watcher) {
        tasks_->watcher->stop();
    }
    tasks_->batches->close();
}

void Service::start() {
    common::log::info(kSyncTarget, "Starting profile synchronization tasks");
    auto queue = instance_.queue();
    auto cache = instance_.cache();
    tasks_->queue = queue;
    tasks_->monitor = common::spawn([this, queue, cache, folders = instance_.sync_folders()] {
        return monitor_task(queue, cache, folders);
    });
    tasks_->embedding = common::spawn([this, queue, cache] { return embedding_task(queue, cache); });
    tasks_->profile =
        common::spawn([this, cache, stopping = tasks_->stopping] { return profile_task(cache, stopping); });
}

Task<void> Service::stop() {
    tasks_->stopping->store(true);
    tasks_->pace->stopped = true;
    tasks_->pace->stop.notify_waiters();
    if (tasks_->queue) {
        tasks_->queue->stopped->store(true);
    }
    {
        auto guard = co_await tasks_->watcher_lock.lock();
        if (tasks_->watcher) {
            tasks_->watcher->stop();
        }
    }
    tasks_->batches->close();
    for (auto* task : {&tasks_->intake, &tasks_->monitor}) {
        if (*task) {
            co_await (*task)->join();
            task->reset();
        }
    }
    if (tasks_->embedding) {
        co_await tasks_->embedding->join();
        tasks_->embedding.reset();
    }
    if (tasks_->profile) {
        co_await tasks_->profile->join();
        tasks_->profile.reset();
    }
}

Task<tl::expected<std::filesystem::path, Error>> Service::model_file() const {
    auto dir = options_.state_dir ? options_.state_dir() : sync_state_dir();
    if (!dir) {
        co_return tl::unexpected(dir.error());
    }
    co_return *dir / kModelFile;
}

Task<void> Service::check_stored_model() {
    if (!options_.sources.model) {
        co_return;
    }
    const bool flag = instance_.use_local()->load();
    std::string now = options_.sources.model(flag);
    std::string stored;
    if (auto path = co_await model_file()) {
        if (auto bytes = co_await read_state_file(*path, kModelFileLimit)) {
            stored = std::move(*bytes);
        }
    }
    // A state from before the model was recorded is taken as made by the current model.
    if (!stored.empty() && stored != now) {
        common::log::info(kSyncTarget,
                          "Embedding model changed from {} to {}: stored embeddings dropped, watched folders "
                          "rescanned",
                          stored, now);
        co_await drop_embeddings(*instance_.cache());
    }
    std::lock_guard lock(tasks_->model_mutex);
    tasks_->model = std::move(now);
    tasks_->model_flag = flag;
}

Task<void> Service::load_sync_state() {
    co_await instance_.load_cached_state();
    // The watched folders are rescanned when the tasks start.
    co_await check_stored_model();
}

Task<tl::expected<void, Error>> Service::save_sync_state() {
    PendingWork pending;
    pending.front = [tasks = tasks_.get()] {
        std::lock_guard lock(tasks->in_flight_mutex);
        const auto& chunk = tasks->in_flight;
        const auto rest =
            chunk.begin() + static_cast<std::ptrdiff_t>(std::min(tasks->in_flight_done, chunk.size()));
        if (std::none_of(rest, chunk.end(), [](const DirEntry& e) { return !e.is_separator(); })) {
            return std::vector<DirEntry>{};
        }
        return std::vector<DirEntry>(rest, chunk.end());
    };
    {
        // Not queued yet: no entry is known to the conversion, so no old path is removed on their account.
        auto guard = co_await tasks_->raw->lock.lock();
        for (const auto& raw : tasks_->raw->events) {
            auto entries =
                entries_for(raw, [](const std::filesystem::path&) -> const DirEntry* { return nullptr; });
            std::move(entries.begin(), entries.end(), std::back_inserter(pending.back));
        }
    }
    auto saved = co_await instance_.save_sync_state(std::move(pending));
    if (!saved) {
        co_return saved;
    }
    std::optional<std::string> model;
    {
        std::lock_guard lock(tasks_->model_mutex);
        model = tasks_->model;
    }
    if (!model) {
        co_return saved;
    }
    auto path = co_await model_file();
    if (!path) {
        co_return tl::unexpected(path.error());
    }
    auto written = co_await common::blocking([&] { return common::fs::atomic_write(*path, *model); });
    if (!written) {
        co_return tl::unexpected(Error{Error::Kind::Io, common::fs::to_string(written.error())});
    }
    co_return saved;
}

Task<void> Service::embedding_task(std::shared_ptr<EmbeddingQueue> queue,
                                   std::shared_ptr<ProfileCache> cache) {
    common::log::info(kSyncTarget, "Starting embedding computation task");
    common::log::info(kQueueTarget, "Starting embedding computation");
    // The chunk becomes the work in progress while the queue's lock is held, so that a save finds it in one
    // of the two.
    ChunkStream stream(queue, *options_.clock, [tasks = tasks_.get()](const std::vector<DirEntry>& chunk) {
        std::lock_guard lock(tasks->in_flight_mutex);
        tasks->in_flight = chunk;
        tasks->in_flight_done = 0;
    });
    while (auto chunk = co_await stream.next()) {
        common::log::debug(kQueueTarget, "Processing chunk of {} entries", chunk->size());
        common::log::info(kQueueTarget, "write the current chunks");
        {
            auto guard = co_await cache->chunks_lock.write();
            cache->current_chunks = *chunk;
        }
        // Until an entry is stored it is saved with the queue.
        auto done_with = [this](std::size_t count) {
            std::lock_guard lock(tasks_->in_flight_mutex);
            tasks_->in_flight_done = count;
        };
        const bool live = std::any_of(chunk->begin(), chunk->end(), [](const DirEntry& e) {
            return e.event_kind.kind != SyncEventKind::Refresh && e.event_kind.kind != SyncEventKind::Gap;
        });
        if (live) {
            const std::size_t size = chunk->size();
            co_await process_update_chunk(std::move(*chunk), cache, queue, options_.sources,
                                          options_.on_stored);
            if (!queue->stopped->load()) {
                done_with(size);
            }
            continue;
        }
        std::size_t done = 0;
        for (auto& entry : *chunk) {
            if (entry.is_separator()) {
                done_with(++done);
                continue;
            }
            if (queue->stopped->load()) {
                break;
            }
            const std::string key = path_key(entry.path);
            if (entry.type == EntryType::Directory) {
                co_await settle_children(*cache, *queue, entry);
            }
            bool present = false;
            bool relisted = false;
            {
                auto guard = co_await cache->entries_lock.read();
                auto it = cache->entries.find(key);
                // An entry whose embedding failed is tried again, unless the endpoint refused the file for
                // good as it is; a file that changed since its embedding is embedded again.
                present = it != cache->entries.end() && made_from(it->second, entry.modified, entry.size) &&
                          (it->second.embedding ||
                           refused_unchanged(cache->failures, key, entry.modified, entry.size));
                relisted = present && entry.type == EntryType::Directory &&
                           !same_children(it->second.children, entry.children);
            }
            if (relisted) {
                // A folder known already with other children than on disk now: its list is the scan's, and
                // its profile is computed again; what it listed before that is gone is forgotten.
                std::vector<Child> before;
                {
                    auto guard = co_await cache->entries_lock.write();
                    if (auto it = cache->entries.find(key); it != cache->entries.end()) {
                        before = it->second.children.value_or(std::vector<Child>{});
                        it->second.children = entry.children;
                    }
                }
                co_await mark_stale(*cache, key);
                co_await forget_gone(*cache, before, entry.children);
                done_with(++done);
                continue;
            }
            if (present) {
                common::log::info(kQueueTarget, "Skipping already processed entry: {}", text_of(entry.path));
                done_with(++done);
                continue;
            }
            // The embedding is computed without the map's lock, which is taken only to insert.
            auto embedded = co_await compute_entry_embedding(std::move(entry), cache->use_local->load(),
                                                             options_.sources);
            // An entry the map cannot hold is left out.
            co_await store_embedded(*cache, std::move(embedded), options_.on_stored);
            done_with(++done);
        }
        common::log::info(kQueueTarget, "this batch chunks is computed, clear the current chunks");
        auto guard = co_await cache->chunks_lock.write();
        cache->current_chunks.clear();
    }
}

Task<void> Service::profile_task(std::shared_ptr<ProfileCache> cache,
                                 std::shared_ptr<std::atomic<bool>> stopping) {
    common::log::info(kSyncTarget, "Starting profile computation task");
    common::Interval every(kProfileInterval, *options_.clock);
    for (;;) {
        co_await every.tick();
        if (stopping->load()) {
            co_return;
        }
        if (tasks_->queue) {
            co_await retry_failed(*cache, *tasks_->queue, *options_.clock);
        }
        auto entries = co_await cache->entries_lock.read();
        // Folders without a profile, and those whose children changed since theirs was made, with the
        // number of that change.
        std::vector<std::pair<const DirEntry*, std::uint64_t>> unprofiled;
        {
            auto profiles = co_await cache->profiles_lock.read();
            for (const auto& [key, entry] : cache->entries) {
                if (entry.type != EntryType::Directory) {
                    continue;
                }
                auto stale = cache->profiles.contains(key) ? cache->stale.find(key) : cache->stale.end();
                if (cache->profiles.contains(key) && stale == cache->stale.end()) {
                    continue;
                }
                // A folder whose embeddings failed, or one with a child whose embedding can still come,
                // waits for them rather than get a profile without them.
                if (!unprepared_reason(entry, cache->entries, cache->failures) &&
                    !waiting_child(entry, cache->entries, cache->failures)) {
                    unprofiled.emplace_back(&entry, stale == cache->stale.end() ? 0 : stale->second);
                }
            }
        }
        for (const auto& [dir, change] : unprofiled) {
            if (stopping->load()) {
                co_return;
            }
            auto vectors =
                co_await common::blocking([&] { return compute_dir_profile(*dir, cache->entries); });
            const std::string key = path_key(dir->path);
            // A folder that yields nothing gets an empty profile, so that it is not computed every 2 s.
            DirProfile profile{key, vectors.value_or(std::vector<Vector>{})};
            {
                auto guard = co_await cache->profiles_lock.write();
                cache->profiles.insert_or_assign(key, profile);
                // A change that came while it was computed makes it stale still.
                if (auto stale = cache->stale.find(key);
                    stale != cache->stale.end() && stale->second <= change) {
                    cache->stale.erase(stale);
                }
            }
            common::log::info(kSyncTarget, "Computed dir profile for {}", key);
            if (options_.on_profile) {
                options_.on_profile(key, profile);
            }
        }
    }
}

Task<tl::expected<void, Error>> Service::watch_folder(std::string path) {
    const std::filesystem::path folder = normal_path(path);
    common::log::info(kSyncTarget, "Starting to monitor directory: {}", text_of(folder));
    // The watch comes first and the scan after, so that what arrives during the scan is seen by one or the
    // other. Anything but a folder is refused by the scan before anything is watched; a watch that fails
    // leaves the folder scanned and listed.
    std::error_code ec;
    const bool is_folder = std::filesystem::is_directory(folder, ec);
    auto watched = is_folder ? co_await watch_path(folder) : tl::expected<void, Error>{};
    common::log::info(kSyncTarget, "Refreshing directory: {}", text_of(folder));
    if (auto refreshed = co_await refresh_dir_cache(*instance_.queue(), folder); !refreshed) {
        if (is_folder && watched) {
            auto guard = co_await tasks_->watcher_lock.lock();
            (void)tasks_->watcher->unwatch(folder);
        }
        co_return refreshed;
    }
    {
        auto guard = co_await instance_.sync_folders()->mutex.lock();
        auto& folders = instance_.sync_folders()->folders;
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    common::log::info(kSyncTarget, "Refresh completed for: {}", text_of(folder));
    co_return watched;
}

Task<void> Service::unwatch_folder(std::string given) {
    common::log::info(kSyncTarget, "Stopping monitoring for path: {}", given);
    const std::string path = normal_path(given).native();
    {
        auto guard = co_await instance_.sync_folders()->mutex.lock();
        std::erase_if(instance_.sync_folders()->folders,
                      [&](const std::filesystem::path& folder) { return same_folder(folder, path); });
    }
    auto guard = co_await tasks_->watcher_lock.lock();
    if (tasks_->watcher) {
        if (auto removed = tasks_->watcher->unwatch(path); !removed) {
            common::log::error(kSyncTarget, "Failed to unwatch path: {}", removed.error());
        }
    }
}

Task<std::vector<std::filesystem::path>> Service::sync_folders() {
    auto guard = co_await instance_.sync_folders()->mutex.lock();
    co_return instance_.sync_folders()->folders;
}

Task<std::vector<server::ChunkEntry>> Service::current_chunk() {
    const auto cache = instance_.cache();
    auto guard = co_await cache->chunks_lock.read();
    std::vector<server::ChunkEntry> out;
    for (const auto& entry : cache->current_chunks) {
        out.push_back({entry.path, entry.type, entry.event_kind.kind, entry.event_kind.previous});
    }
    common::log::info(kSyncTarget, "found {} chunks", out.size());
    co_return out;
}

Task<std::vector<DirectoryCandidate>> Service::get_dir_embeddings(std::vector<std::filesystem::path> dirs) {
    common::log::info(kSyncTarget, "Getting embeddings for {} directories", dirs.size());
    if (dirs.empty()) {
        co_return std::vector<DirectoryCandidate>{};
    }
    common::Clock& clock = *options_.clock;
    RefreshPasses passes(dirs, instance_, clock);
    const auto start = clock.now();
    for (;;) {
        if (clock.now() - start > kTotalTimeout) {
            common::log::warn(kSyncTarget, "Total timeout reached, stopping refresh attempts");
            break;
        }
        co_await passes.pass();
        if (passes.all_done()) {
            break;
        }
        co_await clock.sleep_for(kPassInterval);
    }
    const auto cache = instance_.cache();
    auto entries = co_await cache->entries_lock.read();
    auto profiles = co_await cache->profiles_lock.read();
    co_return directory_candidates(dirs, cache->profiles, cache->entries);
}

Task<void> Service::add_files_to_cache(std::vector<std::filesystem::path> files) {
    const auto cache = instance_.cache();
    const bool use_local = cache->use_local->load();
    std::vector<std::filesystem::path> fresh;
    {
        auto guard = co_await cache->entries_lock.read();
        for (const auto& file : files) {
            // A file whose embedding failed before is embedded again, unless refused for good as it is; a
            // file that changed since its embedding is embedded again.
            if (cached(file, cache->entries, cache->failures) == Cached::No) {
                fresh.push_back(file);
            }
        }
    }
    common::log::info(kSyncTarget, "Adding {} files to cache", fresh.size());
    // At most 8 documents are read and embedded at once; the results keep the input order.
    auto permits = std::make_shared<common::Semaphore>(kParallelEmbeddings);
    std::vector<common::JoinHandle<std::optional<EmbeddedEntry>>> running;
    for (const auto& file : fresh) {
        running.push_back(common::spawn(
            [permits, file, use_local, sources = tasks_->direct]() -> Task<std::optional<EmbeddedEntry>> {
                auto admitted = admit_entry(cache_entry(file));
                if (!admitted) {
                    co_return std::nullopt;
                }
                auto permit = co_await permits->acquire();
                co_return co_await compute_entry_embedding(std::move(*admitted), use_local, sources);
            }));
    }
    std::vector<EmbeddedEntry> computed;
    for (auto& task : running) {
        if (auto entry = co_await task.join()) {
            computed.push_back(std::move(*entry));
        }
    }
    common::log::debug(kSyncTarget, "computed_entries: {}", computed.size());
    for (auto& entry : computed) {
        co_await store_embedded(*cache, std::move(entry), options_.on_stored);
    }
    common::log::info(kSyncTarget, "Adding {} files to cache Done", debug_list(fresh));
}

Task<tl::expected<server::BestDirs, Error>> Service::find_best_dirs(std::vector<std::filesystem::path> files,
                                                                    std::string target) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto opened = co_await open_search(files, target);
    if (!opened) {
        co_return tl::unexpected(opened.error());
    }
    auto& [kept, dirs] = *opened;
    // The refresh and the fill run side by side on this request's task; both end before any match.
    std::vector<DirectoryCandidate> candidates =
        co_await (get_dir_embeddings(dirs) && add_files_to_cache(kept));
    const MatchIndex index(std::move(candidates));
    server::BestDirs best;
    const auto cache = instance_.cache();
    for (const auto& file : kept) {
        auto guard = co_await cache->entries_lock.read();
        const std::string key = path_key(file);
        auto it = cache->entries.find(key);
        if (it != cache->entries.end() && it->second.embedding) {
            const Match match = best_directory_match(*it->second.embedding, index);
            common::log::info(kSyncTarget, "Best match for {} is {} with score {}", text_of(file), match.name,
                              match.score);
            best[key] = match.name;
        } else if (it != cache->entries.end()) {
            // Its embedding failed in this call: no folder for now, another try next time.
            common::log::warn(kSyncTarget, "No embedding found for file: {}", text_of(file));
            best[key] = "";
        } else {
            common::log::warn(kSyncTarget, "No embedding found for file: {}", text_of(file));
            best[key] = "default";
        }
    }
    co_return best;
}

Task<EmbeddedEntry> Service::add_file(std::filesystem::path file) {
    common::log::info(kSyncTarget, "add file {}", text_of(file));
    const auto cache = instance_.cache();
    const std::string key = path_key(file);
    {
        auto guard = co_await cache->entries_lock.read();
        switch (cached(file, cache->entries, cache->failures)) {
            case Cached::Embedded:
                common::log::info(kSyncTarget, "file {} is cached, will not compute", text_of(file));
                co_return EmbeddedEntry{cache->entries.at(key), {}};
            case Cached::Refused:
                common::log::info(kSyncTarget, "file {} was refused by the endpoint, will not compute",
                                  text_of(file));
                co_return EmbeddedEntry{cache->entries.at(key), cache->failures.at(key).reason, true};
            case Cached::No:
                break;
        }
    }
    // A stored entry without an embedding failed before and is embedded again, and one made of an earlier
    // state of the file is made again.
    auto admitted = admit_entry(cache_entry(file));
    if (!admitted) {
        co_return EmbeddedEntry{cache_entry(file), "the path has no UTF-8 form"};
    }
    EmbeddedEntry embedded =
        co_await compute_entry_embedding(std::move(*admitted), cache->use_local->load(), tasks_->direct);
    common::log::info(kSyncTarget, "add file {}, embedding computed done", text_of(file));
    co_await store_embedded(*cache, embedded, options_.on_stored);
    if (embedded.missing) {
        embedded.failure = "the file is gone";
    }
    co_return embedded;
}

Task<tl::expected<server::ItemStream, Error>> Service::find_best_dir_stream(
    std::vector<std::filesystem::path> files, std::filesystem::path target) {
    auto opened = co_await open_search(files, target);
    if (!opened) {
        co_return tl::unexpected(opened.error());
    }
    auto& [kept, dirs] = *opened;
    struct State {
        std::unique_ptr<RefreshProgress> progress;
        std::vector<std::filesystem::path> dirs;
        std::vector<std::filesystem::path> files;
        std::size_t next_file = 0;
        std::optional<MatchIndex> index;
        bool usable = false;  // a candidate has a vector a file can score against
    };
    auto state = std::make_shared<State>();
    state->progress = std::make_unique<RefreshProgress>(dirs, instance_, *options_.clock);
    state->dirs = std::move(dirs);
    state->files = std::move(kept);
    co_return server::ItemStream([this, state]() -> Task<std::optional<server::StreamItem>> {
        if (state->progress) {
            // The folders it gave up on show through the files' items.
            while (auto step = co_await state->progress->next()) {
                if (step->is_progress()) {
                    common::log::error(kSyncTarget, "sennd Process({}, {})", step->finished, step->total);
                    co_return process_item(step->finished, step->total);
                }
            }
            state->progress.reset();
            const auto cache = instance_.cache();
            auto entries = co_await cache->entries_lock.read();
            auto profiles = co_await cache->profiles_lock.read();
            state->index.emplace(directory_candidates(state->dirs, cache->profiles, cache->entries));
            state->usable = has_usable_vector(state->index->candidates());
        }
        if (state->next_file >= state->files.size()) {
            co_return std::nullopt;
        }
        EmbeddedEntry embedded = co_await add_file(state->files[state->next_file++]);
        const DirEntry& entry = embedded.entry;
        std::string& failure = embedded.failure;
        common::log::info(kSyncTarget, "start find best dir for {}, dirs {}", text_of(entry.path),
                          state->index->candidates().size());
        if (failure.empty() && !state->usable) {
            failure = state->dirs.empty() ? "the target folder has no sub-folders"
                                          : "none of the target's folders has a profile";
        }
        Match match;
        if (entry.embedding) {
            match = best_directory_match(*entry.embedding, *state->index);
        }
        common::log::info(kSyncTarget, "Best match for {} is {} with score {}", text_of(entry.path),
                          match.name, match.score);
        Json item =
            classify_item(path_key(entry.path), match.name.empty() ? std::string() : path_key(match.name));
        if (!failure.empty()) {
            item["data"]["error"] = failure;
        }
        co_return item;
    });
}

Task<tl::expected<server::ItemStream, Error>> Service::embedding_dir_stream(std::filesystem::path dir) {
    common::log::info(kSyncTarget, "embedding dir {}", text_of(dir));
    if (!has_metadata(dir)) {
        common::log::error(kSyncTarget, "Target path does not exist: {}", text_of(dir));
        co_return tl::unexpected(Error{Error::Kind::NotDir, {}});
    }
    auto dirs = co_await list_subdirectories(dir);
    if (!dirs) {
        co_return tl::unexpected(dirs.error());
    }
    auto progress = std::make_shared<RefreshProgress>(std::move(*dirs), instance_, *options_.clock);
    co_return server::ItemStream([progress]() -> Task<std::optional<server::StreamItem>> {
        auto step = co_await progress->next();
        if (!step) {
            co_return std::nullopt;
        }
        if (step->given_up) {
            common::log::warn(kSyncTarget, "embedding failed for {}: {}", text_of(step->given_up->first),
                              step->given_up->second);
            co_return failed_item(step->given_up->first, step->given_up->second);
        }
        if (step->refused) {
            co_return refused_item(step->refused->first, step->refused->second);
        }
        common::log::info(kSyncTarget, "embedding process Process({}, {})", step->finished, step->total);
        co_return process_item(step->finished, step->total);
    });
}

server::ProfileSyncFactory service_factory(ServiceOptions options) {
    return [options](server::UseLocalEmbedding use_local)
               -> tl::expected<std::shared_ptr<server::ProfileSyncService>, server::ProfileSyncError> {
        auto service = Service::create(std::move(use_local), options);
        if (!service) {
            return tl::unexpected(service.error());
        }
        return std::shared_ptr<server::ProfileSyncService>(std::move(*service));
    };
}

server::ProfileSyncFactory service_factory() {
    return service_factory(ServiceOptions{});
}

}  // namespace profile_sync
