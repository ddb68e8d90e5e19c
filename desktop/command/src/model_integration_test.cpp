/*
 * Runs the model commands against tiny model files and checks their replies, the stored selection
 * and the traffic to a fake online endpoint. A test hands invoke() a list of command names and
 * argument texts; the commands of one call share their state, so a later get_model or
 * embedding_alive shows what an earlier set_model did. Replies come back in command order, as
 * exact text in run.raw and parsed in run.lines, with channel messages standing between them. The
 * model files have to be in place, damaged or absent before invoke() is called.
 */
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "invoke_support.hpp"
#include "test_support/files.hpp"
#include "test_support/openai_fake.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using ::testing::AnyOf;
using ::testing::HasSubstr;

// The tiny models are installed under these names and the selections refer to them by the same
// names; a mismatch would make a chosen model count as not installed.
constexpr std::string_view kEmbeddingFile = "bge-m3-Q4_0.gguf";
constexpr std::string_view kRenameFile = "scrivel-20250519-0.6B-dpo_Q4_0.gguf";

class ModelServers : public command::testing::InvokeFixture {
  protected:
    // The files are copied rather than linked, so a test can overwrite or damage its own without
    // touching the shared models. A missing source file throws here, before a command is run.
    void SetUp() override {
        const fs::path models = TESSARY_TINY_MODELS_DIR;
        fs::create_directories(service() / "models/embedding");
        fs::create_directories(service() / "models/rename");
        fs::copy_file(models / "embedding.gguf", service() / "models/embedding" / kEmbeddingFile);
        fs::copy_file(models / "chat.gguf", service() / "models/rename" / kRenameFile);
    }

    static nlohmann::json local(std::string_view file, std::string_view role) {
        return {{"type", "Local"}, {"data", {{"name", file}, {"sha256", ""}, {"size", 0}, {"type", role}}}};
    }
    // With force false, a selection equal to the current one takes set_model's short path, which
    // leaves running servers alone.
    static std::string selection(const nlohmann::json& rename, const nlohmann::json& embedding, bool force) {
        return nlohmann::json{{"modelType", {{"rename", rename}, {"embedding", embedding}}},
                              {"forceRestart", force}}
            .dump();
    }
};

TEST_F(ModelServers, SetModelStartsAndStopsTheLocalServers) {
    const nlohmann::json online = {{"type", "Online"}};
    // Seven commands give seven replies; --wait-models is an option and gives none. The last
    // set_model repeats the selection before it, which is what brings the "model not changed" line
    // into the log.
    const auto run = invoke(
        {"--wait-models", "set_model", selection(local(kRenameFile, "Rename"), online, false),
         "embedding_alive", R"({"llamaMode":"Rename"})", "embedding_alive", R"({"llamaMode":"Embedding"})",
         "get_model", "{}", "set_model", selection(online, online, false), "embedding_alive",
         R"({"llamaMode":"Rename"})", "set_model", selection(online, online, false)},
        {}, std::chrono::seconds(90));
    ASSERT_EQ(run.raw.size(), 7u) << run.out
                                  << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
    EXPECT_EQ(run.raw[0], R"({"command":"set_model","resolve":null})");
    EXPECT_EQ(run.raw[1], R"({"command":"embedding_alive","resolve":true})");
    // Never started: no child is recorded, so it is not alive.
    EXPECT_EQ(run.raw[2], R"({"command":"embedding_alive","resolve":false})");
    EXPECT_EQ(run.raw[3],
              std::string(R"({"command":"get_model","resolve":{"rename":{"type":"Local","data":{"name":")") +
                  std::string(kRenameFile) +
                  R"(","sha256":"","size":0,"type":"Rename"}},"embedding":{"type":"Online"}}})");
    EXPECT_EQ(run.raw[4], R"({"command":"set_model","resolve":null})");
    EXPECT_EQ(run.raw[5], R"({"command":"embedding_alive","resolve":false})");
    EXPECT_EQ(run.raw[6], R"({"command":"set_model","resolve":null})");
    EXPECT_THAT(run.err, HasSubstr("model not changed, just skip"));
    EXPECT_EQ(run.exit_code, 0);
}

TEST_F(ModelServers, AModelFileTheServerCannotLoadFailsTheCallWithTheServersLastError) {
    // The server's log holds an earlier run's error and 70 MB of months of logging (sparse); only what
    // this start wrote counts.
    const auto old_log =
        dir_.write(".local/share/com.kvrn.tessary/logs/llama-cpp-embedding.log", "old error line\n");
    // Growing the file adds zero bytes after the old line without writing them, so the 70 MiB cost
    // hardly any disk space.
    fs::resize_file(old_log, std::uintmax_t{70} << 20);
    // The file keeps its name and is still found, so the call gets past the "not installed" answer
    // and fails when the server loads it.
    std::ofstream(service() / "models/embedding" / kEmbeddingFile, std::ios::trunc) << "not a model";
    const nlohmann::json online = {{"type", "Online"}};
    const auto run = invoke({"set_model", selection(online, local(kEmbeddingFile, "Embedding"), false),
                             "embedding_alive", R"({"llamaMode":"Embedding"})", "get_model", "{}"},
                            {}, std::chrono::seconds(90));
    ASSERT_EQ(run.lines.size(), 3u) << run.out
                                    << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
    // A first line without a reject gives an empty reason, so the checks below fail with the
    // output instead of throwing.
    const std::string reason = run.lines[0].value("reject", "");
    EXPECT_THAT(reason, ::testing::StartsWith("the sorting model file " + std::string(kEmbeddingFile) +
                                              " is damaged: the server could not load it ("))
        << run.out;
    EXPECT_THAT(reason, HasSubstr("error loading model"));
    EXPECT_THAT(reason, ::testing::EndsWith("); download it again"));
    EXPECT_THAT(reason, ::testing::Not(HasSubstr("old error line")));
    EXPECT_EQ(run.raw[1], R"({"command":"embedding_alive","resolve":false})");
    // The selection is kept all the same, so that the page can offer to start it again.
    EXPECT_EQ(run.lines[2]["resolve"]["embedding"]["type"], "Local");
    EXPECT_EQ(run.exit_code, 1);
}

