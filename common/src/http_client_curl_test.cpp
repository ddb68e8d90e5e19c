#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/http_client.hpp"
#include "test_support/loopback_server.hpp"
#include "test_support/temp_dir.hpp"

namespace hc = common::http_client;
using test_support::LoopbackServer;
using test_support::Reply;
using namespace std::chrono_literals;

namespace {

hc::Request get(std::string url) {
    hc::Request request;
    request.url = std::move(url);
    return request;
}

}  // namespace

TEST(HttpClient, SendsDefaultHeadersUnlessTheRequestOverridesThem) {
    LoopbackServer server;
    server.on("GET", "/item", Reply(201, R"({"ok":true})").with_header("X-Reply", "yes"));
    hc::Client client(
        {.default_headers = {
             {"authorization", "token-1"}, {"content-type", "application/json"}, {"x-default", "d"}}});
    auto request = get(server.url() + "/item?q=1");
    request.headers = {{"X-Default", "override"}};

    auto response = client.perform(request);

    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"ok":true})");
    EXPECT_EQ(hc::find_header(response->headers, "x-reply"), "yes");
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.path, "/item");
    EXPECT_EQ(seen.header("authorization"), "token-1");
    EXPECT_EQ(seen.header("x-default"), "override");
    EXPECT_FALSE(seen.header("expect"));
}

TEST(HttpClient, MethodsCarryTheirBodiesAndErrorStatusesAreResponses) {
    LoopbackServer server;
    server.on("PUT", "/c/(\\w+)", Reply(500, "broken", "text/plain"));
    server.on("POST", "/empty", Reply(200, "", "text/plain"));
    hc::Client client;

    auto put = get(server.url() + "/c/abc");
    put.method = "PUT";
    put.body = R"({"email":"a@b.c"})";
    auto answered = client.perform(put);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, 500);
    EXPECT_FALSE(answered->success());
    EXPECT_EQ(answered->body, "broken");

    auto post = get(server.url() + "/empty");
    post.method = "POST";
    ASSERT_TRUE(client.perform(post));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].captures, std::vector<std::string>{"abc"});
    EXPECT_EQ(seen[0].body, R"({"email":"a@b.c"})");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "");
}

TEST(HttpClient, StreamsTheBodyInChunksAfterTheHead) {
    LoopbackServer server;
    server.on("GET", "/file",
              Reply(200, "", "application/octet-stream").in_chunks({"abc", "defg", "h"}, 20ms));
    hc::Client client;
    auto request = get(server.url() + "/file");
    long head_status = 0;
    std::string streamed;
    request.on_head = [&](const hc::Response& head) {
        head_status = head.status;
        EXPECT_TRUE(streamed.empty());
        EXPECT_EQ(hc::find_header(head.headers, "content-type"), "application/octet-stream");
    };
    request.on_body = [&](std::string_view chunk) {
        streamed += chunk;
        return true;
    };

    auto response = client.perform(request);

    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(streamed, "abcdefgh");
    EXPECT_TRUE(response->body.empty());
}

TEST(HttpClient, BodyConsumerCanStopTheTransfer) {
    LoopbackServer server;
    server.on("GET", "/file", Reply().in_chunks({"one", "two", "three"}, 20ms));
    hc::Client client;
    auto request = get(server.url() + "/file");
    int calls = 0;
    request.on_body = [&](std::string_view) { return ++calls < 1; };

    auto response = client.perform(request);

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, hc::ErrorKind::Aborted);
    EXPECT_EQ(calls, 1);
}

TEST(HttpClient, MultipartStreamsFilePartsWithTheirOwnContentType) {
    LoopbackServer server;
    server.on("POST", "/upload", Reply(200, "{}"));
    hc::Client client({.default_headers = {{"content-type", "application/json"}}});
    const std::string content(300'000, 'x');
    test_support::TempDir tmp("http-client-");
    auto path = tmp.write("upload.pdf", content + "end");
    hc::Multipart form;
    form.add_text("note", "hello");
    ASSERT_TRUE(form.add_file("file", path, "report.pdf", hc::guess_content_type(path)));
    auto request = get(server.url() + "/upload");
    request.method = "POST";
    request.multipart = std::move(form);

    auto response = client.perform(request);

    ASSERT_TRUE(response) << response.error();
    auto seen = server.requests().at(0);
    EXPECT_TRUE(seen.header("content-type")->starts_with("multipart/form-data; boundary="));
    const auto* file = seen.part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file_name, "report.pdf");
    EXPECT_EQ(file->content_type, "application/pdf");
    EXPECT_EQ(file->content, content + "end");
    ASSERT_NE(seen.part("note"), nullptr);
    EXPECT_EQ(seen.part("note")->content, "hello");
}

TEST(HttpClient, MissingMultipartFileFailsWhenTheFormIsBuilt) {
    hc::Multipart form;
    auto added = form.add_file("file", "/nonexistent/dir/file.txt", "file.txt", "text/plain");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, hc::ErrorKind::BodySource);
    EXPECT_TRUE(form.parts().empty());
}

