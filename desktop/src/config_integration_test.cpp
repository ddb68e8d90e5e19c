// The first-run identity request against the loopback telemetry endpoint.
#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/config.hpp"
#include "test_app.hpp"
#include "test_support/telemetry_fake.hpp"
#include "util/device.hpp"

namespace {

// The process's telemetry client reads its endpoint once, so every test here talks to this one.
test_support::TelemetryFake& telemetry() {
    // Never deleted, so the reference stays valid until the process ends. The endpoint variables
    // are set in this initializer, so each test calls telemetry() before load_app_config can send
    // the first request.
    static test_support::TelemetryFake* fake = [] {
        auto* made = new test_support::TelemetryFake();
        ::setenv("ROZEVODER_TELEMETRY_URL_PREFIX", made->url_prefix().c_str(), 1);
        ::setenv("TELEMETRY_TOKEN", "test-token", 1);
        // The group and channel are nested below "download_enevt" and the id beside it; all three
        // must arrive in the config as u1, g1 and c1.
        made->answer(test_support::Reply(
            200, R"({"data": {"user_id": "u1", "download_enevt": {"group": "g1", "channel": "c1"}}})"));
        return made;
    }();
    return *fake;
}

class FirstRun : public desktop::testing::AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        desktop::init_app_version(app());
    }
};

TEST_F(FirstRun, RegistersOnceAndKeepsTheAnsweredIdentity) {
    // The fake is shared by the tests of this process, so events are counted relative to this
    // number.
    const auto before = telemetry().events().size();
    util::fly_mode_flag().store(false);
    auto config = desktop::load_app_config(app());
    const auto events = telemetry().events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()["event_name"], "first-open");
    EXPECT_EQ(config, (desktop::KelConfigInner{false, "u1", "g1", "c1", "1.2.20"}));

    // Once stored, the identity is known and nothing more is asked.
    ASSERT_TRUE(desktop::store_app_config(config, app()));
    EXPECT_EQ(desktop::load_app_config(app()), config);
    EXPECT_EQ(telemetry().events().size(), before + 1);
}

TEST_F(FirstRun, FlyModeSendsNothing) {
    const auto before = telemetry().events().size();
    // The empty id and version force the identity fetch, so the absence of an event shows that fly
    // mode held it back. The id is then made locally, 36 characters being the length of a UUID in
    // text form.
    write_data("config.json", R"({"app_config": {"fly_mode": true, "user_id": "", "app_version": ""}})");
    auto config = desktop::load_app_config(app());
    EXPECT_EQ(telemetry().events().size(), before);
    EXPECT_TRUE(config.fly_mode);
    EXPECT_EQ(config.user_id.size(), 36u);
    EXPECT_EQ(config.group, std::nullopt);
    // The flag is process-wide and would otherwise stay on for later tests.
    util::fly_mode_flag().store(false);
}

}  // namespace
