// Entry embeddings and a folder profile from a real llama-server with the tiny embedding model.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/http.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/document.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/profiles.hpp"
#include "profile_sync/service.hpp"
#include "server/router.hpp"
#include "server/state.hpp"
#include "test_support/files.hpp"
#include "test_support/llama_server.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

// Runs the path from document to folder profile by hand, without the service: each file is
// embedded through the server, stored in the entry map under its key, and the folder's profile is
// then computed from that map.
TEST(LlamaServer, AThreeDocumentFolderGetsThreeVectorsOfTheModelsLength) {
    test_support::LlamaServer server("embedding.gguf", true);
    // Stops here with the server's own message, as nothing below can work without it.
    ASSERT_TRUE(server.ready()) << server.failure();
    model_hub::EmbeddingCache cache;
    EmbeddingSources sources;
    sources.text = [](std::filesystem::path path) {
        return document_text(std::move(path), DocumentSource{});
    };
    // The closure holds the server and the cache by reference, and the coroutine reads them
    // through the closure. All of them are locals of the test, and block_on finishes the work
    // before they go away.
    sources.embed = [&](std::string text,
                        bool use_local) -> boost::asio::awaitable<tl::expected<Vector, Error>> {
        model_hub::EmbeddingEndpoint endpoint{server.base(), "", "embedding"};
        model_hub::CallOptions options;
        auto v =
            co_await model_hub::compute_text_embedding(cache, std::move(endpoint), std::move(text), use_local,
                                                       std::move(options), "profile_sync::queue");
        if (!v) {
            // The hub's error is turned into this library's own error type, keeping its text.
            co_return tl::unexpected(Error{Error::Kind::Embedding, v.error().text});
        }
        co_return std::move(*v);
    };

    test_support::TempDir dir;
    const std::filesystem::path fixtures = CARRISK_FIXTURES;
    DirEntry folder;
    folder.path = dir.path();
    folder.name = file_name_key(dir.path());
    folder.type = EntryType::Directory;
    // The child list is optional, and the loop below appends through it, so it has to exist first.
    folder.children.emplace();
    EntryMap entries;
    for (const char* name : {"mixed.docx", "text15.pdf", "short_text.pdf"}) {
        std::filesystem::copy_file(fixtures / name, dir.path() / name);
        DirEntry file;
        file.path = dir.path() / name;
        file.name = name;
        // The entry is moved in and comes back in the result, with its embedding when one could be
        // computed.
        file = common::block_on(compute_entry_embedding(std::move(file), true, sources)).entry;
        ASSERT_TRUE(file.embedding.has_value()) << name;
        ASSERT_EQ(file.embedding->size(), 64U) << name;
        // Must come before the next line, which moves the entry and its path away.
        folder.children->emplace_back(file.path, EntryType::File);
        // std::move is only a cast here; the key is computed before the assignment takes the
        // entry's contents.
        entries[path_key(file.path)] = std::move(file);
    }
    auto profile = compute_dir_profile(folder, entries);
    ASSERT_TRUE(profile.has_value());
    // Three distinct vectors give three centres. If two of the documents had equal embeddings, the
    // duplicate would be dropped and the profile would have two.
    ASSERT_EQ(profile->size(), 3U);
    for (const auto& v : *profile) {
        EXPECT_EQ(v.size(), 64U);
    }
}

