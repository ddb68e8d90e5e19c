/*
 * Runs the telemetry client against a fake endpoint and checks three things per send: the request
 * that arrived, the value returned and the lines logged. Since failures and skipped sends return
 * the same empty object, the log and the request count are what tell the cases apart. The last
 * test needs no endpoint and feeds parsed answers straight to read_first_open_answer.
 */
#include "util/telemetry/client.hpp"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "test_support/telemetry_fake.hpp"
#include "util/device.hpp"

namespace {

using namespace std::chrono_literals;
using common::log::Level;
using test_support::Reply;
using test_support::TelemetryFake;
using LogCapture = common::log::Capture;
using util::telemetry::TelemetryClient;
namespace tel = util::telemetry;

constexpr std::string_view kTarget = "util::telemetry::client";

// Sets the application version that the records carry and clears the fly mode flag. The flag is
// process-wide, so it is cleared again afterwards to keep one test from silencing the next.
class TelemetrySend : public ::testing::Test {
  protected:
    void SetUp() override {
        util::init_app_version("1.4.2");
        util::fly_mode_flag().store(false);
    }
    void TearDown() override { util::fly_mode_flag().store(false); }

    // The default token is a distinctive text, so a test can search the log for it.
    TelemetryClient client_for(const TelemetryFake& fake, std::string token = "secret-token") {
        return TelemetryClient({.url_prefix = fake.url_prefix(), .token = std::move(token)});
    }

    TelemetryFake fake_;
    LogCapture logs_;
};

TEST_F(TelemetrySend, PostsTheRecordWithTheTokenAndReturnsTheAnswer) {
    fake_.answer(Reply(200, R"({"ok":1})"));
    auto client = client_for(fake_);

    auto answer = common::block_on(client.send_event(tel::FileClassify{7, 2}, "device-1"));

    EXPECT_EQ(answer, nlohmann::json({{"ok", 1}}));
    auto posts = fake_.posts();
    ASSERT_EQ(posts.size(), 1u);
    // The fake's prefix already ends in /api/v1, and the client appends /api/logv2 to it.
    EXPECT_EQ(posts[0].path, "/api/v1/api/logv2");
    // The token is the whole header value, with no scheme word in front.
    EXPECT_EQ(posts[0].header("authorization"), "secret-token");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    // A pattern is used because the time stamp differs from run to run. The rest fixes the field
    // order, and the keys inside props come out sorted.
    std::regex shape(
        R"(\{"user_id":"device-1","event_name":"file_classify","time_stamp":"[0-9T:.-]+Z","channel":"",)"
        R"("product":"tessary","props":\{"app_version":"1.4.2","class_count":2,"count":7\},"group":null,)"
        R"("exp":null,"session_id":null\})");
    EXPECT_TRUE(std::regex_match(posts[0].body, shape)) << posts[0].body;
    EXPECT_TRUE(logs_.contains(
        Level::info, kTarget,
        "send event file_classify to " + fake_.url_prefix() +
            R"(/api/logv2, props: {"app_version":"1.4.2","class_count":2,"count":7} successfully)"));
    // The token must not appear in a record from any target, not just the client's own.
    for (const auto& record : logs_.records()) {
        EXPECT_EQ(record.message.find("secret-token"), std::string::npos) << record.message;
    }
}

TEST_F(TelemetrySend, FlyModeSendsNothingNotEvenTheFirstOpen) {
    util::fly_mode_flag().store(true);
    auto client = client_for(fake_);

    auto answer = common::block_on(client.send_event(tel::AppOpen{}, "device-1"));
    // A first open goes through the same send, so the flag stops it too.
    auto registration = common::block_on(client.register_first_open());

    EXPECT_EQ(answer, nlohmann::json::object());
    EXPECT_EQ(fake_.server().request_count(), 0u);
    // The generated id is still returned. The pattern is a version 4 UUID: the third group starts
    // with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(registration.user_id,
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_FALSE(registration.group);
    EXPECT_FALSE(registration.channel);
    EXPECT_TRUE(logs_.contains(Level::info, kTarget, "fly mode, will not send any event"));
}

TEST_F(TelemetrySend, FailuresAreLoggedAndAnsweredWithAnEmptyObject) {
    auto client = client_for(fake_);
    const std::string url = fake_.url_prefix() + "/api/logv2";
    struct Case {
        Reply reply;
        std::string logged;
    };
    // The first two rows fail on the status, and the body is quoted with its escapes. The last two
    // have status 200 but bad JSON. "not json" starts like null and goes wrong at its second
    // character, hence column 2. In the last row the object takes 7 columns and a space the 8th,
    // so the stray x is at column 9.
    const std::vector<Case> cases = {
        {Reply(500, "internal \"oops\"\n", "text/plain"),
         R"(send event app_open error, resp Ok("internal \"oops\"\n"))"},
        {Reply(404, "", "text/plain"), R"(send event app_open error, resp Ok(""))"},
        {Reply(200, "not json", "text/plain"),
         "deserialize event response error: expected ident at line 1 column 2"},
        {Reply(200, R"({"a":1} x)"),
         "deserialize event response error: trailing characters at line 1 column 9"},
    };
    for (const auto& c : cases) {
        fake_.answer(c.reply);
        // A new capture for each row keeps the count at one. The fixture's capture goes on
        // collecting across the rows.
        LogCapture logs;
        auto answer = common::block_on(client.send_event(tel::AppOpen{}, "device-1"));
        EXPECT_EQ(answer, nlohmann::json::object());
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Level::error);
        EXPECT_EQ(records[0].target, kTarget);
        EXPECT_EQ(records[0].message, "send event to " + url + " failed: " + c.logged);
    }
}

