/*
 * Checks how a directory entry gets its vector, first by calling compute_entry_embedding and then
 * by running the state program as a separate process. FakeEmbeddings supplies the two steps the
 * computation needs: text, which extracts a document locally, and embed, which asks the model hub
 * for a vector from a loopback fake. Its embed() drives both and blocks for the result. The fake's
 * vector depends on the text it is sent, so comparing vectors shows whether an entry was embedded
 * by its content or its name. Counting requests shows whether it was sent at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/async/runtime.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/document.hpp"
#include "test_support/backend_env.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The model hub's cached embedding against the fake, on a cache of the test's own.
struct FakeEmbeddings {
    test_support::OpenAiFake fake;
    // A cache for each fixture means that a vector computed in one test cannot save a request in
    // another, which would upset the request counts.
    model_hub::EmbeddingCache cache;
    EmbeddingSources sources;

    FakeEmbeddings() {
        sources.text = [](std::filesystem::path path) {
            return document_text(std::move(path), DocumentSource{});
        };
        // The coroutine reaches the captured pointer through the closure stored in sources, so
        // this object must stay alive and in place until the call has finished. embed() ensures
        // that by blocking.
        sources.embed = [this](std::string text,
                               bool use_local) -> boost::asio::awaitable<tl::expected<Vector, Error>> {
            // Named arguments: GCC 12 destroys braced temporaries of a co_await expression twice.
            model_hub::EmbeddingEndpoint endpoint{fake.url(), "k", "m"};
            model_hub::CallOptions options;
            auto v = co_await model_hub::compute_text_embedding(cache, std::move(endpoint), std::move(text),
                                                                use_local, std::move(options),
                                                                "profile_sync::queue");
            // The hub's error text is carried over into an error of kind Embedding, which is where
            // the "Embedding error " prefix checked below comes from.
            if (!v) {
                co_return tl::unexpected(Error{Error::Kind::Embedding, v.error().text});
            }
            co_return std::move(*v);
        };
    }
    // The false is the use_local flag, so requests go to the fake's endpoint; the debug record in
    // the first test shows the same value.
    EmbeddedEntry embed(DirEntry entry) {
        return common::block_on(compute_entry_embedding(std::move(entry), false, sources));
    }
};

DirEntry entry(std::filesystem::path path, EntryType type) {
    DirEntry e;
    // The name has to be taken before the next line moves the path away.
    e.name = path.filename().string();
    e.path = std::move(path);
    e.type = type;
    // A vector that no test expects as a result: if 42 is still there afterwards, the old
    // embedding was neither replaced nor cleared.
    e.embedding = Vector{42.0F};
    return e;
}

TEST(EntryEmbedding, FilesByTextFoldersByNameSeparatorsByNothing) {
    FakeEmbeddings embeddings;
    // The phrase stands in the text of mixed.docx and not in its name, so getting this vector back
    // proves that the document was embedded by its content.
    embeddings.fake.embed_texts_containing("Second paragraph", {0.5F, 0.5F});
    common::log::Capture capture("debug");

    auto separator = embeddings.embed(separator_entry());
    EXPECT_EQ(separator.entry.embedding, std::nullopt);
    EXPECT_FALSE(separator.failed());
    // Checked before any other entry is embedded, so an empty list means that the separator itself
    // caused no request.
    EXPECT_TRUE(embeddings.fake.raw_requests().empty());

    auto folder = embeddings.embed(entry("/w/Invoices", EntryType::Directory));
    EXPECT_EQ(folder.entry.embedding, test_support::OpenAiFake::vector_for("Invoices"));

    auto docx =
        embeddings.embed(entry(std::filesystem::path(CARRISK_FIXTURES) / "mixed.docx", EntryType::File));
    EXPECT_EQ(docx.entry.embedding, (Vector{0.5F, 0.5F}));
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::queue",
                                 "Computing embedding for input use local_model false"));

    // A document whose text cannot be read is embedded by its name.
    test_support::TempDir tmp;
    // The temporary stream closes at the end of the statement, so all 14 bytes are on disk before
    // the entry is computed. That is the size expected below, which entry() does not set.
    std::ofstream(tmp.path() / "report.pdf") << "not a document";
    const std::size_t before = embeddings.fake.raw_requests().size();
    auto unreadable = embeddings.embed(entry(tmp.path() / "report.pdf", EntryType::File));
    EXPECT_EQ(unreadable.entry.embedding, test_support::OpenAiFake::vector_for("report.pdf"));
    // Falling back to the name counts as a success, and it costs exactly one request.
    EXPECT_FALSE(unreadable.failed());
    EXPECT_FALSE(unreadable.missing);
    EXPECT_EQ(unreadable.entry.size, 14U);
    EXPECT_TRUE(unreadable.entry.modified.has_value());
    EXPECT_EQ(embeddings.fake.raw_requests().size(), before + 1);
    // A file that is gone is not embedded at all: nothing of it is to be stored.
    auto missing = embeddings.embed(entry("/nowhere/report.pdf", EntryType::File));
    EXPECT_TRUE(missing.missing);
    EXPECT_EQ(missing.entry.embedding, std::nullopt);
    // Still the count from the previous entry: the missing file did not even have its name sent.
    EXPECT_EQ(embeddings.fake.raw_requests().size(), before + 1);
}

TEST(EntryEmbedding, AFailedEmbeddingLeavesNoVectorAndTellsWhy) {
    FakeEmbeddings embeddings;
    embeddings.fake.answer_embeddings({test_support::OpenAiFake::error_reply(500, "down")});
    common::log::Capture capture("info");
    // The entries came with a vector of an earlier embedding: a failure must not leave it in place.
    auto folder = embeddings.embed(entry("/w/Invoices", EntryType::Directory));
    EXPECT_EQ(folder.entry.embedding, std::nullopt);
    EXPECT_THAT(folder.failure, StartsWith("Embedding error "));
    EXPECT_THAT(folder.failure, HasSubstr("down"));
    test_support::TempDir tmp;
    // The file exists but cannot be parsed, so its text fails first and then the embedding of its
    // name fails as well.
    const auto unreadable = tmp.path() / "a.pdf";
    std::ofstream(unreadable) << "not a document";
    auto file = embeddings.embed(entry(unreadable, EntryType::File));
    EXPECT_EQ(file.entry.embedding, std::nullopt);
    EXPECT_TRUE(file.failed());
    std::vector<std::string> errors;
    for (const auto& r : capture.records()) {
        // The fixture passes this target to the model hub, so the hub's own error records are
        // collected along with those of the entry computation. Errors under other targets are left
        // out.
        if (r.level == common::log::Level::error && r.target == "profile_sync::queue") {
            errors.push_back(r.message);
        }
    }
    // Two records belong to the folder and three to the file, whose parse failure is logged before
    // the embedding is tried. The order matters, as the checks go by index. A folder is named by
    // its name and a file by its full path.
    ASSERT_EQ(errors.size(), 5U);
    EXPECT_THAT(errors[0], StartsWith("Embedding computation failed: "));
    EXPECT_THAT(errors[1], StartsWith("compute embedding for Invoices failed. Embedding error "));
    EXPECT_THAT(errors[2], StartsWith("Failed to parse document: "));
    EXPECT_THAT(errors[4],
                StartsWith("compute embedding for " + unreadable.string() + " failed. Embedding error "));
}

// An answer whose vector is empty is no embedding: nothing is stored, and the failure is for good.
TEST(EntryEmbedding, AnEmptyVectorIsARefusal) {
    FakeEmbeddings embeddings;
    // The reply has status 200, so the refusal has to come from the content of the answer and not
    // from an HTTP error.
    embeddings.fake.answer_embeddings(
        {test_support::Reply(200, test_support::OpenAiFake::embeddings_body({{}}))});
    auto folder = embeddings.embed(entry("/w/Invoices", EntryType::Directory));
    EXPECT_EQ(folder.entry.embedding, std::nullopt);
    EXPECT_THAT(folder.failure, HasSubstr("the answer holds no vector"));
    EXPECT_TRUE(folder.permanent);
}

std::map<std::string, std::string> tool_env(const std::string& mode, const std::string& quenda,
                                            const std::string& embed) {
    // Starts from a complete valid environment and then overwrites four settings, so a test states
    // just what it depends on.
    auto env = test_support::valid_backend_env();
    env["SERVER_MODE"] = mode;
    env["QUENDA_URL"] = quenda;
    env["EMBEDDING_ENDPOINT"] = embed;
    env["TESSARY_LOG"] = "info";
    return env;
}

TEST(StateTool, TextInServerModeUploadsAndPrintsTheAnswer) {
    test_support::TempDir dir;
    test_support::OpenAiFake service;
    // As in the library, a 500 that carries a text is a success, here seen through the exit code
    // and the output.
    service.server().script("POST", "/parse", {test_support::Reply(500, R"({"text":"secret words"})")});
    std::ofstream(dir.path() / "a.pdf") << "%PDF";
    test_support::ProgramRun run(PROFILE_SYNC_STATE, {"text", (dir.path() / "a.pdf").string()});
    run.env = tool_env("Server", service.url() + "/parse", "http://127.0.0.1:9");
    run.cwd = dir.path();
    auto result = test_support::run_program(run);
    // A missing result means that the program could not be run; a program that ran and failed
    // shows in exit_code instead, with its error output as the message.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "secret words\n");
    // The log level is info, so this also checks that the program's log records do not repeat the
    // document's text.
    EXPECT_THAT(result->err, Not(HasSubstr("secret words")));
    const auto raw = service.raw_requests();
    ASSERT_EQ(raw.size(), 1U);
    EXPECT_THAT(
        raw[0].body,
        HasSubstr("name=\"file\"; filename=\"a.pdf\"\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n"));
    EXPECT_FALSE(raw[0].header("User-Agent").has_value());
}

TEST(StateTool, EmbedPrintsOneVectorPerPath) {
    test_support::TempDir dir;
    test_support::OpenAiFake fake;
    std::filesystem::create_directory(dir.path() / "Invoices");
    std::ofstream(dir.path() / "unreadable.pdf") << "not a document";
    test_support::ProgramRun run(PROFILE_SYNC_STATE, {"embed", (dir.path() / "Invoices").string(),
                                                      (dir.path() / "unreadable.pdf").string()});
    // In Local mode the empty service URL is no obstacle, as the text is extracted without the
    // service.
    run.env = tool_env("Local", "", fake.url());
    run.cwd = dir.path();
    auto result = test_support::run_program(run);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->err;
    // Vectors come out in the order of the arguments, so the output begins with the folder's.
    // Comparing the first number in the program's own float format avoids differences in rounding.
    EXPECT_THAT(
        result->out,
        StartsWith("[" + common::json::format_f32(test_support::OpenAiFake::vector_for("Invoices")[0])));
    // One line for each of the two paths: the unreadable document still gets a vector and does not
    // change the exit code.
    EXPECT_EQ(std::count(result->out.begin(), result->out.end(), '\n'), 2);
}

}  // namespace
}  // namespace profile_sync