// Drives the whole service: folders on disk are profiled, a request is answered through the
// router, and the saved state is read back to check the stored vectors.
TEST(LlamaServer, CachedCategorizeAnswersAndStoresProfilesOfTheModelsLength) {
    test_support::LlamaServer server("embedding.gguf", true);
    ASSERT_TRUE(server.ready()) << server.failure();
    test_support::TempDir tmp;
    model_hub::EmbeddingCache cache;
    ServiceOptions options;
    // The directory is captured by value, so the closure does not depend on the temporary
    // directory object. The saved state is later read from this same place.
    options.state_dir = [dir = tmp.path()] { return tl::expected<std::filesystem::path, Error>(dir); };
    options.sources.text = [](std::filesystem::path path) {
        return document_text(std::move(path), DocumentSource{});
    };
    // The server and the cache are captured by reference. Both are declared before the service and
    // so are destroyed after this function's handle to it.
    options.sources.embed = [&](std::string text,
                                bool use_local) -> boost::asio::awaitable<tl::expected<Vector, Error>> {
        model_hub::EmbeddingEndpoint endpoint{server.base(), "", "embedding"};
        model_hub::CallOptions call;
        auto v = co_await model_hub::compute_text_embedding(
            cache, std::move(endpoint), std::move(text), use_local, std::move(call), "profile_sync::queue");
        if (!v) {
            co_return tl::unexpected(Error{Error::Kind::Embedding, v.error().text});
        }
        co_return std::move(*v);
    };
    auto service = std::make_shared<Service>(std::make_shared<std::atomic<bool>>(false), std::move(options));
    const std::filesystem::path fixtures = PROFILE_SYNC_FIXTURES;
    const auto target = tmp.path() / "target";
    std::filesystem::create_directories(target / "invoices");
    std::filesystem::create_directories(target / "recipes");
    std::filesystem::copy_file(fixtures / "invoice-march.docx", target / "invoices" / "march.docx");
    std::filesystem::copy_file(fixtures / "invoice-april.docx", target / "invoices" / "april.docx");
    std::filesystem::copy_file(fixtures / "recipe-soup.docx", target / "recipes" / "soup.docx");
    std::filesystem::copy_file(fixtures / "recipe-bread.docx", target / "recipes" / "bread.docx");
    // Lies beside the target folder and not in it, so the file to classify is not a child of
    // either profiled folder.
    std::filesystem::copy_file(fixtures / "invoice-new.docx", tmp.path() / "new.docx");

    // The factory ignores its argument and hands out the service built above, so the state uses
    // the sources and state directory set in this test.
    auto state = server::ServerState::create(conf::ServerMode::Local, false, [&](server::UseLocalEmbedding) {
        return tl::expected<std::shared_ptr<server::ProfileSyncService>, Error>(service);
    });
    ASSERT_TRUE(state.has_value());
    // Started before the request is sent, since the answer depends on profiles of the target's
    // folders.
    state->start_profile_sync();
    common::http::Router router =
        server::build_backend_router(server::RouterSettings{"/file", "/profile", 100}, {});
    router.with_state(*state);
    auto request = common::http::Request::from_target("POST", "/file/cached/categorize");
    request.headers.set("content-type", "application/json");
    request.body =
        nlohmann::json{{"files", {(tmp.path() / "new.docx").string()}}, {"target", target.string()}}.dump();
    // The request is handed straight to the router, so no listening socket is needed for the
    // backend itself.
    auto response = common::block_on(router.call(std::move(request)));
    const auto answer = nlohmann::json::parse(std::get<std::string>(response.body));
    EXPECT_EQ(response.status, 200) << answer.dump();
    EXPECT_EQ(answer["message"], "Classify Success");
    // The answer's data is keyed by the path as it was sent.
    EXPECT_TRUE(answer["data"].contains((tmp.path() / "new.docx").string()));

    // The state is saved while the service is still running, then the service is stopped, and the
    // file is read after both have finished.
    ASSERT_TRUE(common::block_on(state->save_server_state()).has_value());
    common::block_on(state->stop_profile_sync());
    auto saved = decode_cache(as_bytes(test_support::read_file(tmp.path() / "embedding.bin")));
    ASSERT_TRUE(saved.has_value());
    const auto& profiles = saved->value.second;
    for (const auto& folder : {target / "invoices", target / "recipes"}) {
        // Profiles are filed under the folder's path key, so the lookup has to build the key in
        // the same way.
        ASSERT_TRUE(profiles.contains(path_key(folder))) << folder;
        const auto& vectors = profiles.at(path_key(folder)).vectors;
        // Without this check an empty profile would pass, as the loop below would have nothing to
        // compare.
        ASSERT_FALSE(vectors.empty());
        for (const auto& v : vectors) {
            EXPECT_EQ(v.size(), 64U);
        }
    }
}

}  // namespace
}  // namespace profile_sync
