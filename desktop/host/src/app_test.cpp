/*
 * Checks the host library's public pieces and, through core.hpp, some of its internals, without
 * opening a window. Tests that need a running application share the handle from test_app(), while
 * the page reload test builds a Core of its own and plays the page's part by announcing it and
 * dispatching calls. What would be sent to a page is then seen in the core's script queue. Error
 * texts are compared word for word, so a change of wording in the host shows up here.
 */
#include "host/app.hpp"

#include <gtest/gtest.h>

#include "common/async/sync.hpp"
#include "core.hpp"

namespace {

using nlohmann::json;

// The app is built on the first call and lives until the process ends, so callers share one
// instance and must not rely on a fresh state. Both fields have to be set, as build() yields no
// app without the identifier.
host::AppHandle test_app() {
    static auto app = [] {
        host::AppConfig config;
        config.product_name = "Test";
        config.identifier = "com.example.test";
        return std::move(*host::Builder(config).build());
    }();
    return app->handle();
}

struct Counter {
    int value = 0;
};

// Values are looked up by type: the second Counter is refused and the 1 stays, and int is absent
// although Counter contains one. emplace builds Locked inside the registry, which suits a type
// holding a lock, and follows the same rule of one value for a type.
TEST(ManagedState, AbsentUntilRegisteredAndTheFirstValueStays) {
    host::StateRegistry registry;
    EXPECT_EQ(registry.try_get<Counter>(), nullptr);
    EXPECT_TRUE(registry.manage(Counter{1}));
    EXPECT_FALSE(registry.manage(Counter{2}));
    ASSERT_NE(registry.try_get<Counter>(), nullptr);
    EXPECT_EQ(registry.try_get<Counter>()->value, 1);
    EXPECT_EQ(registry.try_get<int>(), nullptr);

    struct Locked {
        common::AsyncMutex lock;
        int value = 7;
    };
    EXPECT_TRUE(registry.emplace<Locked>());
    EXPECT_FALSE(registry.emplace<Locked>());
    EXPECT_EQ(registry.try_get<Locked>()->value, 7);
}

TEST(WindowSize, FitsTheWorkAreaOfTheScreen) {
    struct Case {
        int area_width, area_height;
        int width, height, min_width, min_height;
    };
    // The defaults are 1100 x 700 at least 800 x 700; an unknown area (0) leaves a side as configured.
    const Case cases[] = {
        {1920, 1080, 1100, 700, 800, 700}, {1024, 700, 1024, 700, 800, 700}, {1024, 668, 1024, 668, 800, 668},
        {640, 480, 640, 480, 640, 480},    {0, 0, 1100, 700, 800, 700},
    };
    // Each side is the smaller of the configured size and the area, and the minimums shrink in the
    // same way. For 1024 x 668 the width becomes 1024, the height and its minimum 668, and the
    // minimum width stays 800. The area is printed on failure because the cases share one loop.
    for (const auto& c : cases) {
        const auto fitted = host::fitted_to_work_area(host::WindowConfig{}, c.area_width, c.area_height);
        EXPECT_EQ(fitted.width, c.width) << c.area_width << "x" << c.area_height;
        EXPECT_EQ(fitted.height, c.height) << c.area_width << "x" << c.area_height;
        EXPECT_EQ(fitted.min_width, c.min_width) << c.area_width << "x" << c.area_height;
        EXPECT_EQ(fitted.min_height, c.min_height) << c.area_width << "x" << c.area_height;
    }
}

TEST(Builder, RefusesAnIncompleteIdentity) {
    host::AppConfig config;
    config.product_name = "Test";
    EXPECT_FALSE(host::Builder(config).build());
    // A config that sets no version reports this default.
    EXPECT_EQ(test_app().version(), "0.0.0");
}

struct ChannelCase {
    json value;
    // Empty when the value must be refused as a channel.
    std::optional<std::uint64_t> id;
};

class ChannelArg : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelArg, ReadsOnlyTheChannelForm) {
    auto channel = host::Channel::from_arg(test_app(), GetParam().value);
    // Stops the test on a mismatch, so the id below is read only when both the channel and the
    // expected id exist.
    ASSERT_EQ(channel.has_value(), GetParam().id.has_value()) << GetParam().value.dump();
    if (channel) {
        EXPECT_EQ(channel->id(), *GetParam().id);
    }
}

