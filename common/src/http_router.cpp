/*
 * Routes requests to coroutine handlers and supplies the header, request and response helpers they
 * use. Registration builds a list of paths, each with its method handlers and its own 405 handler;
 * nest, merge and layer rewrite those handlers by wrapping or moving them. At request time call()
 * adds the router's state and extensions, asks match() for a path, picks a handler and awaits it,
 * turning exceptions into a 500. Because wrapping happens at registration, the order of those
 * calls matters: a layer covers only what is already there.
 */
#include <algorithm>
#include <cctype>
#include <exception>

#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace common::http {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kTarget = "common::http::router";

Response plain_internal_error() {
    return Response::with_body(500, std::string(kPlainText), "Internal Server Error");
}

Task<Response> not_found(Request) {
    co_return Response::empty(404);
}

// The list is held by shared pointer and joined per request, so methods added after this handler
// was created still show up. GET and POST on one path give "GET,HEAD,POST" when registered in that
// order.
Task<Response> method_not_allowed(std::shared_ptr<std::vector<std::string>> allow, Request) {
    Response response = Response::empty(405);
    std::string joined;
    for (const std::string& method : *allow) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += method;
    }
    response.headers.set("allow", std::move(joined));
    co_return response;
}

// The methods a path answers, as the "allow" header lists them: GET brings HEAD along.
void add_allowed(std::vector<std::string>& allow, const std::string& method) {
    // Skips duplicates, so registering HEAD explicitly after GET still lists it once.
    auto add = [&](const std::string& m) {
        if (std::find(allow.begin(), allow.end(), m) == allow.end()) {
            allow.push_back(m);
        }
    };
    add(method);
    if (method == "GET") {
        add("HEAD");
    }
}

// Takes its arguments by value because a coroutine keeps them in its own frame, where they stay
// valid while the inner handler is suspended. With prefix "/a", "/a/b" becomes "/b" and "/a"
// becomes "/", so the inner handler sees a leading slash. A path without the prefix passes through
// unchanged.
Task<Response> strip_prefix(std::string prefix, Handler inner, Request request) {
    if (request.path.starts_with(prefix)) {
        request.path.erase(0, prefix.size());
        if (request.path.empty() || request.path.front() != '/') {
            request.path.insert(request.path.begin(), '/');
        }
    }
    co_return co_await inner(std::move(request));
}

// The lambda is an ordinary function that hands copies to strip_prefix, so the returned task does
// not depend on the lambda's captures.
Handler nested(const std::string& prefix, Handler inner) {
    return [prefix, inner = std::move(inner)](Request request) {
        return strip_prefix(prefix, inner, std::move(request));
    };
}

// The layer receives the inner handler as its next step and may call it, alter its answer or reply
// without it.
Handler wrapped(const Layer& layer, Handler inner) {
    return [layer, inner = std::move(inner)](Request request) { return layer(std::move(request), inner); };
}

bool is_wildcard(std::string_view path) {
    return path.ends_with("/*");
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return text::ascii_iequals(a, b);
}

// Removes every entry of that name in any letter case first, so one value remains, and it moves to
// the end of the list. Use add() to keep repeated headers.
void Headers::set(std::string name, std::string value) {
    remove(name);
    entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

// Returns the first match as a view into the stored entry, so it must not be used after that
// header is changed or removed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const Entry& e : entries_) {
        if (iequals(e.first, name)) {
            return std::string_view(e.second);
        }
    }
    return std::nullopt;
}

// Splits at the first question mark only: "/a?b?c" gives path "/a" and query "b?c". Nothing is
// percent-decoded.
Request Request::from_target(std::string method, std::string_view target) {
    Request request;
    request.method = std::move(method);
    const std::size_t mark = target.find('?');
    // Without a question mark the position is npos, and substr then takes the whole target.
    request.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) {
        request.query = std::string(target.substr(mark + 1));
    }
    return request;
}

// The limit is inclusive: with a limit of 4, four bytes pass and five fail. The view points into
// the request, which must outlive it.
tl::expected<std::string_view, std::string> buffered_body(const Request& request) {
    if (request.body_limit && request.body.size() > *request.body_limit) {
        // Keep this wording in step with json::body_error, which recognises the limit case by
        // comparing the text.
        return tl::unexpected(std::string("length limit exceeded"));
    }
    return std::string_view(request.body);
}

