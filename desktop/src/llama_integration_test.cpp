// The model servers through the fake llama-server: command lines, working directory, replacing and
// killing children, liveness and the per-mode log files.
#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>

#include "common/async/runtime.hpp"
#include "desktop/llama.hpp"
#include "shell_fixture.hpp"
#include "test_support/matchers.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using test_support::IsErrorWithText;
using test_support::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One recorded launch of the fake server, as read back from the calls file: its working directory
// and its arguments in order.
struct Call {
    std::string cwd;
    std::vector<std::string> args;
};

class Llama : public testing::ShellFixture {
  protected:
    // Parses the whole calls file again on every call, so tests can poll it while children are
    // still writing. A launch counts only once its "end" line is there, which hides half-written
    // records. For example, the lines "cwd /a", "arg -m", "arg x", "end" give one Call with cwd
    // "/a" and args {"-m", "x"}.
    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::istringstream in(read_file(calls_file()));
        std::string line;
        Call call;
        while (std::getline(in, line)) {
            if (line.starts_with("cwd ")) {
                // Both tags are four characters long including the space, so the rest of the line
                // is kept verbatim, spaces and all.
                call.cwd = line.substr(4);
            } else if (line.starts_with("arg ")) {
                call.args.push_back(line.substr(4));
            } else if (line == "end") {
                out.push_back(std::move(call));
                // The moved-from object is replaced so that the next record starts with no
                // leftover arguments.
                call = Call{};
            }
        }
        return out;
    }

    // Blocks until the start has finished. Success does not mean the child has already written its
    // record, so tests wait on calls() before they read it.
    tl::expected<void, std::string> start(const std::string& model, LlamaMode mode,
                                          std::uint16_t port = 20999) {
        return common::block_on(start_llama_server(app(), model, port, mode));
    }
    // The state is dereferenced unchecked: LlamaChild must already exist, either through an
    // earlier successful start or because the test emplaced it. The same holds for alive().
    std::optional<pid_t> pid(LlamaMode mode) {
        return common::block_on(app().try_state<LlamaChild>()->child_pid(mode));
    }
    bool alive(LlamaMode mode) {
        return common::block_on(app().try_state<LlamaChild>()->is_llama_alive(mode));
    }
    // Signal 0 delivers nothing and only probes whether the pid exists. An exited child that has
    // not been reaped still answers, so this turns true only after the reaping, and tests have to
    // poll it.
    static bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }
    // The parent directories come first because an ofstream creates the file but not its folders.
    void install_model_file(const std::string& relative) {
        std::filesystem::create_directories((home() / "models" / relative).parent_path());
        std::ofstream(home() / "models" / relative) << "model";
    }
};

