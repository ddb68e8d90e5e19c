// An HTTP server on 127.0.0.1 with a free port for tests: scripted answers per method and path, every request
// recorded with its headers, body and parsed multipart parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// A loopback port that nothing listened on a moment ago (for a server a test starts, or a peer that is down).
std::uint16_t free_loopback_port();

struct RecordedPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;                   // without the query
    std::vector<std::string> captures;  // groups of the route pattern that matched
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<RecordedPart> parts;

    // First header of that name, case-insensitive.
    std::optional<std::string> header(std::string_view name) const;
    const RecordedPart* part(std::string_view name) const;
};

struct Reply {
    Reply() = default;
    Reply(int status_code, std::string body_text, std::string type = "application/json")
        : status(status_code), body(std::move(body_text)), content_type(std::move(type)) {}
    Reply& with_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Reply& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
    Reply& in_chunks(std::vector<std::string> parts, std::chrono::milliseconds wait_each) {
        chunks = std::move(parts);
        chunk_delay = wait_each;
        return *this;
    }

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before the answer is sent; cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // When not empty, the body is sent chunk by chunk with `chunk_delay` before each chunk.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Transport {
    Http,
    SelfSignedHttps,  // a certificate no client trusts, for checking that clients verify peers
};

class LoopbackServer {
  public:
    explicit LoopbackServer(Transport transport = Transport::Http);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // `path_pattern` is an ECMAScript regex that must match the whole path. Later routes win over earlier
    // ones; unmatched requests get 404 and are recorded too.
    void on(std::string method, std::string path_pattern, Handler handler);
    void on(std::string method, std::string path_pattern, Reply reply);
    // Answers in turn; the last one repeats.
    void script(std::string method, std::string path_pattern, std::vector<Reply> replies);

    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT" (or "https://...") (or "https://...")

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests have been recorded.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
