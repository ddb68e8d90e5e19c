// The embedding queue's two sides: the directory refresh that appends a folder's entries in layers
// (children before the folders that hold them, a separator after each layer), and the chunk stream that
// takes them off the front chunk by chunk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/clock.hpp"
#include "common/async/interval.hpp"
#include "profile_sync/state.hpp"

namespace profile_sync {

// Whether profile sync follows a path: folders (links followed), files whose extension is exactly "pdf" or
// "docx", and paths that are not regular files (gone, or not inspectable). Logs under
// "profile_sync::monitor".
bool is_supported_path(const std::filesystem::path& path);

// A file's modification time as entries record it.
TimePoint modified_of(const struct stat& st);
// Records in the entry the file's modification time and size, what its embedding is made of.
void stamp(DirEntry& entry, const struct stat& st);
// Whether the entry was made of the file as it is now (`st`, or the time and size a scan saw): the same
// size and modification time. An entry without a size (from an older state file, or a folder's) counts by
// its time alone: made of the file unless that was written to later. Without a time on either side there
// is nothing to compare, and the entry counts as made of the file.
bool made_from(const DirEntry& entry, std::optional<TimePoint> modified, std::optional<std::uint64_t> size);
bool made_from(const DirEntry& entry, const struct stat& st);

// Which entries must be queued before which: an edge from a child to its folder. Layers come out in the
// keys' order. The refresh keys its graph by the rank of each path key among the walk's keys, which keeps
// that order without a string comparison per node; both forms are built in queue.cpp.
template <typename Key>
class LayerGraph {
  public:
    void add_node(const Key& key);
    void add_edge(const Key& child, const Key& parent);
    // The keys nothing waits for any more, removed; their folders each wait for one child less. Keys freed by
    // this call belong to the next one.
    std::vector<Key> take_ready_layer();

  private:
    struct Node {
        std::set<Key> dependents;
        std::size_t pending = 0;
    };
    std::map<Key, Node> nodes_;
};
extern template class LayerGraph<std::string>;
extern template class LayerGraph<std::uint32_t>;

using RefreshGraph = LayerGraph<std::string>;

// Scans the folder two levels deep (symbolic links left out with a DEBUG line, unreadable folders and paths
// that vanish meanwhile skipped) and appends its entries to the queue in one locked step, in layers closed
// by separators, the folder itself last. NotDir for anything but a folder; WalkDir when a file's metadata
// cannot be read for another reason than its removal, and then nothing is queued.
// Logs under "profile_sync::queue".
[[nodiscard]] Task<tl::expected<void, Error>> refresh_dir_cache(EmbeddingQueue& queue,
                                                                std::filesystem::path dir);

// The folder's immediate sub-directories in the order the system lists them; symbolic links are left out
// with a DEBUG line. Logs under "profile_sync::sync".
[[nodiscard]] Task<tl::expected<std::vector<std::filesystem::path>, Error>> list_subdirectories(
    std::filesystem::path dir);

// Chunks: the entries from the front up to and including the first separator, when at least one entry
// precedes it. An idle queue is looked at once per tick of one second; every complete chunk waiting at a
// tick is handed out, one per call, without waiting for further ticks. Ends when the queue's `stopped` is
// set. A separator at the front would stop all embedding; it is dropped with a WARN line.
class ChunkStream {
  public:
    // `on_taken` sees each chunk as it leaves the queue, under the queue's lock.
    ChunkStream(std::shared_ptr<EmbeddingQueue> queue, common::Clock& clock,
                std::function<void(const std::vector<DirEntry>&)> on_taken = {});
    [[nodiscard]] Task<std::optional<std::vector<DirEntry>>> next();

  private:
    std::shared_ptr<EmbeddingQueue> queue_;
    common::Interval interval_;
    std::function<void(const std::vector<DirEntry>&)> on_taken_;
    bool handed_out_ = false;
};

}  // namespace profile_sync
