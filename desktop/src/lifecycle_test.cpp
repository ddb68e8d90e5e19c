// The ordered shutdown with fake services, its single run, and how older instances are recognised.
#include <unistd.h>

#include <gmock/gmock.h>

#include "common/async/runtime.hpp"
#include "desktop/config.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/llama.hpp"
#include "desktop/selected_model.hpp"
#include "servicemanager/service_type.hpp"
#include "shell_fixture.hpp"

namespace desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A service with scripted answers: alive() says what the test chose and stop() can be made to
// fail, while install and start succeed without doing anything. Tests read its counter through the
// pointer that add_service returns.
class FakeService final : public ManagedService {
  public:
    FakeService(std::string name, bool alive, bool stop_fails)
        : name_(std::move(name)), alive_(alive), stop_fails_(stop_fails) {}
    std::string name() const override { return name_; }
    std::optional<std::vector<std::filesystem::path>> config_paths() const override { return std::nullopt; }
    boost::asio::awaitable<tl::expected<void, service_manager::SvcArchiveError>> install() override {
        co_return tl::expected<void, service_manager::SvcArchiveError>{};
    }
    boost::asio::awaitable<tl::expected<void, service_manager::SvcProcessError>> start() override {
        co_return tl::expected<void, service_manager::SvcProcessError>{};
    }
    boost::asio::awaitable<bool> alive() override {
        ++asked;
        co_return alive_;
    }
    boost::asio::awaitable<tl::expected<void, service_manager::SvcProcessError>> stop() override {
        // Counted before the failure is decided, so a failed stop still shows as one call.
        ++stopped;
        if (stop_fails_) {
            co_return tl::unexpected(service_manager::SvcProcessError{
                service_manager::SvcProcessError::Kind::IoError, "stop failed"});
        }
        co_return tl::expected<void, service_manager::SvcProcessError>{};
    }
    std::optional<std::uint16_t> port() const override { return 6379; }
    int asked = 0;
    int stopped = 0;

  private:
    std::string name_;
    bool alive_;
    bool stop_fails_;
};

// Lets a test choose what graceful_shutdown finds: register_all adds the four states it looks for,
// while register_app_state alone leaves out the models, config and llama steps.
class Shutdown : public testing::ShellFixture {
  protected:
    // The service map owns the fake, and the state outlives the test's look at it.
    FakeService* add_service(const std::string& name, bool alive, bool stop_fails) {
        auto service = std::make_unique<FakeService>(name, alive, stop_fails);
        // Taken before the move, after which `service` is null.
        FakeService* seen = service.get();
        app().try_state<AppState>()->service_manager.api.state->value.services[name] = std::move(service);
        return seen;
    }
    void register_all() {
        register_app_state();
        (void)app().state().emplace<ModelState>(SelectedModel{});
        (void)app().state().emplace<AppConfigState>(fresh_config());
        (void)app().state().emplace<LlamaChild>();
    }
};

// The lines of the services and of llama come from other log targets, so the exact list is checked
// for "tessary" and their place among the rest is checked by position.
TEST_F(Shutdown, FullRunLogsEveryStepInOrder) {
    register_all();
    add_service("redis", true, false);
    common::log::Capture capture;
    common::block_on(graceful_shutdown(app()));
    EXPECT_THAT(messages(capture, "tessary"),
                ElementsAre("Stopping services...", "Stopping service-manager", "Stopping save tessary cache",
                            "Stopping save selected models", "Stopping save app config", "Stopping llama",
                            "Shutdown completed"));
    std::vector<std::string> all;
    for (const auto& r : capture.records()) {
        all.push_back(r.message);
    }
    // A missing message gives all.size(), which is larger than any real position and would pass on
    // the right of a comparison. The two messages from other targets therefore also stand on the
    // left once: a missing "Shutdown All Services" fails against "Stopping save tessary cache".
    const auto at = [&](const std::string& m) { return std::find(all.begin(), all.end(), m) - all.begin(); };
    EXPECT_LT(at("Stopping service-manager"), at("Shutdown All Services"));
    EXPECT_LT(at("Shutdown All Services"), at("Stopping save tessary cache"));
    EXPECT_LT(at("Stopping llama"), at("will kill all llama"));
    EXPECT_LT(at("will kill all llama"), at("Shutdown completed"));
    const auto kel = read_file(dir_ / "kel_config");
    EXPECT_THAT(kel, HasSubstr("\"kel_home\": \"" + home().string() + "\""));
    EXPECT_THAT(kel, HasSubstr("Redis"));
}