Response Response::empty(std::uint16_t status) {
    Response response;
    response.status = status;
    return response;
}

Response Response::with_body(std::uint16_t status, std::string content_type, std::string body) {
    Response response;
    response.status = status;
    response.headers.set("content-type", std::move(content_type));
    response.body = std::move(body);
    return response;
}

Response Response::stream(std::uint16_t status, std::string content_type, BodyStream body) {
    Response response;
    response.status = status;
    response.headers.set("content-type", std::move(content_type));
    response.body = std::move(body);
    return response;
}

// Status 303 makes the client fetch the new location with GET, whatever method it used first.
Response Response::redirect(std::string location) {
    Response response = empty(303);
    response.headers.set("location", std::move(location));
    return response;
}

std::string_view Response::body_kind() const {
    return is_stream() ? "Body(Stream)" : "Body(Full)";
}

// The response is taken by value so that the stream reference below stays valid across each
// co_await.
Task<std::string> collect_body(Response response) {
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
        co_return std::move(*bytes);
    }
    const BodyStream& stream = std::get<BodyStream>(response.body);
    std::string all;
    // Only an absent chunk ends the loop; an empty string is still a chunk and reading goes on.
    while (std::optional<std::string> chunk = co_await stream.next()) {
        all += *chunk;
    }
    co_return all;
}

// Joins without cleaning up the prefix, so "//file" and "/rename" give "//file/rename". A prefix
// ending in a slash absorbs all leading slashes of the path: "/a/" and "//b" give "/a/b".
// Otherwise the path "/" stands for the prefix itself.
std::string compose_path(std::string_view prefix, std::string_view path) {
    if (prefix.ends_with('/')) {
        while (path.starts_with('/')) {
            path.remove_prefix(1);
        }
        return std::string(prefix) + std::string(path);
    }
    if (path == "/") {
        return std::string(prefix);
    }
    return std::string(prefix) + std::string(path);
}

Router::Router() : fallback_(not_found), internal_error_(plain_internal_error) {}

Router& Router::internal_error(std::function<Response()> answer) {
    internal_error_ = std::move(answer);
    return *this;
}

// Finds or creates the entry for a path, which keeps paths unique. The reference points into
// routes_, so callers finish with it before asking for another path.
Router::PathRoute& Router::path_route(std::string_view path) {
    for (PathRoute& route : routes_) {
        if (route.path == path) {
            return route;
        }
    }
    PathRoute route;
    route.path = std::string(path);
    route.allow = std::make_shared<std::vector<std::string>>();
    // The handler shares the list with the entry, so add_method can extend it later without
    // replacing the handler.
    route.not_allowed = [allow = route.allow](Request request) {
        return method_not_allowed(allow, std::move(request));
    };
    routes_.push_back(std::move(route));
    return routes_.back();
}

// Registering the same method twice on a path replaces the earlier handler.
void Router::add_method(PathRoute& route, std::string method, Handler handler) {
    add_allowed(*route.allow, method);
    for (MethodRoute& existing : route.methods) {
        if (existing.method == method) {
            existing.handler = std::move(handler);
            return;
        }
    }
    route.methods.push_back(MethodRoute{std::move(method), std::move(handler)});
}

Router& Router::route(std::string_view method, std::string_view path, Handler handler) {
    add_method(path_route(path), std::string(method), std::move(handler));
    return *this;
}

// Moves the group's routes under the prefix. Only routes are taken: the group's fallback, state,
// extensions and internal error answer are not carried over.
Router& Router::nest(std::string_view prefix, Router group) {
    // Drops one trailing slash so the stripped path keeps its own: with "/a/", the strip text is
    // "/a" and "/a/b" reaches the group as "/b".
    const std::string strip(prefix.ends_with('/') ? prefix.substr(0, prefix.size() - 1) : prefix);
    for (PathRoute& inner : group.routes_) {
        PathRoute& outer = path_route(compose_path(prefix, inner.path));
        for (MethodRoute& m : inner.methods) {
            add_method(outer, m.method, nested(strip, std::move(m.handler)));
        }
        // The group's 405 handler comes along, so layers put on the group before nesting also see
        // requests with a wrong method.
        outer.not_allowed = nested(strip, std::move(inner.not_allowed));
    }
    return *this;
}

