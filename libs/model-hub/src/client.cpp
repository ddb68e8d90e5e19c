/*
 * Posts JSON to model services over HTTP and turns each way a call can fail into a ClientError.
 * post_json builds one shared Attempt, runs it on the blocking pool and goes round again only for
 * a rate-limit answer, until Backoff grants no further wait. Three things are shared by the whole
 * process: the shutdown token, the local gate behind its mutex, and the time-outs read from the
 * environment on first use. An API key is wiped from memory once the code holding it has finished
 * with it.
 */
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/async/runtime.hpp"
#include "conf/config.hpp"
#include "exchange.hpp"

namespace model_hub {

namespace {

constexpr std::string_view kSettingsTarget = "model_hub";
// Longest accepted time-out setting, so that the milliseconds cannot overflow.
constexpr std::uint64_t kMaxTimeoutSecs = 10'000'000;

std::string optional_debug(const std::optional<std::string>& value) {
    return value ? "Some(" + common::json::quote(*value) + ")" : std::string("None");
}

// A missing setting gives the fallback silently; one that is not a whole number from 1 to the
// maximum gives it with a warning. So "30" yields 30000 ms, while "0" and "abc" leave the fallback
// in force.
std::chrono::milliseconds timeout_setting(
    const std::function<std::optional<std::string>(const std::string&)>& lookup, const std::string& name,
    std::chrono::milliseconds fallback) {
    auto text = lookup(name);
    if (!text) {
        return fallback;
    }
    auto secs = conf::parse_u64(*text);
    if (!secs || *secs == 0 || *secs > kMaxTimeoutSecs) {
        common::log::warn(kSettingsTarget, "ignoring {}={}: expected whole seconds from 1 to {}, using {} s",
                          name, *text, kMaxTimeoutSecs,
                          std::chrono::duration_cast<std::chrono::seconds>(fallback).count());
        return fallback;
    }
    return std::chrono::seconds(*secs);
}

// Fired by cancel_all_requests(); every call carries it unless it is given a token of its own.
const common::http_client::CancelToken& shutdown_token() {
    static const common::http_client::CancelToken token;
    return token;
}

}  // namespace

namespace {

// Online services send `error.code` as a string, llama-server as a number: a whole number is kept as
// its decimal text so that the server's message still reaches the user.
struct ErrorCode {
    std::string text;
};

// Takes the value whole first, because its type decides what happens. 7 becomes "7" and "bad_key"
// stays as it is; a boolean, a fraction or an object fails the read.
void json_read(common::json::Reader& r, ErrorCode& out) {
    const common::json::Json value = r.read_value();
    if (!r.ok()) {
        return;
    }
    if (value.is_string()) {
        out.text = value.get<std::string>();
    } else if (value.is_number_integer()) {
        out.text = value.dump();
    } else {
        r.fail("invalid type: " + std::string(value.type_name()) + " `" + value.dump() +
               "`, expected a string or an integer");
    }
}

// Stands between the JSON and ApiError because there `code` is plain text: the separate ErrorCode
// type is what selects the reader that also accepts integers.
struct ApiErrorWire {
    std::string message;
    std::optional<std::string> type;
    std::optional<std::string> param;
    std::optional<ErrorCode> code;
};

}  // namespace

void json_read(common::json::Reader& r, ApiError& out) {
    using common::json::field;
    ApiErrorWire wire;
    r.read_struct("ApiError", wire, field("message", &ApiErrorWire::message),
                  field("type", &ApiErrorWire::type), field("param", &ApiErrorWire::param),
                  field("code", &ApiErrorWire::code));
    // On a failed read `out` is left untouched, never half filled.
    if (!r.ok()) {
        return;
    }
    out.message = std::move(wire.message);
    out.type = std::move(wire.type);
    out.param = std::move(wire.param);
    // Clears a code left over from earlier use of `out` when this answer has none.
    out.code.reset();
    if (wire.code) {
        out.code = std::move(wire.code->text);
    }
}

// Joins the parts that are present with single spaces. Type "invalid_request_error", message "no
// such model" and param "model" give "invalid_request_error: no such model (param: model)".
std::string ApiError::to_string() const {
    std::string out;
    auto add = [&out](const std::string& part) {
        if (!out.empty()) {
            out += ' ';
        }
        out += part;
    };
    if (type) {
        add(*type + ":");
    }
    add(message);
    if (param) {
        add("(param: " + *param + ")");
    }
    if (code) {
        add("(code: " + *code + ")");
    }
    return out;
}

// Tells whether repeating the same request is pointless. A 400 or 404 is permanent; 408, 429 and
// 500 are not. In the 2xx range only an undecodable body counts, as the service did accept the
// request.
bool ClientError::permanent() const {
    if (status >= 200 && status < 300) {
        return kind == Kind::JsonDecode;
    }
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

std::string ClientError::to_string() const {
    switch (kind) {
        case Kind::Http:
            return "http error: " + reason;
        case Kind::Api:
            return api.to_string();
        case Kind::JsonDecode:
            return "failed to deserialize api response: " + reason;
        case Kind::InvalidRequest:
            return "invalid args: " + reason;
    }
    return reason;
}

// The form for logs: texts are quoted and absent fields show as None, so an empty param can be
// told from a missing one. to_string() is the readable form.
std::string ClientError::debug() const {
    switch (kind) {
        case Kind::Http:
            return "Http(" + common::json::quote(reason) + ")";
        case Kind::Api:
            return "Api(ApiError { message: " + common::json::quote(api.message) +
                   ", type: " + optional_debug(api.type) + ", param: " + optional_debug(api.param) +
                   ", code: " + optional_debug(api.code) + " })";
        case Kind::JsonDecode:
            return "JsonDecode(" + common::json::quote(reason) + ")";
        case Kind::InvalidRequest:
            return "InvalidRequest(" + common::json::quote(reason) + ")";
    }
    return reason;
}

std::ostream& operator<<(std::ostream& out, const ClientError& error) {
    return out << error.to_string();
}

std::ostream& operator<<(std::ostream& out, const OperationError& error) {
    return out << error.to_string();
}

// The lookup is a parameter, so the same rules apply wherever the settings come from. The stall
// time needs an explicit cast because chrono does not turn milliseconds into seconds implicitly; a
// parsed setting is whole seconds, so it loses nothing.
Timeouts timeouts_from(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    Timeouts defaults;
    return {timeout_setting(lookup, "MODEL_CONNECT_TIMEOUT_SECS", defaults.connect),
            std::chrono::duration_cast<std::chrono::seconds>(
                timeout_setting(lookup, "MODEL_STALL_TIMEOUT_SECS", defaults.stall)),
            timeout_setting(lookup, "MODEL_REQUEST_TIMEOUT_SECS", defaults.request)};
}

// Reaches the calls that were given no token of their own. There is one token for the process, so
// calls begun afterwards are handed the same cancelled one.
void cancel_all_requests() {
    shutdown_token().cancel();
}

namespace {

// The mutex guards only the pointer. The gate behind it is const, so a caller that has copied the
// pointer can use it without the lock.
struct GateCell {
    std::mutex mutex;
    std::shared_ptr<const LocalGate> gate;
};

GateCell& gate_cell() {
    static GateCell cell;
    return cell;
}

}  // namespace

void set_local_gate(LocalGate gate) {
    auto& cell = gate_cell();
    std::lock_guard lock(cell.mutex);
    // An empty function is stored as a null pointer, so pass_local_gate has a single test for "no
    // gate". A replaced gate lives on until the last call using it has finished.
    cell.gate = gate ? std::make_shared<const LocalGate>(std::move(gate)) : nullptr;
}

boost::asio::awaitable<tl::expected<LocalGrant, std::string>> pass_local_gate(LocalService service,
                                                                              std::string api_base) {
    // Declared outside the locked block so that the copy keeps the gate alive for the whole wait
    // below, even if set_local_gate replaces it meanwhile. The lock must be released before
    // co_await: a suspended coroutine may resume on another thread, and a std::mutex has to be
    // unlocked by the thread that locked it.
    std::shared_ptr<const LocalGate> gate;
    {
        auto& cell = gate_cell();
        std::lock_guard lock(cell.mutex);
        gate = cell.gate;
    }
    if (!gate) {
        // With no gate installed the call goes ahead with a default grant.
        co_return LocalGrant{};
    }
    co_return co_await (*gate)(service, std::move(api_base));
}

// Reads the environment once, on the first call; later changes to the variables have no effect on
// a running process.
const Timeouts& configured_timeouts() {
    static const Timeouts timeouts = timeouts_from([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    return timeouts;
}

namespace detail {

namespace {

using common::json::field;

struct WrappedError {
    ApiError error;
};

void json_read(common::json::Reader& r, WrappedError& out) {
    r.read_struct("WrappedError", out, field("error", &WrappedError::error));
}

// Only http and https URLs are sent; curl would otherwise guess a scheme for a text like "host/path".
bool has_http_scheme(std::string_view url) {
    auto starts = [url](std::string_view prefix) {
        return url.size() > prefix.size() && strncasecmp(url.data(), prefix.data(), prefix.size()) == 0;
    };
    return starts("http://") || starts("https://");
}

// One request, shared with the job on the blocking pool so that an abandoned call leaves it valid; its
// credential is wiped when the last owner lets go.
struct Attempt {
    common::http_client::Request request;
    ~Attempt() {
        for (auto& header : request.headers) {
            wipe(header.value);
        }
    }
};

ClientError http_error(std::string reason) {
    return ClientError{ClientError::Kind::Http, std::move(reason), {}};
}

}  // namespace

void wipe(std::string& secret) {
    // Over the whole capacity: a moved-from or shortened text keeps old bytes past its size.
    secret.resize(secret.capacity());
    // explicit_bzero, because a compiler may drop a plain memset on memory that is not read again.
    // The resize above stays within the capacity, so it does not move the text to a new buffer.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// Logs the body the service sent, since the returned error keeps only the parser's complaint. The
// HTTP status is not known here; post_json adds it for refused requests.
ClientError undecodable(std::string_view body, const common::json::Error& error) {
    common::log::error(kClientTarget, "failed deserialization of: {}", common::text::decode_lossy(body));
    return ClientError{ClientError::Kind::JsonDecode, error.to_string(), {}};
}

// Returns the raw body of the first successful answer and leaves decoding it to the caller. The
// texts are taken by value because the coroutine may still need them after the caller's own
// strings are gone.
boost::asio::awaitable<tl::expected<std::string, ClientError>> post_json(std::string url, std::string api_key,
                                                                         std::string body,
                                                                         CallOptions options) {
    namespace http = common::http_client;
    auto attempt = std::make_shared<Attempt>();
    {
        std::string authorization;
        authorization.reserve(7 + api_key.size());
        authorization.append("Bearer ").append(api_key);
        // Wiped before the checks below, so that an early return leaves the key only in the
        // header, which Attempt's destructor clears.
        wipe(api_key);
        attempt->request.headers.push_back({"Authorization", std::move(authorization)});
    }
    if (!has_http_scheme(url)) {
        co_return tl::unexpected(http_error("builder error: `" + url + "` is not an http or https URL"));
    }
    // front() is the Authorization header only as long as it is pushed first. The error text
    // deliberately carries no part of the key.
    if (!http::is_valid_header_value(attempt->request.headers.front().value)) {
        co_return tl::unexpected(http_error("builder error: the API key cannot be sent as a header value"));
    }
    attempt->request.headers.push_back({"OpenAI-Beta", "assistants=v2"});
    attempt->request.headers.push_back({"Content-Type", "application/json"});
    attempt->request.method = "POST";
    attempt->request.url = std::move(url);
    attempt->request.body = std::move(body);
    attempt->request.connect_timeout = options.timeouts.connect;
    attempt->request.total_timeout = options.timeouts.request;
    attempt->request.stall_time = options.timeouts.stall;
    attempt->request.stall_bytes_per_second = kStallBytesPerSecond;
    // A token in the options replaces the shutdown token rather than adding to it, so
    // cancel_all_requests() does not stop such a call.
    attempt->request.cancel = options.cancel ? *options.cancel : shutdown_token();

    auto client = std::make_shared<const http::Client>(
        http::ClientOptions{{}, options.timeouts.connect, options.timeouts.request, "tessary"});
    common::Clock& clock = *options.clock;
    const auto random = options.random ? options.random : http::default_random_source();
    const auto start = clock.now();
    Backoff backoff;
    for (;;) {
        // The job owns both pointers itself. If the coroutine is destroyed while waiting, the
        // blocking thread still has a valid client and request.
        auto job = [client, attempt] { return client->perform(attempt->request); };
        auto outcome = co_await common::blocking(std::move(job));
        // A transport failure ends the call at once; only an answer from the service can lead to a
        // retry.
        if (!outcome) {
            co_return tl::unexpected(http_error(http::to_string(outcome.error())));
        }
        if (outcome->success()) {
            co_return std::move(outcome->body);
        }
        auto answered = decode_answer<WrappedError>(outcome->body);
        // The refusal is not in the expected error form, such as an HTML page from a proxy. The
        // status is recorded so that permanent() can still judge it: 502 may pass, 400 will not. A
        // 429 with such a body is not retried either.
        if (!answered) {
            answered.error().status = static_cast<int>(outcome->status);
            co_return tl::unexpected(answered.error());
        }
        ClientError failure{
            ClientError::Kind::Api, {}, std::move(answered->error), static_cast<int>(outcome->status)};
        // An exhausted quota also arrives as 429, but waiting a moment does not refill it. A 429
        // without a type compares unequal here and is retried.
        if (outcome->status != 429 || failure.api.type == std::optional<std::string>("insufficient_quota")) {
            co_return tl::unexpected(std::move(failure));
        }
        common::log::warn(kClientTarget, "Rate limited: {}", failure.api.message);
        // Backoff sees the time spent since the first attempt, waits included. When it grants no
        // more, the caller gets the last 429 as the error.
        auto wait = backoff.next(clock.now() - start, random());
        if (!wait) {
            co_return tl::unexpected(std::move(failure));
        }
        co_await clock.sleep_for(*wait);
    }
}

}  // namespace detail

}  // namespace model_hub