TEST_F(Llama, CommandLineAndWorkingDirectoryPerMode) {
    register_app_state();
    struct Case {
        LlamaMode mode;
        std::string model;
        std::vector<std::string> extra;
    };
    // The extra arguments sit between "--no-webui" and "--device", and the comparison is ordered.
    // Rename thus expects 9 + 2 = 11 arguments, Embedding 9 + 5 + 2 = 16.
    const std::vector<Case> cases = {
        {LlamaMode::Rename, "rename/r.gguf", {}},
        {LlamaMode::Embedding, "embedding/e.gguf", {"--embeddings", "-c", "0", "-ub", "4096"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        ASSERT_THAT(start(c.model, c.mode), IsOk());
        // Records pile up over the loop, so the second case waits for two of them and then reads
        // index 1.
        ASSERT_TRUE(wait_until([&] { return calls().size() == i + 1; }));
        std::vector<std::string> expected = {"-m",         (home() / "models" / c.model).string(),
                                             "--host",     "127.0.0.1",
                                             "--port",     "20999",
                                             "--parallel", "4",
                                             "--no-webui"};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        expected.insert(expected.end(), {"--device", "none"});
        const Call call = calls()[i];
        EXPECT_THAT(call.args, ElementsAreArray(expected)) << to_string(c.mode);
        EXPECT_EQ(call.cwd, (dir_ / "resources/libs/x86_64-linux").string());
    }
}

TEST_F(Llama, SecondStartOfAModeKillsTheFirst) {
    register_app_state();
    // The long sleep keeps the fake server running, so that its disappearance below comes from the
    // kill and not from a normal exit.
    sidecar_conf("sleep 30000\n");
    common::log::Capture capture;
    ASSERT_THAT(start("rename/a.gguf", LlamaMode::Rename), IsOk());
    const auto first = pid(LlamaMode::Rename);
    ASSERT_TRUE(first);
    ASSERT_THAT(start("rename/b.gguf", LlamaMode::Rename), IsOk());
    EXPECT_TRUE(wait_until([&] { return gone(*first); })) << "the first server still runs";
    const auto second = pid(LlamaMode::Rename);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(alive(LlamaMode::Rename));
    // A superset match leaves room for other messages and ignores their order.
    EXPECT_THAT(messages(capture, "tessary_lib::llama"),
                ::testing::IsSupersetOf(
                    {"init llama child", "kill old llamacpp Rename", "will kill old llama Rename"}));
    common::block_on(kill_llama(app(), LlamaMode::Rename));
    EXPECT_TRUE(wait_until([&] { return gone(*second); }));
}

// The old child is placed in the Embedding slot by hand, since a start cannot succeed without app
// state. The failed start must still leave that process dead and the slot empty, which pins the
// kill ahead of the app state lookup.
TEST_F(Llama, StartWithoutAppStateStillKillsTheOldChild) {
    sidecar_conf("sleep 30000\n");
    (void)app().state().emplace<LlamaChild>();
    auto command = host::shell::SidecarCommand::sidecar(app(), "llama-server");
    ASSERT_TRUE(command);
    auto spawned = command->spawn();
    ASSERT_TRUE(spawned);
    const pid_t old = spawned->child.pid();
    common::block_on(app().try_state<LlamaChild>()->set_child(LlamaMode::Embedding, spawned->child));

    EXPECT_THAT(start("embedding/e.gguf", LlamaMode::Embedding),
                IsErrorWithText("app state is not init yet"));
    EXPECT_TRUE(wait_until([&] { return gone(old); }));
    EXPECT_FALSE(pid(LlamaMode::Embedding));
}

// The servers are started in the opposite order, Embedding first, so the logged sequence proves a
// fixed kill order and not the order of starting.
TEST_F(Llama, KillAllTakesRenameThenEmbedding) {
    register_app_state();
    sidecar_conf("sleep 30000\n");
    ASSERT_THAT(start("embedding/e.gguf", LlamaMode::Embedding), IsOk());
    ASSERT_THAT(start("rename/r.gguf", LlamaMode::Rename), IsOk());
    const auto rename = pid(LlamaMode::Rename);
    const auto embedding = pid(LlamaMode::Embedding);
    ASSERT_TRUE(rename && embedding);
    // Capturing begins after both starts; their messages would otherwise break the exact list
    // below.
    common::log::Capture capture;
    common::block_on(app().try_state<LlamaChild>()->kill_all_llama());
    EXPECT_THAT(
        messages(capture, "tessary_lib::llama"),
        ElementsAre("will kill all llama", "will kill old llama Rename", "will kill old llama Embedding"));
    EXPECT_TRUE(wait_until([&] { return gone(*rename) && gone(*embedding); }));
    EXPECT_FALSE(pid(LlamaMode::Rename));
    EXPECT_FALSE(pid(LlamaMode::Embedding));
}

TEST_F(Llama, LivenessFollowsTheChild) {
    register_app_state();
    // A short sleep lets the child be seen running first and then exit by itself, without a kill.
    sidecar_conf("sleep 400\n");
    (void)app().state().emplace<LlamaChild>();
    common::log::Capture capture;
    EXPECT_FALSE(alive(LlamaMode::Rename)) << "no child recorded";
    EXPECT_THAT(messages(capture, "tessary_lib::llama"), ElementsAre("llamacpp Rename is not start"));

    ASSERT_THAT(start("rename/r.gguf", LlamaMode::Rename), IsOk());
    EXPECT_TRUE(alive(LlamaMode::Rename));
    EXPECT_TRUE(wait_until([&] { return !alive(LlamaMode::Rename); })) << "an exited child reads as running";
    // A pid in the slot therefore does not prove a running server; is_llama_alive is the check for
    // that.
    EXPECT_TRUE(pid(LlamaMode::Rename)) << "the exited child stays in its slot";
}

TEST_F(Llama, UnopenableLogFileStillDrainsTheChild) {
    register_app_state();
    // One mebibyte is more than a pipe holds by default on Linux. If the output were no longer
    // read after the log failed to open, the child would block in its write and never exit.
    sidecar_conf("bytes 1048576\n");
    std::filesystem::create_directories(log_dir() / "llama-cpp-embedding.log");  // a directory: open fails
    common::log::Capture capture;
    ASSERT_THAT(start("embedding/e.gguf", LlamaMode::Embedding), IsOk());
    EXPECT_TRUE(wait_until([&] { return !alive(LlamaMode::Embedding); })) << "the child did not finish";
    EXPECT_TRUE(wait_until([&] {
        for (const auto& m : messages(capture, "tessary_lib::llama")) {
            // Only the prefix is compared, as the text after it describes the particular error.
            if (m.starts_with("open " + (log_dir() / "llama-cpp-embedding.log").string() + " file error. ")) {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(Llama, RunsAppendToTheModeLogWithTheirTermination) {
    register_app_state();
    sidecar_conf("bytes 5\nexit 3\n");
    const auto log = log_dir() / "llama-cpp-rename.log";
    // Five bytes of output are followed directly by the termination record, with no newline
    // between them. After two runs the log must hold this string twice, which shows that a start
    // appends and does not truncate.
    const std::string run = "xxxxxTerminatedPayload { code: Some(3), signal: None }";
    ASSERT_THAT(start("rename/r.gguf", LlamaMode::Rename), IsOk());
    // The first run has to be complete in the log before the second start, or that start could
    // kill it midway.
    ASSERT_TRUE(wait_until([&] { return read_file(log) == run; })) << read_file(log);
    ASSERT_THAT(start("rename/r.gguf", LlamaMode::Rename), IsOk());
    EXPECT_TRUE(wait_until([&] { return read_file(log) == run + run; })) << read_file(log);
    EXPECT_FALSE(std::filesystem::exists(log_dir() / "llama-cpp-embedding.log"));
}

TEST_F(Llama, ModelOutsideTheModelsDirectoryIsRefused) {
    register_app_state();
    // The paths cover an absolute one, a direct step upwards, and one that begins inside a valid
    // folder but resolves to "../x.gguf".
    for (const std::string model : {"/etc/passwd", "../x.gguf", "embedding/../../x.gguf", ""}) {
        EXPECT_THAT(start(model, LlamaMode::Embedding),
                    IsErrorWithText("model path " + model + " is outside the models directory"));
    }
    // LlamaChild is created during a start, so its absence shows that the path check comes before
    // any child handling. A bad path cannot take down a running server.
    EXPECT_FALSE(app().try_state<LlamaChild>()) << "a refused start touches no server";
    EXPECT_TRUE(calls().empty());
}

TEST_F(Llama, FailedEmbeddingStartEndsTheStartupBeforeRename) {
    register_app_state();
    // With the executable removed and both model files installed, the failure can only come from
    // launching the server, not from a missing model.
    std::filesystem::remove(dir_ / "resources/llama-server");
    const svc::ModelFile embedding{"e.gguf", "", 1, svc::ModelType::Embedding};
    const svc::ModelFile rename{"r.gguf", "", 1, svc::ModelType::Rename};
    install_model_file("embedding/e.gguf");
    install_model_file("rename/r.gguf");
    common::log::Capture capture;
    auto started = common::block_on(start_llama_at_start(app(), SelectedModel{rename, embedding}));
    EXPECT_THAT(started,
                IsErrorWithText(HasSubstr("failed to start llamacpp. sidecar llama-server not found")));
    const auto lines = messages(capture, "tessary_lib::llama");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "will switch or start embedding model");
    EXPECT_THAT(lines.back(), HasSubstr("start Embedding llama server failed. failed to start llamacpp."));
    // The startup handles Embedding first, although SelectedModel lists rename first, and an error
    // there returns before Rename is tried.
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("will switch or start rename model")));
}

// A missing file is milder than a failed launch: it is logged as a warning, that role is skipped,
// and the startup still returns success.
TEST_F(Llama, AChosenFileThatIsNotInstalledIsNotStartedAndTheOtherRoleGoesOn) {
    register_app_state();
    sidecar_conf("sleep 30000\n");
    const svc::ModelFile embedding{"gone.gguf", "", 1, svc::ModelType::Embedding};
    const svc::ModelFile rename{"r.gguf", "", 1, svc::ModelType::Rename};
    install_model_file("rename/r.gguf");
    common::log::Capture capture;
    EXPECT_THAT(common::block_on(start_llama_at_start(app(), SelectedModel{rename, embedding})), IsOk());
    // Reading this slot works because the Rename start has created LlamaChild.
    EXPECT_FALSE(pid(LlamaMode::Embedding));
    EXPECT_TRUE(pid(LlamaMode::Rename));
    ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }));
    // Index 0 is "-m", so index 1 is the model path.
    EXPECT_EQ(calls()[0].args[1], (home() / "models/rename/r.gguf").string());
    EXPECT_TRUE(capture.contains(common::log::Level::warn, "tessary_lib::llama",
                                 "gone.gguf is not installed: download it or choose another model; the "
                                 "Embedding server is not started"));
}

TEST_F(Llama, ModelPathComesFromTheFileRole) {
    // The role picks the folder and the file name is appended unchanged, so a name without an
    // extension stays as it is.
    EXPECT_EQ(model_relative_path({"m.gguf", "", 0, svc::ModelType::Llm}),
              std::filesystem::path("llm/m.gguf"));
    EXPECT_EQ(model_relative_path({"noext", "", 0, svc::ModelType::Embedding}),
              std::filesystem::path("embedding/noext"));
}

}  // namespace
}  // namespace desktop
