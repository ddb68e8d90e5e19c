// `tessary` and `services`: one HTTP request from the page, run through the backend or the
// service-manager router of the application state.
#include "common/http.hpp"
#include "common/log.hpp"
#include "desktop/state.hpp"
#include "handlers.hpp"

namespace command {

namespace {

// The length is compared before a fragment is cut off and with a strict greater-than, so a target
// of exactly this many bytes passes and one byte more is refused as too long.
constexpr std::size_t kMaxTargetLength = 65534;

// Visible ASCII, space, tab and every byte from 0x80 on.
bool is_header_value(std::string_view value) {
    // The bytes are read as unsigned on purpose: where plain char is signed, a byte such as 0xC3
    // would be negative, fall below 0x20 and get UTF-8 values refused.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool is_uri_char(unsigned char c) {
    return c > 0x20 && c < 0x7F;
}

// The origin form ("/path?query") or "*", and the absolute form, whose path and query are kept.
tl::expected<std::string, std::string> parse_target(std::string_view target) {
    if (target.empty()) {
        return tl::unexpected(std::string("empty string"));
    }
    if (target.size() > kMaxTargetLength) {
        return tl::unexpected(std::string("uri too long"));
    }
    for (unsigned char c : target) {
        if (!is_uri_char(c)) {
            return tl::unexpected(std::string("invalid uri character"));
        }
    }
    // The fragment goes after the character check, so a bad byte behind the hash is still refused.
    // "/a#b" becomes "/a", while "#b" becomes an empty target that no form below matches and ends
    // as "invalid format".
    if (auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    if (target.starts_with('/') || target == "*") {
        return std::string(target);
    }
    // Whatever is neither "*" nor starts with a slash must be absolute. "relative/path" holds no
    // "://" and stops here.
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
        return tl::unexpected(std::string("invalid format"));
    }
    const std::string_view scheme = target.substr(0, scheme_end);
    if (scheme.empty()) {
        return tl::unexpected(std::string("scheme missing"));
    }
    if (scheme.size() > 64) {
        return tl::unexpected(std::string("scheme too long"));
    }
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return tl::unexpected(std::string("invalid scheme"));
        }
    }
    const std::string_view rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path_start);
    if (authority.empty()) {
        return tl::unexpected(std::string("authority missing"));
    }
    // The digits after the last colon are the port, so "localhost:8080" checks "8080". An
    // authority with a closing bracket skips this, because an IPv6 literal has colons that do not
    // introduce a port.
    if (auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        for (unsigned char c : authority.substr(colon + 1)) {
            if (!std::isdigit(c)) {
                return tl::unexpected(std::string("invalid port"));
            }
        }
    }
    if (path_start == std::string_view::npos) {
        return std::string("/");
    }
    std::string path(rest.substr(path_start));
    if (path.starts_with('?')) {
        path.insert(0, "/");
    }
    return path;
}

}  // namespace

// The order of the fields matters beyond the object form: a record may also come as an array,
// whose values are taken in this order, as in ["/p","POST","x",{}].
void json_read(common::json::Reader& r, HttpRequest& out) {
    using common::json::field;
    r.read_struct("HttpRequest", out, field("path", &HttpRequest::path),
                  field("method", &HttpRequest::method), field("body", &HttpRequest::body),
                  field("headers", &HttpRequest::headers));
}

// Checks headers, then the target, then the method, and returns the first fault. A record with
// several faults therefore reports a bad header before an empty path, and callers see that text as
// the rejection.
tl::expected<common::http::Request, std::string> build_request(const HttpRequest& record) {
    common::http::Headers headers;
    for (const auto& [name, value] : record.headers) {
        if (!common::http::is_token(name)) {
            return tl::unexpected(std::string("invalid HTTP header name"));
        }
        if (!is_header_value(value)) {
            return tl::unexpected(std::string("failed to parse header value"));
        }
        headers.add(name, value);
    }
    auto target = parse_target(record.path);
    if (!target) {
        return tl::unexpected(target.error());
    }
    if (!common::http::is_token(record.method)) {
        return tl::unexpected(std::string("invalid HTTP method"));
    }
    // The method is passed on in the letter case it came in, so "get" is not turned into "GET". A
    // missing body and an empty one look the same to the router, since both become an empty
    // string.
    auto request = common::http::Request::from_target(record.method, *target);
    request.headers = std::move(headers);
    request.body = record.body.value_or(std::string());
    return request;
}

namespace handlers {

namespace {

using RouterOf = std::shared_ptr<desktop::LockedRouter> desktop::AppState::*;

// This is a coroutine that keeps `inv` as a reference and `target` as a view, so both must outlive
// the reply. The two callers pass string literals as `target`; the invocation has to be kept alive
// by whoever awaits the answer.
Reply forward(const host::Invocation& inv, std::string_view target, RouterOf which) {
    auto record = inv.arg<HttpRequest>("request");
    if (!record) {
        co_return tl::unexpected(record.error());
    }
    std::optional<host::Channel> chunks;
    // A missing channel is fine and means that nothing is sent ahead of the answer. One that is
    // present but cannot be read rejects the command before the router is called.
    if (inv.args.contains("onChunk")) {
        auto channel = channel_arg(inv, "onChunk");
        if (!channel) {
            co_return tl::unexpected(channel.error());
        }
        chunks = std::move(*channel);
    }
    auto app = injected<desktop::AppState>(inv, "app");
    if (!app) {
        co_return tl::unexpected(app.error());
    }
    auto request = build_request(*record);
    if (!request) {
        common::log::error(target, "build service request error. {}", request.error());
        co_return tl::unexpected(request.error());
    }
    // The shared pointer is copied so that the router and its lock stay alive across the
    // suspension points below.
    const std::shared_ptr<desktop::LockedRouter> router = (**app).*which;
    common::http::Response response;
    {
        // Held until the response head is there; the body is read after it is released.
        auto guard = co_await router->lock->lock();
        response = co_await router->router.call(std::move(*request));
    }
    // Taken before the body is read, because collecting the body moves the response away.
    const bool ok = response.status >= 200 && response.status <= 299;
    std::string body;
    if (chunks && response.is_stream()) {
        // A progress stream is shown as it goes: each chunk goes to the page's channel on arrival, and the
        // answer is still the whole body.
        const auto& stream = std::get<common::http::BodyStream>(response.body);
        // The loop ends when the stream yields no further chunk. The result of sending to the page
        // is dropped, so a channel that fails does not cut the body short.
        while (std::optional<std::string> chunk = co_await stream.next()) {
            (void)chunks->send_ordered(nlohmann::ordered_json(*chunk));
            body += *chunk;
        }
    } else {
        body = co_await common::http::collect_body(std::move(response));
    }
    // A status outside 200 to 299 rejects with the body as its text. For a stream this comes after
    // its chunks have already gone to the channel.
    if (!ok) {
        co_return tl::unexpected(std::move(body));
    }
    co_return nlohmann::ordered_json(std::move(body));
}

}  // namespace

Reply tessary(const host::Invocation& inv) {
    return forward(inv, "tessary_lib::command::tessary", &desktop::AppState::server_router);
}

Reply services(const host::Invocation& inv) {
    return forward(inv, "tessary_lib::command::services", &desktop::AppState::service_router);
}

}  // namespace handlers

}  // namespace command