TEST_F(ModelServers, AChosenModelMissingAtStartStaysChosenAndSendsNothingOnline) {
    // SetUp installs no file of this name, while the rename model is there. The set_model below
    // repeats the stored selection, so it takes the unchanged path, tries both roles and collects
    // a failure for the sorting role alone: the expected text is one reason with no "; " in it.
    constexpr std::string_view kMissing = "bge-m3-Q8_0.gguf";
    const nlohmann::json rename = local(kRenameFile, "Rename");
    const nlohmann::json embedding = local(kMissing, "Embedding");
    (void)dir_.write(
        ".local/share/com.kvrn.tessary/selected_model.json",
        nlohmann::json{{"selected_models", {{"rename", rename}, {"embedding", embedding}}}}.dump());
    const fs::path target = home() / "archive";
    fs::create_directories(target / "letters");
    command::testing::write_docx(target / "letters/a.docx", {"A letter to the landlord about the heating."});
    // One fake stands at both the chat and the embedding endpoint, so a fallback to either would
    // leave a recorded request.
    test_support::OpenAiFake online;
    const auto run =
        invoke({"get_model", "{}", "set_model", selection(rename, embedding, false), "embedding_dirs",
                nlohmann::json{{"target", target.string()}, {"onEvent", "__CHANNEL__:3"}}.dump(),
                "embedding_alive", R"({"llamaMode":"Embedding"})"},
               {{"EMBEDDING_ENDPOINT", online.url()},
                {"INFINITY_API_KEY", "key"},
                {"EMBEDDING_MODEL", "fake-embedding"},
                {"LLM_ENDPOINT", online.url()},
                {"LLM_API_KEY", "key"}},
               std::chrono::seconds(120));
    // embedding_dirs puts its channel messages between the replies, so the number of lines is not
    // fixed, and the last reply is read from the back.
    ASSERT_GE(run.lines.size(), 4u) << run.out
                                    << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
    // The choice is kept as stored, not turned into Online.
    EXPECT_EQ(run.lines[0]["resolve"]["embedding"], embedding) << run.out;
    EXPECT_EQ(run.lines[0]["resolve"]["rename"]["type"], "Local") << run.out;
    EXPECT_EQ(run.lines[1]["reject"],
              "the sorting model bge-m3-Q8_0.gguf is not installed: download it or choose another model")
        << run.out;
    EXPECT_EQ(run.lines.back(), nlohmann::json::parse(R"({"command":"embedding_alive","resolve":false})"));
    // The folder was not prepared, and nothing went to the online endpoint.
    EXPECT_THAT(run.out, HasSubstr("\"dirFailed\""));
    // The message is built just on failure, when there is a first request to show.
    EXPECT_TRUE(online.raw_requests().empty()) << online.raw_requests().front().head;
    // The stored choice is written back at the end as it was.
    const auto stored = nlohmann::json::parse(read_file(data() / "selected_model.json"), nullptr, false);
    EXPECT_EQ(stored["selected_models"]["embedding"]["data"]["name"], kMissing) << stored;
}

TEST_F(ModelServers, ARenameRightAfterTheStartWaitsForTheLoadingServer) {
    const auto doc = home() / "paper.docx";
    command::testing::write_docx(doc, {"A study of small language models on short documents."});
    const nlohmann::json online = {{"type", "Online"}};
    const nlohmann::json rename = {{"source", {doc.string()}},
                                   {"onlyClassify", false},
                                   {"renameTags", nlohmann::json::array()},
                                   {"onEvent", "__CHANNEL__:5"}};
    const auto run =
        invoke({"set_model", selection(local(kRenameFile, "Rename"), online, false), "rename_and_classify",
                rename.dump()},
               {{"TEMPERATURE", "1.0"}, {"LLM_OUTPUT_MAX_TOKEN", "6"}}, std::chrono::seconds(90));
    // The reply of set_model, one event for the single document and the reply of the rename.
    ASSERT_EQ(run.raw.size(), 3u) << run.out;
    const auto& event = run.lines[1]["message"];
    ASSERT_EQ(run.lines[1]["channel"], 5);
    // What a tiny model answers cannot be foretold, so both outcomes pass. A failure must not
    // speak of a connection, though; "onnect" covers both "Connect" and "connect".
    EXPECT_THAT(event["event"].get<std::string>(), AnyOf("rename", "renameError"));
    if (event["event"] == "renameError") {
        // The model answered (a tiny model may repeat the name or fail its own output), but was reached.
        EXPECT_THAT(event["data"]["errMsg"].get<std::string>(), ::testing::Not(HasSubstr("onnect")))
            << event.dump();
    }
    EXPECT_EQ(run.raw[2], R"({"command":"rename_and_classify","resolve":null})");
}

}  // namespace
