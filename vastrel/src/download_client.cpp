/*
 * Sends GET requests for release pages, archives and digest files, and repeats those that fail in
 * a way that may pass. DownloadClient::get runs one loop: it performs the request, has
 * classify_status or classify_failure turn the outcome into a Verdict, then either sleeps and
 * tries again or leaves the loop. After the loop, a transport error or a status from 400 to 599
 * becomes an ArchiveError, and other responses go back with their collected body. Sleep and
 * randomness come from the options, so a caller can replace both.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "common/log.hpp"
#include "url_parts.hpp"
#include "vastrel/github.hpp"

namespace vastrel {
namespace {

namespace http = common::http_client;
constexpr std::string_view kTarget = "vastrel::client";

enum class Verdict { Transient, Fatal, None };

// The 408 and 429 tests must stay ahead of the general 4xx test, which would otherwise make them
// Fatal. A 503 and a 429 are Transient, a 404 is Fatal, and so is a status outside 200 to 599.
Verdict classify_status(long status) {
    if (status >= 500 && status <= 599)
        return Verdict::Transient;
    if (status == 408 || status == 429)
        return Verdict::Transient;
    if (status >= 400 && status <= 499)
        return Verdict::Fatal;
    if (status >= 200 && status <= 299)
        return Verdict::None;
    return Verdict::Fatal;
}

// A failure after the response head arrived happened while the body was read, which is not retried.
Verdict classify_failure(const http::Error& error, bool head_seen) {
    if (head_seen)
        return Verdict::Fatal;
    switch (error.kind) {
        case http::ErrorKind::Connect:
        case http::ErrorKind::Timeout:
        case http::ErrorKind::Transport:  // reset, or the connection closed before the whole message
            return Verdict::Transient;
        default:
            return Verdict::Fatal;
    }
}

// Yields a value in [0, 1) for the retry wait. Each thread seeds its own engine, so concurrent
// downloads need no lock around the generator state.
double thread_random() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// For 503 the text starts "HTTP status server error (503 Service Unavailable)". A code that
// reason_phrase does not list, such as 418, is shown as "(418)" without a trailing space.
std::string status_text(long status, const std::string& url) {
    const std::string kind = status >= 500 ? "server error" : "client error";
    std::string reason(reason_phrase(status));
    return "HTTP status " + kind + " (" + std::to_string(status) + (reason.empty() ? "" : " " + reason) +
           ") for url (" + url + ")";
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// client_ is built from options_, not from the moved-from parameter, so options_ has to be
// declared before client_ in the class: members are initialized in declaration order.
DownloadClient::DownloadClient(DownloadOptions options)
    : options_(std::move(options)),
      client_(http::ClientOptions{.default_headers = {},
                                  .connect_timeout = options_.connect_timeout,
                                  .total_timeout = std::chrono::milliseconds{0},
                                  .user_agent = std::string(kUserAgent)}) {
    if (!options_.sleep)
        options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!options_.random)
        options_.random = &thread_random;
}

tl::expected<http::Response, ArchiveError> DownloadClient::get(const std::string& url,
                                                               const http::Headers& headers) const {
    // A URL libcurl cannot split still gets its span, with the address fields left empty.
    const auto parts = url_parts(url).value_or(UrlParts{});
    common::log::Span span("HTTP request", {{"http.request.method", "GET"},
                                            {"url.scheme", parts.scheme},
                                            {"server.address", parts.host},
                                            {"server.port", parts.port},
                                            {"user_agent.original", std::string(kUserAgent)},
                                            {"otel.kind", "client"},
                                            {"otel.name", "GET"}});
    // Counts retries already made, not requests sent. With max_retries at 3, waits follow attempts
    // 0, 1 and 2, and the fourth request is the last. An unset max_retries means a single request.
    int retries = 0;
    while (true) {
        http::Request request;
        request.method = "GET";
        request.url = url;
        request.headers = headers;
        request.connect_timeout = options_.connect_timeout;
        request.low_speed_limit = options_.low_speed_limit;
        request.low_speed_time = options_.low_speed_time;
        // Both variables belong to one attempt. If body outlived the iteration, the text of a
        // retried 503 would end up in front of the next answer.
        bool head_seen = false;
        std::string body;
        request.on_head = [&](const http::Response&) { head_seen = true; };
        request.on_body = [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        };
        auto outcome = client_.perform(request);
        // head_seen matters only when perform fails. A 503 whose body arrived in full is still
        // retried, while a 200 cut off in its body is not.
        Verdict verdict =
            outcome ? classify_status(outcome->status) : classify_failure(outcome.error(), head_seen);
        if (verdict == Verdict::Transient && retries < options_.policy.max_retries.value_or(0)) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                options_.policy.wait(retries, options_.random()));
            common::log::warn(kTarget, "Retry attempt #{}. Sleeping {}ms before the next attempt",
                              retries + 1, wait.count());
            options_.sleep(wait);
            ++retries;
            continue;
        }
        if (!outcome) {
            // Once a retry has happened, the caller's message gives only the count, and the
            // underlying cause goes to the log line below.
            const std::string message = retries > 0
                                            ? "Request failed after " + std::to_string(retries) + " retries"
                                            : http::to_string(outcome.error());
            common::log::info(
                kTarget, "HTTP request done otel.status_code=ERROR error.message={} error.cause_chain={}",
                message, http::to_string(outcome.error()));
            return tl::unexpected(ArchiveError::io(message));
        }
        common::log::info(kTarget, "HTTP request done http.response.status_code={}", outcome->status);
        if (outcome->status >= 400 && outcome->status <= 599)
            return tl::unexpected(ArchiveError::io(status_text(outcome->status, url)));
        outcome->body = std::move(body);
        // Dereferencing gives an lvalue, so without the move the whole body would be copied into
        // the result.
        return std::move(*outcome);
    }
}

}  // namespace vastrel