// The failing service is the third of four, so the last one shows whether the loop goes on after
// an error. The idle one shows that a service that is not alive is not asked to stop.
TEST_F(Shutdown, FailedStopStillStopsTheRestAndWritesTheConfigFile) {
    register_app_state();
    (void)dir_.write("kel_config", "previous");
    auto first = add_service("a-first", true, false);
    auto idle = add_service("b-idle", false, false);
    auto failing = add_service("c-failing", true, true);
    auto last = add_service("d-last", true, false);
    common::log::Capture capture;
    common::block_on(graceful_shutdown(app()));
    EXPECT_EQ(first->stopped, 1);
    EXPECT_EQ(idle->stopped, 0);
    EXPECT_EQ(failing->stopped, 1);
    EXPECT_EQ(last->stopped, 1) << "services after a failed stop are stopped too";
    EXPECT_NE(read_file(dir_ / "kel_config"), "previous");
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
        lines.push_back(r.message);
    }
    const std::vector<std::string> expected = {"Shutdown All Services",
                                               "Stopping Service: a-first",
                                               "Service: a-first Stopped Successfully",
                                               "service b-idle is not alive will not stop",
                                               "Stopping Service: c-failing",
                                               "Stopping Service: c-failing failed: IoError: stop failed",
                                               "Stopping Service: d-last",
                                               "Service: d-last Stopped Successfully"};
    // Lines of earlier steps come first, so the comparison starts at the heading of the service
    // shutdown.
    auto from = std::find(lines.begin(), lines.end(), expected.front());
    // Ends the test if the heading is missing or fewer than eight lines remain from it on; the
    // range built below would otherwise run past the end.
    ASSERT_GE(lines.end() - from, static_cast<long>(expected.size()));
    EXPECT_THAT(std::vector<std::string>(from, from + static_cast<long>(expected.size())),
                ElementsAreArray(expected));
}

TEST_F(Shutdown, NothingRegisteredOnlyCompletesAfterThePause) {
    common::log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    common::block_on(graceful_shutdown(app()));
    // A lower bound alone: the pause is 200 ms, and a slow machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_THAT(messages(capture, "tessary"), ElementsAre("Shutdown completed"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "kel_config"));
}

TEST_F(Shutdown, TwoTriggersAtOnceRunTheStepsOnce) {
    register_all();
    common::log::Capture capture;
    // A fresh object rather than the process-wide one, whose flag would stay set for later tests
    // in the same process.
    ShutdownOnce once;
    auto run = [&] {
        return common::spawn(
            [&]() -> boost::asio::awaitable<void> { auto guard = co_await once.run(app()); });
    };
    // Both are started before either is waited for. Whichever gets the lock second finds the flag
    // set; a count of 2 below would mean that the steps ran twice.
    auto a = run();
    auto b = run();
    a.get();
    b.get();
    const auto lines = messages(capture, "tessary");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopping save app config"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Shutdown completed"), 1);
}

// A /proc-like tree: "exe" links and "status" files.
TEST(OtherInstances, MatchedByExecutableAndRealUid) {
    test_support::TempDir proc("desktop-proc-");
    struct Entry {
        std::string pid;
        std::string exe;  // empty: no link
        uid_t uid;
    };
    const std::vector<Entry> entries = {
        {"100", "/opt/tessary/tessary", 1000},            // another instance
        {"101", "/opt/tessary/tessary (deleted)", 1000},  // one started before a rebuild
        {"102", "/usr/bin/vim", 1000},                    // an editor on com.kvrn.tessary files
        {"103", "/opt/tessary/tessary", 0},               // another user's instance
        {"104", "/opt/tessary/tessary", 1000},            // this process
        {"105", "", 1000},                                // a kernel thread
        {"self", "/opt/tessary/tessary", 1000},
    };
    // The first Uid field carries the real id and the other three are 0, so a match on the
    // effective id would find neither 100 nor 101.
    for (const auto& e : entries) {
        const auto dir = proc.mkdir(e.pid);
        (void)proc.write(e.pid + "/status", "Name:\ttessary\nUid:\t" + std::to_string(e.uid) + "\t0\t0\t0\n");
        if (!e.exe.empty()) {
            // The link may dangle: its text is read and its target is not opened.
            std::filesystem::create_symlink(e.exe, dir / "exe");
        }
    }
    // 100 matches as it stands and 101 after its suffix is cut. 102 fails on the path, 103 on the
    // user, 104 as self, 105 for want of a link and "self" by its name.
    auto found = find_other_instances(proc.path(), "/opt/tessary/tessary", 1000, 104);
    // A directory is read in no fixed order, so the result is sorted before the comparison.
    std::sort(found.begin(), found.end());
    EXPECT_THAT(found, ElementsAre(100, 101));
}

}  // namespace
}  // namespace desktop