Router& Router::merge(Router other) {
    for (PathRoute& theirs : other.routes_) {
        PathRoute& ours = path_route(theirs.path);
        // Must be read before the loop below adds methods, or it would be false for a new path
        // too.
        const bool fresh = ours.methods.empty();
        for (MethodRoute& m : theirs.methods) {
            add_method(ours, std::move(m.method), std::move(m.handler));
        }
        if (fresh) {
            // The handler and the list it reads move together, so methods added later still reach
            // its header.
            ours.not_allowed = std::move(theirs.not_allowed);
            ours.allow = std::move(theirs.allow);
        }
    }
    return *this;
}

// Wraps what exists now, so the layer added last runs outermost and routes added afterwards are
// not covered. The 405 handlers and the fallback are wrapped as well, which lets a layer see
// requests no method handler takes.
Router& Router::layer(Layer layer) {
    for (PathRoute& route : routes_) {
        for (MethodRoute& m : route.methods) {
            m.handler = wrapped(layer, std::move(m.handler));
        }
        route.not_allowed = wrapped(layer, std::move(route.not_allowed));
    }
    fallback_ = wrapped(layer, std::move(fallback_));
    return *this;
}

const Router::PathRoute* Router::match(std::string_view path, std::string& wildcard) const {
    const PathRoute* best = nullptr;
    std::size_t best_len = 0;
    for (const PathRoute& route : routes_) {
        if (!is_wildcard(route.path)) {
            if (route.path == path) {
                wildcard.clear();
                return &route;
            }
            continue;
        }
        const std::string_view stem = std::string_view(route.path).substr(0, route.path.size() - 1);
        if (path.starts_with(stem) && (best == nullptr || stem.size() > best_len)) {
            best = &route;
            best_len = stem.size();
        }
    }
    if (best != nullptr) {
        wildcard = std::string(path.substr(best_len));
    }
    return best;
}

// The task points at handlers stored in the router, so the router must stay alive and unchanged
// until it completes.
Task<Response> Router::call(Request request) const {
    if (state_.has_value()) {
        request.state = state_;
    }
    for (const auto& [type, value] : extensions_) {
        request.extensions.emplace(type, value);
    }
    const bool head = request.method == "HEAD";
    const Handler* handler = &fallback_;
    if (const PathRoute* route = match(request.path, request.wildcard)) {
        // Once the path is known the default becomes 405; the fallback is kept for unknown paths.
        handler = &route->not_allowed;
        const MethodRoute* get = nullptr;
        const MethodRoute* exact = nullptr;
        for (const MethodRoute& m : route->methods) {
            if (m.method == request.method) {
                exact = &m;
            }
            if (m.method == "GET") {
                get = &m;
            }
        }
        // An explicit HEAD handler comes first, and GET stands in for it only when there is none.
        if (exact != nullptr) {
            handler = &exact->handler;
        } else if (head && get != nullptr) {
            handler = &get->handler;
        }
    }
    // A handler's exception would otherwise end the caller's task with no answer at all.
    const std::string method = request.method;
    // Copied before the request is moved away. The log thus shows the full path, before a nested
    // handler strips its prefix.
    const std::string path = request.path;
    std::optional<Response> answered;
    std::string failure;
    try {
        answered = co_await (*handler)(std::move(request));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!answered) {
        log::error(kTarget, "{} {} failed: {}", method, path, failure);
        answered = internal_error_();
    }
    Response response = std::move(*answered);
    // Applies to every answer to HEAD, errors and streams included; status and headers stay as the
    // handler set them.
    if (head) {
        response.body = std::string();
    }
    co_return response;
}

// Lists paths in the order they were first registered, with their wildcards as written.
std::vector<std::string> Router::paths() const {
    std::vector<std::string> all;
    for (const PathRoute& route : routes_) {
        all.push_back(route.path);
    }
    return all;
}

}  // namespace common::http