TEST_F(TelemetrySend, AnEmptyJsonObjectAnswerIsReturned) {
    fake_.answer(Reply(200, "{}"));
    auto client = client_for(fake_);
    auto answer = common::block_on(client.send_event(tel::Ui{"clicked", {{"button", "ok"}}}, "device-1"));
    // This equals the value a failed send returns, so the event seen by the fake is checked as
    // well.
    EXPECT_EQ(answer, nlohmann::json::object());
    EXPECT_EQ(fake_.events().at(0)["event_name"], "clicked");
    // The event's own props are sent side by side with the added version.
    EXPECT_EQ(fake_.events().at(0)["props"], nlohmann::json({{"app_version", "1.4.2"}, {"button", "ok"}}));
}

TEST_F(TelemetrySend, AnUnusableUrlSendsNothingAndLogsEachFailure) {
    // With an empty prefix the URL is just /api/logv2, which names no host. No response head
    // arrives, so the failure is logged as a plain send error.
    TelemetryClient client({.url_prefix = "", .token = "t"});
    LogCapture logs;
    EXPECT_EQ(common::block_on(client.send_event(tel::AppOpen{}, "d")), nlohmann::json::object());
    EXPECT_TRUE(logs.contains(Level::error, kTarget, "send event to /api/logv2 failed: send event error"));
    EXPECT_EQ(fake_.server().request_count(), 0u);
}

TEST_F(TelemetrySend, WithoutAUsableTokenOneWarningSaysWhyAndNoEventIsSent) {
    // Two ways for a token to be unusable: it is absent, or it holds a line break, which a header
    // value cannot carry.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "usage statistics are not sent: TELEMETRY_TOKEN is not set"},
        {"bad\ntoken", "usage statistics are not sent: TELEMETRY_TOKEN is not a valid header value"},
    };
    for (const auto& [token, warning] : cases) {
        // The warning is given once per client, so each row needs its own.
        TelemetryClient client({.url_prefix = fake_.url_prefix(), .token = token});
        LogCapture logs;
        // Three sends show that the warning is not repeated.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(common::block_on(client.send_event(tel::FileRename{1}, "d")), nlohmann::json::object());
        }
        std::vector<std::pair<Level, std::string>> lines;
        for (const auto& record : logs.records()) {
            // Records from other targets are left out, so the comparison below concerns the
            // client's own lines.
            if (record.target == kTarget) {
                lines.emplace_back(record.level, record.message);
            }
        }
        // Comparing the whole list proves both that the warning came once and that no error line
        // followed it.
        EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{{Level::warn, warning}}));
    }
    EXPECT_EQ(fake_.server().request_count(), 0u);
}

