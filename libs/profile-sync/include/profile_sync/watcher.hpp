// The folder watcher on Linux inotify: recursive watches, changes debounced for 200 ms per path, renames
// paired by their cookie, and the mapping of its events to the changes profile sync queues.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "profile_sync/records.hpp"

namespace profile_sync {

struct WatchEvent {
    enum class Kind {
        CreateFile,
        CreateFolder,
        Data,
        Metadata,
        RenameFrom,  // [old], the new side was not seen
        RenameTo,    // [new], the old side was not seen
        RenameBoth,  // [old, new]
        RemoveFile,
        RemoveFolder,
        RootMoved,  // [root]: a watched folder itself moved to a name the watcher was not told
    };
    Kind kind = Kind::Data;
    std::vector<std::filesystem::path> paths;
    std::chrono::steady_clock::time_point time;
};
// `WatchEvent { kind: Data, paths: ["/a"] }`
std::string debug(const WatchEvent& event);

// The debounce rules as a function of time and events: repeated changes of a path become one, a creation
// with changes stays a creation, a creation removed within the window gives nothing. A batch holds the
// events whose path has been quiet for the window, in the order of their first occurrence.
class Debouncer {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Debouncer(Clock::duration window = std::chrono::milliseconds(200)) : window_(window) {}

    void add(Clock::time_point now, WatchEvent event);
    std::vector<WatchEvent> take_ready(Clock::time_point now);
    // When the next event will be ready, if any waits.
    std::optional<Clock::time_point> next_ready() const;

  private:
    struct Pending {
        std::string key;
        WatchEvent event;
        Clock::time_point last;
    };
    Clock::duration window_;
    std::vector<Pending> pending_;
};

// Whether profile sync follows the event: at least one of its paths is supported.
bool is_supported_event(const WatchEvent& event);

// The change an event stands for, or nothing (each dropped event leaves one log line). A symbolic link is
// never followed nor taken for a file. A rename is judged by what its new path is on disk, not by the
// dots of its name: a folder is a renamed or new folder, a document a new file; a moved-away root is the
// removal of its folder. Logs under "profile_sync::monitor".
std::optional<FsEvent> to_fs_event(const WatchEvent& event);

// The old path of a completed rename whose new name makes no ModifyDirName: what was known under it is
// gone.
std::optional<std::filesystem::path> renamed_away(const WatchEvent& event);

class FolderWatcher {
  public:
    using Batch = std::function<void(std::vector<WatchEvent>)>;
    using Failure = std::function<void(std::string)>;

    // One inotify instance and one thread that reads it and hands out debounced batches on that thread.
    [[nodiscard]] static tl::expected<std::unique_ptr<FolderWatcher>, std::string> create(
        Batch on_batch, Failure on_error, std::chrono::milliseconds window = std::chrono::milliseconds(200));
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches the folder and every folder below it; on a failure what this call added is removed again.
    [[nodiscard]] tl::expected<void, std::string> watch(const std::filesystem::path& root);
    // Removes the watches of the folder and of every folder below it. A watched folder that is itself moved
    // away loses its watches and is reported as RootMoved.
    [[nodiscard]] tl::expected<void, std::string> unwatch(const std::filesystem::path& root);
    // Ends the thread; no callback runs after it returns.
    void stop();

  private:
    struct Impl;
    explicit FolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace profile_sync
