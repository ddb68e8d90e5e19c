// The real window under Xvfb: size, minimum size, the page's bridge, and both ways out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "test_support/telemetry_fake.hpp"
#include "test_support/temp_dir.hpp"
// Last: it brings Xlib.
#include "gui_support.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Lines;
using testing::run_text;

struct Size {
    int width = 0;
    int height = 0;
};

// Takes the size from text such as "Geometry: 1100x700". Output without it gives nullopt, so a
// caller that polls can simply ask again.
std::optional<Size> geometry(const std::string& window) {
    const auto text = run_text({"xdotool", "getwindowgeometry", window});
    std::smatch m;
    static const std::regex kGeometry(R"(Geometry: (\d+)x(\d+))");
    if (!std::regex_search(text, m, kGeometry)) {
        return std::nullopt;
    }
    return Size{std::stoi(m[1]), std::stoi(m[2])};
}

// A started program with its own home and the loopback telemetry endpoint.
class SelfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
        home_ = tmp_.path();
        common::process::Command command(TESSARY_BINARY);
        // The XDG variables are removed because a value inherited from the surrounding session
        // would take precedence over HOME, and the program would then use directories outside the
        // temporary one.
        command.env("HOME", home_.string())
            .env_remove("XDG_DATA_HOME")
            .env_remove("XDG_CONFIG_HOME")
            .env_remove("XDG_CACHE_HOME")
            .env("NO_AT_BRIDGE", "1")
            .env("DBUS_SESSION_BUS_ADDRESS", "disabled:")
            .env("NO_COLOR", "1")
            .env("TESSARY_SELF_TEST", "1")
            .env("ROZEVODER_TELEMETRY_URL_PREFIX", telemetry_.url_prefix())
            .env("TELEMETRY_TOKEN", "gui-test-token")
            .current_dir(home_)
            .set_stdin(common::process::Stdio::null())
            .set_stdout(common::process::Stdio::pipe())
            .set_stderr(common::process::Stdio::file(home_ / "stderr.txt"))
            .kill_on_drop();
        auto child = common::process::spawn(command);
        ASSERT_TRUE(child) << common::process::to_string(child.error());
        child_.emplace(std::move(*child));
        lines_.emplace(*child_->take_stdout());

        // The text after the prefix is one JSON object with the results of the page's own calls.
        // The tests read it from report_, so it must have arrived before they run.
        const auto report = lines_->wait_for("self-test: ", 60s);
        ASSERT_TRUE(report) << "the page reported nothing";
        report_ = nlohmann::json::parse(*report);
        window_ = testing::window_of(child_->pid());
        ASSERT_FALSE(window_.empty());
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so there may be no
        // child. A test that has seen its child exit resets child_ itself, and this block is then
        // skipped.
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
        lines_.reset();
    }

    // Gives -1 when the time runs out, when waiting fails, and when the program ended without an
    // exit code, so comparing with 0 accepts a normal exit alone.
    int exit_code(std::chrono::milliseconds limit) {
        auto status = child_->wait_for(limit);
        if (!status || !*status) {
            return -1;
        }
        return (*status)->code().value_or(-1);
    }

    // Members are destroyed in reverse order: the reader and the child go before the temporary
    // directory and the telemetry endpoint that the program uses.
    test_support::TelemetryFake telemetry_;
    test_support::TempDir tmp_{"tessary-gui-"};
    fs::path home_;
    std::optional<common::process::Child> child_;
    std::optional<Lines> lines_;
    nlohmann::json report_;
    std::string window_;
};

TEST_F(SelfTest, PageAndWindowThenInterruptExitsZero) {
    EXPECT_EQ(report_["ping"], (nlohmann::json{{"pong", "hello"}}));
    // The name pnig is not a command; the refusal must reach the page with that name in its text.
    EXPECT_EQ(report_["unknown"], "command pnig not found");
    EXPECT_EQ(report_["count"], 3);
    EXPECT_EQ(report_["messages"], (nlohmann::json{1, 2, 3}));

    auto size = geometry(window_);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1100);
    EXPECT_EQ(size->height, 700);

    // 600 by 600 is below the minimum of 800 by 700 in both directions, so width and height both
    // have to be corrected.
    run_text({"xdotool", "windowsize", window_, "600", "600"});
    // The window answers the resize with its minimum; wait for that answer, not for a time.
    std::optional<Size> after;
    // Gives up after 200 pauses of 25 ms, about 5 seconds plus the time the xdotool calls take.
    // The last size read stays in `after` for the checks.
    for (int i = 0; i < 200; ++i) {
        after = geometry(window_);
        if (after && after->width >= 800 && after->height >= 700) {
            break;
        }
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(after);
    EXPECT_GE(after->width, 800);
    EXPECT_GE(after->height, 700);

    ASSERT_TRUE(child_->kill(SIGINT));
    EXPECT_EQ(exit_code(30s), 0);
    child_.reset();

    // The first run registered once and kept the identity it got; the app-open event may follow it.
    std::vector<std::string> names;
    // Read after the program has exited, when it can send no more events, so the counts are final.
    for (const auto& event : telemetry_.events()) {
        names.push_back(event.value("event_name", ""));
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "first-open"), 1);
    EXPECT_LE(std::count(names.begin(), names.end(), "app_open"), 1);
    // The two counts together must equal the number of events, so an event with any other name
    // makes this fail.
    EXPECT_EQ(std::count(names.begin(), names.end(), "first-open") +
                  std::count(names.begin(), names.end(), "app_open"),
              static_cast<long>(names.size()));
    EXPECT_TRUE(fs::exists(home_ / ".local/share/com.kvrn.tessary/config.json"));
}

TEST_F(SelfTest, WindowCloseExitsZero) {
    // A close request takes the place of the signal; the program must still end by itself with
    // code 0 and not be cut off.
    ASSERT_TRUE(testing::send_close_request(window_));
    EXPECT_EQ(exit_code(30s), 0);
    child_.reset();
}

}  // namespace
}  // namespace desktop
