// A bare HTTP/1.1 server on 127.0.0.1 with a free port, one connection per request ("Connection: close"),
// whose handler may also break the connection: reset it before answering, or after the head and part of
// the body. The base of the fake release API and the fake asset host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpExchange {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    std::optional<std::string> query_value(std::string_view key) const;
};

struct HttpAction {
    enum class Kind { Respond, Reset, ResetMidBody };
    Kind kind = Kind::Respond;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpAction respond(int status, std::string body, std::string content_type = "application/json") {
        HttpAction a;
        a.status = status;
        a.body = std::move(body);
        a.headers.emplace_back("Content-Type", std::move(content_type));
        return a;
    }
    static HttpAction redirect(std::string location) {
        HttpAction a;
        a.status = 302;
        a.headers.emplace_back("Location", std::move(location));
        return a;
    }
    // The connection is reset once the request has been read, before any answer.
    static HttpAction reset() {
        HttpAction a;
        a.kind = Kind::Reset;
        return a;
    }
    // A 200 head announcing the whole body, half of it, then a reset.
    static HttpAction reset_mid_body(std::string body) {
        HttpAction a = respond(200, std::move(body), "application/octet-stream");
        a.kind = Kind::ResetMidBody;
        return a;
    }
};

using HttpHandler = std::function<HttpAction(const HttpExchange&)>;

class ScriptedHttpServer {
  public:
    explicit ScriptedHttpServer(HttpHandler handler);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"
    std::vector<HttpExchange> requests() const;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nothing listens on (bound and closed again), so connecting to it is refused.
int refused_port();

}  // namespace test_support
