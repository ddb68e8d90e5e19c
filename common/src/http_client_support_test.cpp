#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "test_support/loopback_server.hpp"

namespace hc = common::http_client;
using namespace std::chrono_literals;

TEST(HttpClientRetry, BackoffDoublesUpToTheCapAndJitterShortensIt) {
    hc::RetryPolicy policy{.attempts = 6, .base = 100ms, .cap = 1000ms, .jitter = 0.5};
    struct Case {
        int retry;
        double random;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {0, 0.0, 100ms},  {1, 0.0, 200ms},   {2, 0.0, 400ms}, {3, 0.0, 800ms},
        {4, 0.0, 1000ms}, {30, 0.0, 1000ms}, {1, 1.0, 100ms}, {3, 0.5, 600ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hc::backoff_delay(policy, c.retry, [&] { return c.random; }), c.expected)
            << "retry " << c.retry << " random " << c.random;
    }
    policy.jitter = 0.0;
    EXPECT_EQ(hc::backoff_delay(policy, 2, [] { return 0.9; }), 400ms);
}

TEST(HttpClientRetry, RetriesTransientAnswersWithBackoffUntilOneSucceeds) {
    test_support::LoopbackServer server;
    server.script("GET", "/r", {{503, "busy"}, {429, "slow down"}, {200, "done"}, {200, "again"}});
    hc::Client client;
    hc::Request request;
    request.url = server.url() + "/r";
    std::vector<std::chrono::milliseconds> slept;

    auto outcome = hc::retry_with_backoff(
        hc::RetryPolicy{.attempts = 5, .base = 10ms, .cap = 1s, .jitter = 0.0},
        [&] { return client.perform(request); }, hc::is_transient, [] { return 0.0; },
        [&](std::chrono::milliseconds d) { slept.push_back(d); });

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->body, "done");
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{10ms, 20ms}));
}

TEST(HttpClientRetry, StopsAtTheAttemptLimitAndOnPermanentAnswers) {
    test_support::LoopbackServer server;
    server.on("GET", "/down", test_support::Reply(503, "busy"));
    server.on("GET", "/missing", test_support::Reply(404, "no"));
    hc::Client client;
    auto run = [&](const std::string& path) {
        hc::Request request;
        request.url = server.url() + path;
        return hc::retry_with_backoff(
            hc::RetryPolicy{.attempts = 3, .base = 1ms, .cap = 1ms, .jitter = 0.0},
            [&] { return client.perform(request); }, hc::is_transient, [] { return 0.0; },
            [](std::chrono::milliseconds) {});
    };

    EXPECT_EQ(run("/down")->status, 503);
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(run("/missing")->status, 404);
    EXPECT_EQ(server.request_count(), 4u);
}

TEST(HttpClientRetry, CancelledAndInvalidRequestsAreNotRetried) {
    EXPECT_FALSE(hc::is_transient(tl::unexpected(hc::Error{hc::ErrorKind::Cancelled, ""})));
    EXPECT_FALSE(hc::is_transient(tl::unexpected(hc::Error{hc::ErrorKind::InvalidRequest, ""})));
    EXPECT_FALSE(hc::is_transient(tl::unexpected(hc::Error{hc::ErrorKind::Tls, ""})));
    EXPECT_TRUE(hc::is_transient(tl::unexpected(hc::Error{hc::ErrorKind::Connect, ""})));
}

TEST(HttpClientContentType, GuessesFromTheExtensionCaseInsensitively) {
    EXPECT_EQ(hc::guess_content_type("a/b/report.PDF"), "application/pdf");
    EXPECT_EQ(hc::guess_content_type("tessary.log"), "text/plain");
    EXPECT_EQ(hc::guess_content_type("embedding.bin"), "application/octet-stream");
    EXPECT_EQ(hc::guess_content_type("no_extension"), "application/octet-stream");
    EXPECT_EQ(hc::guess_content_type(".hidden"), "application/octet-stream");
    EXPECT_EQ(hc::guess_content_type("x.unknownext"), "application/octet-stream");
}
