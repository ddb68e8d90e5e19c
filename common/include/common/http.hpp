// In-process HTTP: requests and responses that never touch a socket, and a router with exact and
// wildcard paths, nesting, merging, method routing and layers. The backend and the service manager
// both answer the user interface through it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/text.hpp"

namespace common::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// ASCII case-insensitive comparison, as header names and media types need.
bool iequals(std::string_view a, std::string_view b);

// Whether the text is a non-empty run of token characters, as methods and header names must be.
bool is_token(std::string_view text);

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
  public:
    using Entry = std::pair<std::string, std::string>;

    // Replaces every field of that name.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
};

// A body produced piece by piece (server-sent events). Each call of next() yields the next chunk;
// an empty optional ends the stream.
class BodyStream {
  public:
    using Next = std::function<Task<std::optional<std::string>>()>;

    explicit BodyStream(Next next) : next_(std::move(next)) {}
    Task<std::optional<std::string>> next() const { return next_(); }

  private:
    Next next_;
};

struct Request {
    std::string method = "GET";
    std::string path = "/";
    std::string query;  // without the "?"
    Headers headers;
    std::string body;
    // Set by the body-limit layer; read by the extractors that buffer the body.
    std::optional<std::uint64_t> body_limit;
    // The part of the path matched by a wildcard tail.
    std::string wildcard;
    // The state bound to the router, copied for this request.
    std::any state;
    // Values the router attaches to every request, found by their type.
    std::map<std::type_index, std::any> extensions;

    // The attached value of type T, or nullptr.
    template <class T>
    const T* extension() const {
        auto it = extensions.find(std::type_index(typeid(T)));
        return it == extensions.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    // Splits a request target ("/a/b?x=1") into path and query.
    static Request from_target(std::string method, std::string_view target);
};

// The body as the handler may read it: fails with "length limit exceeded" when it is larger than the
// limit the body-limit layer attached.
[[nodiscard]] tl::expected<std::string_view, std::string> buffered_body(const Request& request);

struct Response {
    std::uint16_t status = 200;
    Headers headers;
    std::variant<std::string, BodyStream> body;

    static Response empty(std::uint16_t status);
    static Response with_body(std::uint16_t status, std::string content_type, std::string body);
    static Response stream(std::uint16_t status, std::string content_type, BodyStream body);
    static Response redirect(std::string location);

    bool is_stream() const { return std::holds_alternative<BodyStream>(body); }
    // The fixed text that names the kind of body, for logs; never the content.
    std::string_view body_kind() const;
};

// Reads the whole body, draining a stream.
Task<std::string> collect_body(Response response);

// The registered reason phrase of a status ("Payload Too Large", "Unprocessable Entity"), or
// "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);

// "422 Unprocessable Entity".
std::string status_line(std::uint16_t status);

// 2.5s, 1.5ms, 12µs, 800ns (see common/text.hpp).
using text::format_duration;

using Handler = std::function<Task<Response>(Request)>;
// A layer gets the request and the service it wraps.
using Layer = std::function<Task<Response>(Request, Handler next)>;

// Where a nested route is served: prefix "/a" and path "/b" give "/a/b"; a prefix ending in "/" drops
// the leading slashes of the path; the path "/" gives the prefix itself.
std::string compose_path(std::string_view prefix, std::string_view path);

class Router {
  public:
    Router();

    // A path ending in "/*" matches every path that starts with what comes before the "*"; the rest
    // reaches the handler as Request::wildcard. Exact paths win over wildcards, longer wildcards over
    // shorter ones. Registering a method twice on one path replaces the first handler.
    Router& route(std::string_view method, std::string_view path, Handler handler);
    Router& get(std::string_view path, Handler handler) { return route("GET", path, std::move(handler)); }
    Router& post(std::string_view path, Handler handler) { return route("POST", path, std::move(handler)); }

    // Serves every route of the group below the prefix; its handlers see the path without it.
    Router& nest(std::string_view prefix, Router group);
    Router& merge(Router other);
    // Wraps every route registered so far, their method mismatch answers and the fallback.
    Router& layer(Layer layer);

    // Binds the state every request receives (as a copy in Request::state).
    template <class State>
    Router& with_state(State state) {
        state_ = std::move(state);
        return *this;
    }

    // How an exception that escapes a handler or layer is answered (after it is logged at ERROR with the
    // method, the path and its text). Without a setting: 500, "Internal Server Error" as plain text.
    Router& internal_error(std::function<Response()> answer);

    // Attaches VALUE to every request this router runs (a value the request already carries stays).
    template <class T>
    Router& extension(T value) {
        extensions_[std::type_index(typeid(T))] = std::move(value);
        return *this;
    }

    // Runs one request. The router must outlive the returned task. No route: 404 with an empty body;
    // wrong method: 405 with "allow"; HEAD answers carry no body; a handler that throws: the
    // internal-error answer.
    Task<Response> call(Request request) const;

    // Registered paths, in registration order.
    std::vector<std::string> paths() const;

  private:
    struct MethodRoute {
        std::string method;
        Handler handler;
    };
    struct PathRoute {
        std::string path;
        std::vector<MethodRoute> methods;
        std::shared_ptr<std::vector<std::string>> allow;
        Handler not_allowed;
    };

    PathRoute& path_route(std::string_view path);
    void add_method(PathRoute& route, std::string method, Handler handler);
    const PathRoute* match(std::string_view path, std::string& wildcard) const;

    std::vector<PathRoute> routes_;
    Handler fallback_;
    std::function<Response()> internal_error_;
    std::any state_;
    std::map<std::type_index, std::any> extensions_;
};

// Turns a handler that takes the bound state into a router handler. A request that reaches it without
// that state bound is answered 500.
template <class State, class F>
Handler with_state(F f) {
    return [f = std::move(f)](Request request) -> Task<Response> {
        const State* state = std::any_cast<State>(&request.state);
        if (state == nullptr) {
            co_return Response::with_body(500, "text/plain; charset=utf-8", "router state is not bound");
        }
        State copy = *state;
        co_return co_await f(std::move(copy), std::move(request));
    };
}

// CORS: any origin, method and request header, private-network access allowed, no credentials, no
// exposed headers, no max-age. OPTIONS is answered here as a preflight (200, empty body).
Layer cors_layer();

// Attaches the body limit to each request for the extractors that read the body.
Layer body_limit_layer(std::uint64_t limit_bytes);

// What the failure-logging layer reports for an answer whose status is not 200.
struct FailedResponse {
    std::string method;
    std::string path;
    std::uint16_t status = 0;
    std::string body_kind;
    std::chrono::nanoseconds elapsed{};
};

// Passes every request on unchanged and reports each answer whose status is not exactly 200.
Layer failure_log_layer(std::function<void(const FailedResponse&)> report);

// Media-type test of the JSON extractors: "application/json" or "application/*+json", any case,
// parameters ignored, only tab and visible ASCII allowed.
bool is_json_content_type(std::string_view value);

}  // namespace common::http
