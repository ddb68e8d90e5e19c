/*
 * Provides HTTP middleware layers together with helpers for status text, tokens and JSON content
 * types. Each layer takes a request and the next handler, and decides what happens around that
 * handler's run. The CORS layer may answer by itself, the body limit layer only marks the request,
 * and the failure layer watches the response on its way out. The factories with settings store
 * them and start a new coroutine for each request.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include "common/http.hpp"

namespace common::http {

namespace {

struct Phrase {
    std::uint16_t status;
    std::string_view text;
};

// The registered phrases in the wording of RFC 7231 and its companions (413 is "Payload Too Large").
constexpr std::array kPhrases{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

// "<whole>.<fraction><unit>" with the fraction's trailing zeros cut.
void add_cors_headers(const Request& request, Headers& headers) {
    headers.set("access-control-allow-origin", "*");
    if (auto pna = request.headers.get("access-control-request-private-network"); pna && *pna == "true") {
        headers.set("access-control-allow-private-network", "true");
    }
    headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
}

Task<Response> cors(Request request, Handler next) {
    // Every OPTIONS request is answered here and never reaches the next handler, even if that
    // handler has a route for OPTIONS.
    if (request.method == "OPTIONS") {
        Response preflight = Response::empty(200);
        add_cors_headers(request, preflight.headers);
        preflight.headers.set("access-control-allow-methods", "*");
        preflight.headers.set("access-control-allow-headers", "*");
        co_return preflight;
    }
    Headers extra;
    // Must come before the call below, because the request is moved into the next handler.
    add_cors_headers(request, extra);
    Response response = co_await next(std::move(request));
    for (const auto& [name, value] : extra) {
        // Vary is appended so that values set by the handler survive, while the allow headers
        // replace whatever the handler set.
        if (name == "vary") {
            response.headers.add(name, value);
        } else {
            response.headers.set(name, value);
        }
    }
    co_return response;
}

Task<Response> limit_body(std::uint64_t limit, Request request, Handler next) {
    // Only records the limit, replacing any earlier one; code that reads the body has to honour
    // it. With nested layers the innermost limit therefore wins.
    request.body_limit = limit;
    co_return co_await next(std::move(request));
}

Task<Response> log_failures(std::function<void(const FailedResponse&)> report, Request request,
                            Handler next) {
    // Path and method are copied now, since the request is gone once the next handler takes it. An
    // empty path is reported as "/".
    std::string path = request.path.empty() ? std::string("/") : request.path;
    std::string method = request.method;
    const auto start = std::chrono::steady_clock::now();
    Response response = co_await next(std::move(request));
    // Any status but 200 counts, so a 204 or a redirect is reported too. The elapsed time covers
    // the next handler and every layer inside it.
    if (response.status != 200) {
        report(FailedResponse{std::move(method), std::move(path), response.status,
                              std::string(response.body_kind()), std::chrono::steady_clock::now() - start});
    }
    co_return response;
}

// ASCII only: the window's locale must not widen what counts as a letter.
bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view text) {
    // An empty range would satisfy all_of, so emptiness is ruled out first.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// The returned view refers to static text, so it never expires. An unlisted code such as 299 gives
// the placeholder, and status_line then yields "299 <unknown status code>".
std::string_view reason_phrase(std::uint16_t status) {
    for (const Phrase& p : kPhrases) {
        if (p.status == status) {
            return p.text;
        }
    }
    return "<unknown status code>";
}

std::string status_line(std::uint16_t status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

Layer cors_layer() {
    return cors;
}

Layer body_limit_layer(std::uint64_t limit_bytes) {
    return [limit_bytes](Request request, Handler next) {
        return limit_body(limit_bytes, std::move(request), std::move(next));
    };
}

Layer failure_log_layer(std::function<void(const FailedResponse&)> report) {
    return [report = std::move(report)](Request request, Handler next) {
        // log_failures takes report by value, so each request has its own copy and the running
        // coroutine does not depend on this closure.
        return log_failures(report, std::move(request), std::move(next));
    };
}

bool is_json_content_type(std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned, they fail the second. Either way non-ASCII bytes are rejected, in
        // the parameters as well.
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    const std::size_t semi = value.find(';');
    std::string_view essence = value.substr(0, semi);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
        essence.remove_suffix(1);
    }
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) {
        essence.remove_prefix(1);
    }
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (type.empty() || subtype.empty()) {
        return false;
    }
    for (char c : essence) {
        // A slash is not a token character, so the separator has to be let through here. A second
        // slash, as in "application/json/x", is caught by the next check.
        if (c != '/' && !is_token_char(c)) {
            return false;
        }
    }
    if (subtype.find('/') != std::string_view::npos || !iequals(type, "application")) {
        return false;
    }
    if (iequals(subtype, "json")) {
        return true;
    }
    // For "application/problem+json; charset=utf-8" the subtype is "problem+json", the last plus
    // is at index 7 and the tail "json" matches. "text/json" has already failed on its type.
    const std::size_t plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

}  // namespace common::http