TEST_F(TelemetrySend, ASlowEndpointEndsTheSendAtThreeSeconds) {
    // The reply is held back far longer than the client waits, so the client's own time limit must
    // end the send.
    fake_.answer(Reply(200, "{}").after(10s));
    auto client = client_for(fake_);

    auto started = std::chrono::steady_clock::now();
    auto answer = common::block_on(client.send_event(tel::AppOpen{}, "device-1"));
    auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(answer, nlohmann::json::object());
    // The lower bound leaves 100 ms of slack below three seconds. The upper one allows for a slow
    // machine yet stays well under the 10 seconds of the reply.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 5s);
    // No head had arrived when the time ran out, so the text is the same as for an endpoint that
    // cannot be reached.
    EXPECT_TRUE(
        logs_.contains(Level::error, kTarget,
                       "send event to " + fake_.url_prefix() + "/api/logv2 failed: send event error"));
}

TEST_F(TelemetrySend, ConcurrentSendsAllComplete) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The delay keeps the first request open while the second starts, so the two overlap on one
    // client.
    fake_.answer(Reply(200, R"({"n":1})").after(100ms));
    auto client = client_for(fake_);

    // The lambda captures by reference, and the temporary closure lives until the full expression
    // ends. block_on has returned by then, so the coroutine does not outlive what it uses.
    auto both = common::block_on([&]() -> boost::asio::awaitable<std::tuple<nlohmann::json, nlohmann::json>> {
        // The && operator waits for both sends and joins their results in a tuple, in operand
        // order.
        auto results = co_await (client.send_event(tel::FileRename{1}, "a") &&
                                 client.send_event(tel::FileRename{2}, "b"));
        co_return results;
    }());

    EXPECT_EQ(std::get<0>(both), nlohmann::json({{"n", 1}}));
    EXPECT_EQ(std::get<1>(both), nlohmann::json({{"n", 1}}));
    EXPECT_EQ(fake_.server().request_count(), 2u);
}

TEST_F(TelemetrySend, FirstOpenTakesTheAnsweredIdentity) {
    fake_.answer(
        Reply(200, R"({"data":{"user_id":"u-77","download_enevt":{"group":"g1","channel":"web"}}})"));
    auto client = client_for(fake_);

    auto registration = common::block_on(client.register_first_open());

    // The answered id replaces the generated one in the result.
    EXPECT_EQ(registration.user_id, "u-77");
    EXPECT_EQ(registration.group, "g1");
    EXPECT_EQ(registration.channel, "web");
    auto event = fake_.events().at(0);
    EXPECT_EQ(event["event_name"], "first-open");
    // What was sent is the generated id: 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(event["user_id"].get<std::string>().size(), 36u);
}

TEST(TelemetryFirstOpenAnswer, KeepsTheGeneratedIdUnlessTheAnswerHasTexts) {
    struct Case {
        const char* answer;
        std::string user_id;
        std::optional<std::string> group;
        std::optional<std::string> channel;
    };
    // Values are judged one by one: with group 1 and channel "c", the group is dropped and the
    // channel kept. A number as user_id, a text in place of the data object and an array at the
    // top all leave the generated id. The row with download_event shows that the key must match
    // exactly.
    const std::vector<Case> cases = {
        {"{}", "generated", std::nullopt, std::nullopt},
        {R"({"data":{"user_id":42}})", "generated", std::nullopt, std::nullopt},
        {R"({"data":"x"})", "generated", std::nullopt, std::nullopt},
        {R"({"data":{"user_id":"u","download_enevt":{"group":"g"}}})", "u", "g", std::nullopt},
        {R"({"data":{"download_enevt":{"group":1,"channel":"c"}}})", "generated", std::nullopt, "c"},
        {R"({"data":{"download_event":{"group":"g","channel":"c"}}})", "generated", std::nullopt,
         std::nullopt},
        {"[1]", "generated", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto registration = tel::read_first_open_answer(nlohmann::json::parse(c.answer), "generated");
        // The answer is added to the failure text because it is what identifies the row.
        EXPECT_EQ(registration.user_id, c.user_id) << c.answer;
        EXPECT_EQ(registration.group, c.group) << c.answer;
        EXPECT_EQ(registration.channel, c.channel) << c.answer;
    }
}

}  // namespace
