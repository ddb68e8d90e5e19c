/*
 * Sends commands through a host application without a window and compares the answers as text.
 * `Headless` installs `dispatch` as the invoke handler and collects each answer from the sink as
 * command name, outcome and JSON. One test covers names, arguments and missing state, the other
 * renames and moves a real file.
 */
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/commands.hpp"
#include "host/app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// An application without a window whose answers the test reads, one invocation at a time.
class Headless {
  public:
    Headless() {
        host::AppConfig config;
        config.product_name = "Tessary";
        config.identifier = "com.kvrn.tessary";
        app_ = std::move(*host::Builder(config).invoke_handler(command::dispatch).build());
        host::HeadlessSink sink;
        sink.answer = [this](const std::string& command, bool resolved, const std::string& json) {
            std::lock_guard lock(mutex_);
            answers_.push_back(command + (resolved ? " resolve " : " reject ") + json);
            arrived_.notify_all();
        };
        sink.message = [](std::uint64_t, const std::string&) {};
        app_->start_headless(std::move(sink));
    }

    // Returns the newest answer without matching it to the command, so calls must not overlap. The
    // count is taken before the invocation, so an answer that comes before the wait starts is
    // noticed too.
    std::string call(const std::string& command, nlohmann::json args) {
        std::unique_lock lock(mutex_);
        const auto before = answers_.size();
        // The sink locks the same mutex, so holding it across `invoke` would block an answer, or
        // deadlock if it came on this thread.
        lock.unlock();
        app_->invoke(command, std::move(args));
        lock.lock();
        // The time limit turns a command that stays silent into "no answer" instead of a hanging
        // test.
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() > before; });
        return answers_.size() > before ? answers_.back() : "no answer";
    }

  private:
    std::unique_ptr<host::App> app_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> answers_;
};

TEST(Dispatch, NamesMatchExactlyAndMissingStateOrArgumentsReject) {
    Headless app;
    const nlohmann::json request = {
        {"request", {{"path", "/api/health"}, {"method", "GET"}, {"headers", nlohmann::json::object()}}}};
    // The application manages no state, so known commands get as far as their own error, while a
    // capital letter or a trailing space already fails the lookup.
    const std::pair<std::string, std::string> cases[] = {
        {"Tessary", R"(Tessary reject "command Tessary not found")"},
        {"get_model ", R"(get_model  reject "command get_model  not found")"},
        {"tessary", R"(tessary reject "state `app` of command `tessary` is not available yet")"},
        {"services", R"(services reject "state `app` of command `services` is not available yet")"},
        {"get_model",
         R"(get_model reject "state `currentModel` of command `get_model` is not available yet")"},
        {"get_kel_config", R"(get_kel_config reject "Failed to get config")"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(app.call(name, request), expected);
    }
    // Both the argument and the state are absent here, and the error names the argument.
    EXPECT_EQ(app.call("tessary", nlohmann::json::object()),
              R"(tessary reject "command tessary missing required key request")");
    EXPECT_THAT(app.call("embedding_alive", {{"llamaMode", "rename"}}),
                ::testing::StartsWith(
                    R"(embedding_alive reject "invalid args `llamaMode` for command `embedding_alive`)"));
    // The mode is case sensitive, as the refused "rename" above shows. With no server around the
    // answer is a plain false, not a rejection.
    EXPECT_EQ(app.call("embedding_alive", {{"llamaMode", "Rename"}}), "embedding_alive resolve false");
    // This call differs from the next one only in the text of `onEvent`, so the refusal is down to
    // the channel's form.
    EXPECT_THAT(app.call("rename_and_classify", {{"source", nlohmann::json::array()},
                                                 {"onlyClassify", true},
                                                 {"renameTags", nlohmann::json::array()},
                                                 {"onEvent", "channel-1"}}),
                ::testing::StartsWith(R"(rename_and_classify reject "invalid args `onEvent`)"));
    // The arguments are read before the state is looked up.
    EXPECT_THAT(app.call("rename_and_classify", {{"source", nlohmann::json::array()},
                                                 {"onlyClassify", true},
                                                 {"renameTags", nlohmann::json::array()},
                                                 {"onEvent", "__CHANNEL__:4"}}),
                ::testing::HasSubstr("state `app` of command `rename_and_classify` is not available yet"));
}

TEST(Dispatch, EachInvocationRunsOnItsOwnAndAnswersItself) {
    Headless app;
    test_support::TempDir dir;
    (void)dir.write("a.docx", "x");
    // The new name has no extension and takes the source's, so "b" gives b.docx. The next call
    // moves that very file, which fixes the order of the two.
    EXPECT_EQ(app.call("file_rename", {{"src", (dir / "a.docx").string()}, {"newName", "b"}}),
              "file_rename resolve " + nlohmann::json((dir / "b.docx").string()).dump());
    EXPECT_EQ(app.call("mv_file", {{"src", (dir / "b.docx").string()}, {"target", (dir / "sub").string()}}),
              "mv_file resolve " + nlohmann::json((dir / "sub/b.docx").string()).dump());
}

}  // namespace
