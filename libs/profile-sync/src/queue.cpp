#include "profile_sync/queue.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "profile_sync/keys.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kQueueTarget = "profile_sync::queue";
constexpr std::string_view kMonitorTarget = "profile_sync::monitor";
constexpr std::string_view kUtilsTarget = "profile_sync::utils";

std::string text_of(const std::filesystem::path& path) {
    return common::fs::path_text(path);
}

Task<void> yield_once() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// One path the walk found, with what the listing told of it.
struct Walked {
    std::filesystem::path path;
    bool is_dir = false;                        // links followed
    std::optional<std::error_code> file_error;  // a file whose metadata could not be read
    std::optional<TimePoint> modified;
};

TimePoint modified_of(const struct stat& st) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool has_document_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    const std::string_view extension = name.substr(dot + 1);
    return extension == "pdf" || extension == "docx";
}

void log_support(const std::filesystem::path& path, bool supported) {
    if (common::log::enabled(common::log::Level::trace, kMonitorTarget)) {
        common::log::trace(kMonitorTarget, "Checking if path is supported: {}", text_of(path));
    }
    if (common::log::enabled(common::log::Level::debug, kMonitorTarget)) {
        common::log::debug(kMonitorTarget, "Path {} supported: {}", text_of(path), supported);
    }
}

// Lists one folder, as find does: names relative to the open folder, one stat per accepted file for its time
// and one more only where the listing's type does not settle what an entry is. A folder that cannot be read
// adds nothing, and the walk goes on; links are not followed into.
void list_into(const std::filesystem::path& dir, int depth, std::vector<Walked>& out) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) {
        return;
    }
    const int fd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::filesystem::path path = dir / name;
        bool is_dir = entry->d_type == DT_DIR;
        bool regular = entry->d_type == DT_REG;
        const bool real_dir = is_dir;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat followed {};
            const bool readable = ::fstatat(fd, entry->d_name, &followed, 0) == 0;
            is_dir = readable && S_ISDIR(followed.st_mode);
            regular = readable && S_ISREG(followed.st_mode);
        }
        const bool supported = is_dir || !regular || has_document_extension(name);
        log_support(path, supported);
        if (!supported) {
            continue;
        }
        Walked w;
        w.path = std::move(path);
        w.is_dir = is_dir;
        if (!is_dir) {
            struct stat own {};
            if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
                w.file_error = std::error_code(errno, std::system_category());
            } else {
                w.modified = modified_of(own);
            }
        }
        bool descend = real_dir;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat own {};
            descend = ::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
        }
        const std::filesystem::path child = w.path;
        out.push_back(std::move(w));
        if (depth < 2 && descend) {
            list_into(child, depth + 1, out);
        }
    }
    ::closedir(listing);
}

