// Entry embeddings and a folder profile from a real llama-server with the tiny embedding model.

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/document.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/profiles.hpp"
#include "test_support/llama_server.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

TEST(LlamaServer, AThreeDocumentFolderGetsThreeVectorsOfTheModelsLength) {
    test_support::LlamaServer server("embedding.gguf", true);
    ASSERT_TRUE(server.ready()) << server.failure();
    model_hub::EmbeddingCache cache;
    EmbeddingSources sources;
    sources.text = [](std::filesystem::path path) {
        return document_text(std::move(path), DocumentSource{});
    };
    sources.embed = [&](std::string text,
                        bool use_local) -> boost::asio::awaitable<tl::expected<Vector, Error>> {
        model_hub::EmbeddingEndpoint endpoint{server.base(), "", "embedding"};
        model_hub::CallOptions options;
        auto v =
            co_await model_hub::compute_text_embedding(cache, std::move(endpoint), std::move(text), use_local,
                                                       std::move(options), "profile_sync::queue");
        if (!v) {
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
    folder.children.emplace();
    EntryMap entries;
    for (const char* name : {"mixed.docx", "text15.pdf", "short_text.pdf"}) {
        std::filesystem::copy_file(fixtures / name, dir.path() / name);
        DirEntry file;
        file.path = dir.path() / name;
        file.name = name;
        file = common::block_on(compute_entry_embedding(std::move(file), true, sources));
        ASSERT_EQ(file.embedding->size(), 64U) << name;
        folder.children->emplace_back(file.path, EntryType::File);
        entries[path_key(file.path)] = std::move(file);
    }
    auto profile = compute_dir_profile(folder, entries);
    ASSERT_TRUE(profile.has_value());
    ASSERT_EQ(profile->size(), 3U);
    for (const auto& v : *profile) {
        EXPECT_EQ(v.size(), 64U);
    }
}

}  // namespace
}  // namespace profile_sync