// The prefix must be followed by digits alone that fit in 64 bits: the text with 21 digits is
// above the largest value, 18446744073709551615, which has 20. Zero is accepted, although pages
// number their channels from 1. A bare number or null is refused because the form is a string.
INSTANTIATE_TEST_SUITE_P(Values, ChannelArg,
                         ::testing::Values(ChannelCase{"__CHANNEL__:12", 12}, ChannelCase{"__CHANNEL__:0", 0},
                                           ChannelCase{"__CHANNEL__:", std::nullopt},
                                           ChannelCase{"__CHANNEL__:1x", std::nullopt},
                                           ChannelCase{"__CHANNEL__:-1", std::nullopt},
                                           ChannelCase{"__CHANNEL__:123456789012345678901", std::nullopt},
                                           ChannelCase{"channel:1", std::nullopt},
                                           ChannelCase{12, std::nullopt},
                                           ChannelCase{nullptr, std::nullopt}));

TEST(Invocation, ArgumentErrorsNameTheKeyAndTheCommand) {
    auto app = test_app();
    auto reply = std::make_shared<host::detail::Reply>(nullptr, 1, "set_model");
    reply->answered = true;  // nothing is sent to a page here
    host::Invocation invocation{"set_model", json{{"forceRestart", "yes"}}, host::Responder(reply), app};
    auto missing = invocation.arg<std::string>("modelType");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "command set_model missing required key modelType");
    // The key is present here but holds a string, so the error describes the value found and the
    // type wanted, unlike the one for a missing key.
    auto wrong = invocation.arg<bool>("forceRestart");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "invalid args `forceRestart` for command `set_model`: invalid type: string \"yes\", expected a "
              "boolean");
    EXPECT_EQ(host::unknown_command_message("Get_model"), "command Get_model not found");
}

TEST(PageReload, AnswersAndChannelMessagesForTheEarlierPageNeverReachTheNewOne) {
    host::AppConfig config;
    config.product_name = "Test";
    config.identifier = "com.example.test";
    std::optional<host::Responder> kept;
    std::optional<host::Channel> channel;
    // Core derives from enable_shared_from_this, so it has to be owned by a shared_ptr. There is
    // no window to run the queue, so scripts stay in it and can be counted.
    auto core = std::make_shared<host::detail::Core>(
        config, std::vector<std::unique_ptr<host::Plugin>>{},
        [&](host::Invocation& invocation) {
            // Keeping the responder and the channel after the handler returns lets the test answer
            // late, once the page has changed.
            kept = invocation.responder;
            channel = *host::Channel::from_arg(invocation.app, invocation.args["onEvent"]);
            return true;
        },
        nullptr, false);
    // The queue is guarded by this mutex, so even the count is read under it.
    auto queued = [&] {
        std::lock_guard lock(core->queue_mutex);
        return core->scripts.size();
    };

    core->page_announced();
    core->dispatch("count", 1, json{{"onEvent", "__CHANNEL__:1"}});
    EXPECT_TRUE(channel->send(1));
    EXPECT_EQ(queued(), 1u);

    // The reloaded page numbers its calls and channels from 1 again.
    core->page_announced();
    EXPECT_EQ(queued(), 0u) << "a message queued for the page that went is dropped";
    EXPECT_FALSE(channel->send(2));
    kept->resolve(7);
    EXPECT_EQ(queued(), 0u) << "the earlier page's answer would settle the new page's call 1";

    core->dispatch("count", 1, json{{"onEvent", "__CHANNEL__:1"}});
    EXPECT_EQ(queued(), 0u) << "the earlier call, dropped unanswered, is not answered into the new page";
    EXPECT_TRUE(channel->send(1));
    kept->resolve(1);
    // One script is the channel message and the other the answer, both now made for the current
    // page.
    EXPECT_EQ(queued(), 2u);
}

}  // namespace