// "/w/" walks as "/w": its children's parent key must be the folder's own key.
std::filesystem::path without_trailing_separator(std::filesystem::path dir) {
    std::string text = dir.native();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace

bool is_supported_path(const std::filesystem::path& path) {
    common::log::trace(kMonitorTarget, "Checking if path is supported: {}", text_of(path));
    struct stat st {};
    const bool readable = ::stat(path.c_str(), &st) == 0;
    const bool supported = (readable && S_ISDIR(st.st_mode)) ||
                           has_document_extension(path.filename().native()) || !readable ||
                           !S_ISREG(st.st_mode);
    common::log::debug(kMonitorTarget, "Path {} supported: {}", text_of(path), supported);
    return supported;
}

void RefreshGraph::add_node(const std::string& key) {
    nodes_.try_emplace(key);
}

void RefreshGraph::add_edge(const std::string& child, const std::string& parent) {
    nodes_.try_emplace(child);
    Node& node = nodes_[parent];
    if (nodes_[child].dependents.insert(parent).second) {
        ++node.pending;
    }
}

std::vector<std::string> RefreshGraph::take_ready_layer() {
    std::vector<std::string> ready;
    for (const auto& [key, node] : nodes_) {
        if (node.pending == 0) {
            ready.push_back(key);
        }
    }
    for (const auto& key : ready) {
        auto node = nodes_.extract(key);
        for (const auto& dependent : node.mapped().dependents) {
            if (auto it = nodes_.find(dependent); it != nodes_.end() && it->second.pending > 0) {
                --it->second.pending;
            }
        }
    }
    return ready;
}

Task<tl::expected<void, Error>> refresh_dir_cache(EmbeddingQueue& queue, std::filesystem::path dir) {
    common::log::info(kQueueTarget, "Refreshing embedding cache for {}", text_of(dir));
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        common::log::error(kQueueTarget, "Path is not a directory: {}", text_of(dir));
        co_return tl::unexpected(Error{Error::Kind::NotDir, {}});
    }
    dir = without_trailing_separator(std::move(dir));
    // The walk is file-system work: it runs on the blocking pool.
    std::vector<Walked> found = co_await common::blocking([&] {
        std::vector<Walked> out;
        Walked root;
        root.path = dir;
        root.is_dir = true;
        out.push_back(root);
        list_into(dir, 1, out);
        return out;
    });

    EntryMap entries;
    std::map<std::string, std::vector<Child>> children;
    const std::string root_key = path_key(dir);
    for (const Walked& w : found) {
        common::log::debug(kQueueTarget, "Processing path: {}", text_of(w.path));
        if (w.file_error) {
            co_return tl::unexpected(Error{
                Error::Kind::WalkDir,
                fmt::format("IO error for operation on {}: {}", text_of(w.path), w.file_error->message())});
        }
        const std::string key = path_key(w.path);
        if (w.is_dir) {
            children.try_emplace(key);
        }
        if (key != root_key) {
            children[parent_key(w.path)].emplace_back(w.path,
                                                      w.is_dir ? EntryType::Directory : EntryType::File);
        }
        DirEntry entry;
        entry.name = file_name_key(w.path);
        entry.path = w.path;
        entry.modified = w.modified;
        entry.type = w.is_dir ? EntryType::Directory : EntryType::File;
        entry.event_kind = {SyncEventKind::Refresh, {}};
        entries.insert_or_assign(key, std::move(entry));
    }

    RefreshGraph graph;
    for (auto& [key, entry] : entries) {
        auto list = children.extract(key);
        if (list.empty()) {
            graph.add_node(key);
            continue;
        }
        graph.add_node(key);
        for (const auto& child : list.mapped()) {
            graph.add_edge(path_key(child.first), key);
        }
        entry.children = std::move(list.mapped());
    }
    std::vector<DirEntry> ordered;
    ordered.reserve(entries.size() + 4);
    for (;;) {
        const auto layer = graph.take_ready_layer();
        if (layer.empty()) {
            break;
        }
        for (const auto& key : layer) {
            if (auto it = entries.find(key); it != entries.end()) {
                if (auto admitted = admit_entry(std::move(it->second))) {
                    ordered.push_back(std::move(*admitted));
                }
                entries.erase(it);
            }
        }
        ordered.push_back(separator_entry());
    }
    auto guard = co_await queue.mutex.lock();
    for (auto& entry : ordered) {
        queue.entries.push_back(std::move(entry));
    }
    co_return tl::expected<void, Error>{};
}

Task<tl::expected<std::vector<std::filesystem::path>, Error>> list_subdirectories(std::filesystem::path dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        common::log::error(kUtilsTarget, "Path does not exist: {}", text_of(dir));
        co_return tl::unexpected(Error{Error::Kind::NotDir, {}});
    }
    common::log::debug(kUtilsTarget, "Listing directories under: {}", text_of(dir));
    co_return co_await common::blocking([&]() -> tl::expected<std::vector<std::filesystem::path>, Error> {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) {
            return tl::unexpected(Error{Error::Kind::Io, ec.message()});
        }
        std::vector<std::filesystem::path> out;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                return tl::unexpected(Error{Error::Kind::Io, ec.message()});
            }
            std::filesystem::path path = dir / it->path().filename();
            std::error_code dir_ec;
            if (std::filesystem::is_directory(path, dir_ec)) {
                out.push_back(std::move(path));
            }
        }
        if (ec) {
            return tl::unexpected(Error{Error::Kind::Io, ec.message()});
        }
        return out;
    });
}

ChunkStream::ChunkStream(std::shared_ptr<EmbeddingQueue> queue, common::Clock& clock)
    : queue_(std::move(queue)), interval_(std::chrono::seconds(1), clock) {}

Task<std::optional<std::vector<DirEntry>>> ChunkStream::next() {
    for (;;) {
        co_await interval_.tick();
        if (queue_->stopped->load()) {
            common::log::info(kQueueTarget, "Embedding queue stopped");
            co_return std::nullopt;
        }
        std::optional<std::vector<DirEntry>> chunk;
        {
            auto guard = co_await queue_->mutex.lock();
            auto& entries = queue_->entries;
            while (!entries.empty() && entries.front().is_separator()) {
                common::log::warn(kQueueTarget, "Dropping separator at the front of the queue");
                entries.pop_front();
            }
            if (entries.empty()) {
                common::log::trace(kQueueTarget, "Queue is empty");
            } else {
                auto end = std::find_if(entries.begin(), entries.end(),
                                        [](const DirEntry& e) { return e.is_separator(); });
                if (end == entries.end()) {
                    common::log::debug(kQueueTarget, "No complete chunks available");
                } else {
                    chunk.emplace(std::make_move_iterator(entries.begin()), std::make_move_iterator(end + 1));
                    entries.erase(entries.begin(), end + 1);
                    common::log::info(kQueueTarget, "found {} chunks", chunk->size());
                }
            }
        }
        if (chunk) {
            common::log::debug(kQueueTarget, "Yielding chunk of {} entries", chunk->size());
            co_return chunk;
        }
        co_await yield_once();
    }
}

}  // namespace profile_sync
