/*
 * Checks that ServerState either answers by itself or hands the call on to a profile-sync service,
 * depending on the mode it was created with. Each test builds a FakeProfileSync, passes it in
 * through a factory, drives the state with block_on, and then looks at the returned values, the
 * fake's recorded calls or the captured log. In Server mode the fake must stay untouched. In Local
 * mode results, errors and the embedding flag must pass between state and service unchanged. Log
 * checks depend on creating the Capture before the calls they count.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fake_profile_sync.hpp"
#include "server/state.hpp"

using common::log::Level;
using server::ChunkEntry;
using server::EntryType;
using Mode = conf::ServerMode;
using server::ProfileSyncError;
using server::ServerState;
using server::SyncEventKind;
using server::testing::FakeProfileSync;

namespace {

// Keeps the order of the records and drops their level, so comparing the result with a vector
// checks the number, order and text of one target's messages at once.
std::vector<std::string> messages(const common::log::Capture& capture, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.target == target) {
            out.push_back(r.message);
        }
    }
    return out;
}

}  // namespace

TEST(ServerState, ServerModeTouchesNothingAndRecordsTheModeOncePerCall) {
    auto fake = std::make_shared<FakeProfileSync>();
    common::log::Capture capture;
    // The flag is passed as true on purpose: Server mode must still report false, here and after
    // the setter is called further down.
    auto state = ServerState::create(Mode::Server, true, server::testing::factory_for(fake));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->use_local_embedding());
    EXPECT_EQ(state->profile_sync(), nullptr);

    state->start_profile_sync();
    common::block_on(state->load_server_state());
    EXPECT_TRUE(common::block_on(state->save_server_state()));
    EXPECT_TRUE(common::block_on(state->watch_folder("/tmp")));
    common::block_on(state->unwatch_folder("/tmp"));
    // Server mode answers nullopt, which callers can tell apart from the empty list that Local
    // mode gives when no folder is watched.
    EXPECT_EQ(common::block_on(state->watched_folders()), std::nullopt);
    EXPECT_EQ(common::block_on(state->current_chunk_entries()), std::nullopt);
    EXPECT_TRUE(common::block_on(state->find_best_dirs({"/a"}, "/t"))->empty());
    // Both stream calls must fail with the same text, so the embedding_dir_stream error also names
    // find_best_dir_stream.
    for (auto stream : {common::block_on(state->find_best_dir_stream({"/a"}, "/t")),
                        common::block_on(state->embedding_dir_stream("/t"))}) {
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().to_string(),
                  "profile-sync error. Can not invoke find_best_dir_stream in server mode");
    }
    state->set_use_local_embedding(true);
    EXPECT_FALSE(state->use_local_embedding());

    // Eleven matches the operations from start_profile_sync to set_use_local_embedding, both
    // stream calls included. Creating the state and reading use_local_embedding or profile_sync
    // add no record.
    EXPECT_EQ(messages(capture, "server::state"), std::vector<std::string>(11, "running at Server mode"));
    EXPECT_TRUE(fake->calls.empty());
}

TEST(ServerState, LocalModeForwardsAndSharesTheFlagWithTheService) {
    auto fake = std::make_shared<FakeProfileSync>();
    common::log::Capture capture;
    auto state = ServerState::create(Mode::Local, true, server::testing::factory_for(fake));
    ASSERT_TRUE(state);
    // The fake holds the same flag object as the state, so it has to be present before the loads
    // below dereference it.
    ASSERT_TRUE(fake->flag);
    EXPECT_TRUE(fake->flag->load());

    // A copy shares the flag instead of duplicating it: false written through the copy is seen by
    // the original and by the service.
    const ServerState copy = *state;
    copy.set_use_local_embedding(false);
    EXPECT_FALSE(fake->flag->load());
    EXPECT_FALSE(state->use_local_embedding());
    EXPECT_TRUE(capture.contains(Level::info, "server::state", "set use local embedding to false"));

    copy.start_profile_sync();
    common::block_on(copy.load_server_state());
    EXPECT_EQ(common::block_on(copy.watched_folders()), std::vector<std::filesystem::path>{});
    EXPECT_TRUE(common::block_on(copy.watch_folder("/w")));
    EXPECT_EQ(common::block_on(copy.watched_folders()), std::vector<std::filesystem::path>{"/w"});
    EXPECT_EQ(common::block_on(copy.find_best_dirs({"/f"}, "/t"))->at("/f"), "/t");
    EXPECT_TRUE(common::block_on(copy.find_best_dir_stream({"/f"}, "/t")));
    // Each watched_folders call shows up as one "sync_folders". Setting the flag leaves no entry,
    // because it reaches the service through the shared flag and not through a call.
    EXPECT_EQ(fake->calls,
              (std::vector<std::string>{"start", "load", "sync_folders", "watch /w", "sync_folders",
                                        "find_best_dirs /t", "find_best_dir_stream /t"}));
}

TEST(ServerState, StopReachesTheServiceOnlyInLocalMode) {
    // One fake serves both states, so the final list also proves that the Server-mode stop added
    // nothing before "start".
    auto fake = std::make_shared<FakeProfileSync>();
    auto server_mode = ServerState::create(Mode::Server, false, server::testing::factory_for(fake));
    ASSERT_TRUE(server_mode);
    common::block_on(server_mode->stop_profile_sync());
    EXPECT_TRUE(fake->calls.empty());
    auto local = ServerState::create(Mode::Local, false, server::testing::factory_for(fake));
    ASSERT_TRUE(local);
    local->start_profile_sync();
    common::block_on(local->stop_profile_sync());
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"start", "stop"}));
}

TEST(ServerState, LocalModePassesServiceErrorsThrough) {
    auto fake = std::make_shared<FakeProfileSync>();
    fake->save_failure = ProfileSyncError{ProfileSyncError::Kind::Io, "disk full"};
    fake->watch_failures["/f"] = ProfileSyncError{ProfileSyncError::Kind::NotDir, ""};
    auto state = ServerState::create(Mode::Local, false, server::testing::factory_for(fake));
    ASSERT_TRUE(state);
    EXPECT_EQ(common::block_on(state->save_server_state()).error().to_string(), "IO error disk full");
    EXPECT_EQ(common::block_on(state->watch_folder("/f")).error().to_string(), "Not a directory");

    auto failing = [](server::UseLocalEmbedding)
        -> tl::expected<std::shared_ptr<server::ProfileSyncService>, ProfileSyncError> {
        return tl::unexpected(ProfileSyncError{ProfileSyncError::Kind::Watcher, "inotify limit"});
    };
    // When the factory fails there is no state at all: create returns the factory's error.
    auto none = ServerState::create(Mode::Local, true, failing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "WatcherFs error inotify limit");
}

TEST(ServerState, CurrentChunkIsAbsentWhenEmptyAndCompleteOtherwise) {
    auto fake = std::make_shared<FakeProfileSync>();
    auto state = ServerState::create(Mode::Local, false, server::testing::factory_for(fake));
    ASSERT_TRUE(state);
    {
        // This capture ends with the block, so the later one is checked only against the call made
        // after the chunk is filled.
        common::log::Capture capture;
        EXPECT_EQ(common::block_on(state->current_chunk_entries()), std::nullopt);
        EXPECT_EQ(messages(capture, "server::state"),
                  (std::vector<std::string>{"running at Local mode", "current processing chunk is empty"}));
    }
    for (int i = 0; i < 4; ++i) {
        fake->chunk.push_back(
            ChunkEntry{"/f" + std::to_string(i), EntryType::File, SyncEventKind::Refresh, {}});
    }
    // The separator counts as an entry: four files and one separator give the length 5 in both the
    // result and the log.
    fake->chunk.push_back(ChunkEntry{"", EntryType::Separator, SyncEventKind::Gap, {}});
    common::log::Capture capture;
    auto entries = common::block_on(state->current_chunk_entries());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ(entries->back().type, EntryType::Separator);
    EXPECT_EQ((*entries)[2].path, "/f2");
    EXPECT_TRUE(capture.contains(Level::info, "server::state", "current processing chunk len 5"));
}
