// A profile-sync double for tests: records the calls it gets and answers what the test set.
#pragma once

#include "common/async.hpp"
#include "server/profile_sync.hpp"

namespace server::testing {

// Stands in for the profile-sync service by logging calls and giving scripted answers. Every
// override first appends its name to one shared log, with the path or target where it has one, so
// a test can check both which calls came and their order. Watching and unwatching edit the folder
// list that sync_folders returns, while the chunk and the failures are set by the test. The
// factory below hands out the same double and stores the flag in it. Nothing is locked, so calls
// must not overlap on several threads.
class FakeProfileSync : public ProfileSyncService {
  public:
    std::vector<std::string> calls;
    std::vector<std::filesystem::path> folders;
    std::vector<ChunkEntry> chunk;
    // Folders whose watch fails, with the error.
    std::map<std::string, ProfileSyncError> watch_failures;
    std::optional<ProfileSyncError> save_failure;
    UseLocalEmbedding flag;

    void start() override { calls.push_back("start"); }
    Task<void> stop() override {
        calls.push_back("stop");
        co_return;
    }
    Task<void> load_sync_state() override {
        calls.push_back("load");
        co_return;
    }
    [[nodiscard]] Task<tl::expected<void, ProfileSyncError>> save_sync_state() override {
        calls.push_back("save");
        // The failure is copied, not consumed: each save fails until the test resets it.
        if (save_failure) {
            co_return tl::unexpected(*save_failure);
        }
        co_return tl::expected<void, ProfileSyncError>{};
    }
    [[nodiscard]] Task<tl::expected<void, ProfileSyncError>> watch_folder(std::string path) override {
        calls.push_back("watch " + path);
        // The lookup uses the path exactly as passed, without normalizing it. A failing watch is
        // still logged but leaves the folder list unchanged.
        if (auto it = watch_failures.find(path); it != watch_failures.end()) {
            co_return tl::unexpected(it->second);
        }
        // Watching the same path twice stores it twice.
        folders.emplace_back(path);
        co_return tl::expected<void, ProfileSyncError>{};
    }
    Task<void> unwatch_folder(std::string path) override {
        calls.push_back("unwatch " + path);
        // Both sides are normalized by text alone, without touching the disk: "/a/./b" removes
        // "/a/b", but "/a/b/" does not, since the trailing slash survives. Every matching entry
        // goes, duplicates included, and no match is not an error.
        std::erase_if(folders, [&](const std::filesystem::path& p) {
            return p.lexically_normal() == std::filesystem::path(path).lexically_normal();
        });
        co_return;
    }
    Task<std::vector<std::filesystem::path>> sync_folders() override {
        calls.push_back("sync_folders");
        co_return folders;
    }
    Task<std::vector<ChunkEntry>> current_chunk() override {
        calls.push_back("current_chunk");
        co_return chunk;
    }
    [[nodiscard]] Task<tl::expected<BestDirs, ProfileSyncError>> find_best_dirs(
        std::vector<std::filesystem::path> files, std::string target) override {
        calls.push_back("find_best_dirs " + target);
        BestDirs best;
        for (const auto& f : files) {
            // Every file is assigned to the target itself, so the result is predictable from the
            // arguments.
            best[f.string()] = target;
        }
        co_return best;
    }
    [[nodiscard]] Task<tl::expected<ItemStream, ProfileSyncError>> find_best_dir_stream(
        std::vector<std::filesystem::path>, std::filesystem::path target) override {
        calls.push_back("find_best_dir_stream " + target.string());
        // The stream is over at the first pull, so a consumer sees a successful but empty stream.
        co_return ItemStream([]() -> Task<std::optional<StreamItem>> { co_return std::nullopt; });
    }
    [[nodiscard]] Task<tl::expected<ItemStream, ProfileSyncError>> embedding_dir_stream(
        std::filesystem::path dir) override {
        calls.push_back("embedding_dir_stream " + dir.string());
        co_return ItemStream([]() -> Task<std::optional<StreamItem>> { co_return std::nullopt; });
    }
};

// A factory handing out the given double and keeping the flag it was built with.
inline ProfileSyncFactory factory_for(std::shared_ptr<FakeProfileSync> fake) {
    return
        [fake](
            UseLocalEmbedding flag) -> tl::expected<std::shared_ptr<ProfileSyncService>, ProfileSyncError> {
            // The test reads the flag through the double afterwards. A second call of the factory
            // replaces the flag and returns the same double again.
            fake->flag = std::move(flag);
            return fake;
        };
}

}  // namespace server::testing