TEST(HttpClient, TotalTimeoutEndsASlowAnswer) {
    LoopbackServer server;
    server.on("GET", "/slow", Reply(200, "late").after(5s));
    hc::Client client;
    auto request = get(server.url() + "/slow");
    request.total_timeout = 300ms;

    auto started = std::chrono::steady_clock::now();
    auto response = client.perform(request);
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, hc::ErrorKind::Timeout);
    EXPECT_LT(elapsed, 3s);
}

TEST(HttpClient, LowSpeedLimitEndsAStalledDownload) {
    LoopbackServer server;
    server.on("GET", "/stall", Reply().in_chunks({"a", "b", "c", "d"}, 1500ms));
    hc::Client client;
    auto request = get(server.url() + "/stall");
    request.low_speed_limit = 100;
    request.low_speed_time = 1s;

    auto response = client.perform(request);

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, hc::ErrorKind::Timeout);
}

// The request's own bytes must not hold the limit off, and a byte now and then is no progress.
TEST(HttpClient, StallLimitEndsASilentOrTricklingPeerSoonAfterItsTime) {
    const struct {
        const char* name;
        Reply reply;
        std::uint32_t bytes_per_second;
        const char* message;
    } cases[] = {
        {"silent", Reply(200, "late").after(30s), 0, "stalled: no byte for 2s"},
        {"trickling", Reply().in_chunks({"a", "b", "c", "d", "e", "f", "g", "h"}, 500ms), 16,
         "stalled: less than 16 bytes a second for 2s"},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.on("POST", "/v1/chat", c.reply);
        hc::Client client;
        hc::Request request = get(server.url() + "/v1/chat");
        request.method = "POST";
        request.body = std::string(4096, 'x');
        request.stall_time = 2s;
        request.stall_bytes_per_second = c.bytes_per_second;

        const auto start = std::chrono::steady_clock::now();
        auto response = client.perform(request);
        const auto took = std::chrono::steady_clock::now() - start;

        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error().kind, hc::ErrorKind::Timeout) << c.name;
        EXPECT_EQ(response.error().message, c.message) << c.name;
        EXPECT_GE(took, 2s) << c.name;
        EXPECT_LT(took, 3500ms) << c.name;
    }
}

TEST(HttpClient, CancelEndsARunningRequest) {
    LoopbackServer server;
    server.on("GET", "/slow", Reply(200, "late").after(5s));
    hc::Client client;
    auto request = get(server.url() + "/slow");
    hc::CancelToken token;
    request.cancel = token;

    std::thread canceller([&] {
        server.wait_for_requests(1, 2s);
        token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto response = client.perform(request);
    canceller.join();

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, hc::ErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HttpClient, RefusesWhatCannotBeSentSafely) {
    LoopbackServer server;
    int closed_port = server.port();
    server.stop();
    hc::Client client;

    struct Case {
        std::string url;
        hc::Headers headers;
        hc::ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, hc::ErrorKind::Connect},
        {"file:///etc/hostname", {}, hc::ErrorKind::InvalidRequest},
        {"not a url", {}, hc::ErrorKind::InvalidRequest},
        {"http://127.0.0.1:1/", {{"x-note", "a\r\nInjected: yes"}}, hc::ErrorKind::InvalidRequest},
        {"http://127.0.0.1:1/", {{"bad name", "v"}}, hc::ErrorKind::InvalidRequest},
    };
    for (const auto& c : cases) {
        auto request = get(c.url);
        request.headers = c.headers;
        auto response = client.perform(request);
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error().kind, c.kind) << c.url << ": " << response.error();
    }
}

TEST(HttpClient, RefusesAPeerItCannotVerify) {
    LoopbackServer server(test_support::Transport::SelfSignedHttps);
    server.on("GET", "/", Reply(200, "should not be read"));
    hc::Client client;

    auto response = client.perform(get(server.url() + "/"));

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, hc::ErrorKind::Tls) << response.error();
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, DescribeMasksCredentials) {
    hc::Request request = get("https://user:secret@example.com/p?x=1");
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer abc"},
                       {"X-Api-Key", "k"},
                       {"Accept", "text/plain"},
                       {"X-Note", "a\r\nInjected: 1"}};

    auto text = hc::describe(request);

    // One line per header, whatever the values hold.
    EXPECT_EQ(text,
              "POST https://***@example.com/p?x=1\nAuthorization: ***\nX-Api-Key: ***\nAccept: text/plain\n"
              "X-Note: a\\r\\nInjected: 1");
}

TEST(HttpClient, SendRunsOffTheCallersThreadAndResumesOnIt) {
    LoopbackServer server;
    server.on("GET", "/a", Reply(200, "A"));
    hc::Client client;
    boost::asio::io_context io;
    const auto caller = std::this_thread::get_id();
    std::thread::id resumed_on;

    auto future = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::string> {
            auto response = co_await client.send(get(server.url() + "/a"));
            resumed_on = std::this_thread::get_id();
            co_return response ? response->body : response.error().message;
        },
        boost::asio::use_future);
    io.run();

    EXPECT_EQ(future.get(), "A");
    EXPECT_EQ(resumed_on, caller);
}
