/*
 * Sends trace collections to an HTTP service: one call opens a collection and yields its id, and
 * two more take an id to add a file or set an email address. Each operation first asks the
 * endpoint state for a usable client, then builds a request, passes it through one exchange helper
 * and reads the JSON answer into an ApiResponse. Failures come back as TraceError values, a
 * message with an optional cause. The free functions at the end run the same operations on one
 * process-wide client configured from the environment.
 */
#include "util/telemetry/keltrace.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "debug_text.hpp"
#include "endpoint_client.hpp"
#include "platform.hpp"
#include "util/device.hpp"

namespace util::telemetry {

namespace hc = common::http_client;

namespace {

constexpr std::string_view kTarget = "util::telemetry::keltrace";

// A collection id becomes one path segment, whatever it holds.
std::string path_segment(std::string_view text) {
    std::string out;
    // Bytes are read as unsigned char so that values from 0x80 up format as two hex digits and not
    // as a negative number. A space (0x20) becomes %20 and a slash %2F, so "c 7/x" turns into
    // "c%207%2Fx".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// One exchange with the service; every call reports a transport fault as "create collection error".
boost::asio::awaitable<tl::expected<hc::Response, TraceError>> exchange(hc::Client& client,
                                                                        hc::Request request) {
    auto outcome = co_await client.send(std::move(request));
    // Only a failed exchange ends here. An HTTP error status such as 413 still arrives as a
    // response, and the callers decide whether to look at it.
    if (!outcome) {
        co_return tl::unexpected(TraceError{"create collection error", hc::to_string(outcome.error())});
    }
    co_return std::move(*outcome);
}

}  // namespace

// Exact, case-sensitive match. "Both" is an input name only: wire_name sends that kind as
// "RenameAndClassify", a text that yields nullopt here, so the two functions are not inverses.
std::optional<IssueKind> parse_issue_kind(std::string_view text) {
    if (text == "Rename") {
        return IssueKind::Rename;
    }
    if (text == "Classify") {
        return IssueKind::Classify;
    }
    if (text == "Both") {
        return IssueKind::Both;
    }
    return std::nullopt;
}

std::string_view wire_name(IssueKind kind) {
    switch (kind) {
        case IssueKind::Rename:
            return "Rename";
        case IssueKind::Classify:
            return "Classify";
        case IssueKind::Both:
            return "RenameAndClassify";
    }
    return "RenameAndClassify";
}

std::string_view to_string(ProductType product) {
    switch (product) {
        case ProductType::Tessary:
            return "Tessary";
        case ProductType::Brandle:
            return "Brandle";
        case ProductType::Quorrin:
            return "Quorrin";
    }
    return "Tessary";
}

std::string_view to_string(Platform platform) {
    switch (platform) {
        case Platform::MacArm:
            return "MacArm";
        case Platform::MacX86:
            return "MacX86";
        case Platform::Windows:
            return "Windows";
        case Platform::Web:
            return "Web";
        case Platform::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

// Looks for substrings in a fixed order. The processor matters only for darwin, where a triple
// without "x86" counts as MacArm: "aarch64-apple-darwin" gives MacArm, "x86_64-apple-darwin" gives
// MacX86. A Linux triple matches nothing and gives Unknown.
Platform platform_from_triple(std::string_view triple) {
    auto has = [&](std::string_view part) { return triple.find(part) != std::string_view::npos; };
    if (has("darwin")) {
        return has("x86") ? Platform::MacX86 : Platform::MacArm;
    }
    if (has("windows")) {
        return Platform::Windows;
    }
    if (has("wasm")) {
        return Platform::Web;
    }
    return Platform::Unknown;
}

// The triple is put together from compiler macros, so the result describes the build target. A
// 64-bit x86 Linux build forms "x86_64-unknown-linux-gnu" and reports Unknown.
Platform build_platform() {
#if defined(__x86_64__)
    constexpr std::string_view cpu = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view cpu = "aarch64";
#else
    constexpr std::string_view cpu = "unknown";
#endif
#if defined(__APPLE__)
    constexpr std::string_view system = "apple-darwin";
#elif defined(_WIN32)
    constexpr std::string_view system = "pc-windows-msvc";
#else
    constexpr std::string_view system = "unknown-linux-gnu";
#endif
    return platform_from_triple(std::string(cpu) + "-" + std::string(system));
}

std::string NewCollection::to_json() const {
    // Doubled braces are fmt's escape for literal ones and must stay doubled when a field is
    // added. quote supplies the quotation marks around each value, so the template has none. The
    // tests compare this text exactly, key order included.
    return fmt::format(R"({{"title":{},"product_type":{},"issue_kind":{},"app_version":{},"platform":{},)"
                       R"("request_id":{}}})",
                       common::json::quote(title), common::json::quote(std::string(to_string(product_type))),
                       common::json::quote(issue_kind), common::json::quote(app_version),
                       common::json::quote(std::string(to_string(platform))),
                       common::json::quote(request_id));
}

NewCollection new_collection(IssueKind kind, std::string app_version) {
    NewCollection body;
    body.title = "Tessary Collection For " + std::string(wire_name(kind));
    body.product_type = ProductType::Tessary;
    body.issue_kind = std::string(wire_name(kind));
    body.app_version = std::move(app_version);
    body.platform = build_platform();
    // The request id is the device serial, not a value made fresh for this call.
    body.request_id = device_sn();
    return body;
}

void json_read(common::json::Reader& reader, ErrorDetails& out) {
    using common::json::field;
    reader.read_struct("ErrorDetails", out, field("code", &ErrorDetails::code),
                       field("error_msg", &ErrorDetails::error_msg));
}

void json_read(common::json::Reader& reader, ApiResponse& out) {
    using common::json::field;
    // success and message have to be present, while data and error may be absent:
    // {"success":true,"message":"ok"} parses, but leaving out either of the first two is a parse
    // error.
    reader.read_struct("ApiResponse", out, field("success", &ApiResponse::success),
                       field("data", &ApiResponse::data), field("message", &ApiResponse::message),
                       field("error", &ApiResponse::error));
}

// Reduces the parser's error to plain text so that callers can place it themselves:
// create_collection and update_email put it in the cause, upload_file in the message.
tl::expected<ApiResponse, std::string> parse_api_response(std::string_view text) {
    auto response = common::json::from_str<ApiResponse>(text);
    if (!response) {
        return tl::unexpected(response.error().to_string());
    }
    return std::move(*response);
}

// Renders the answer on one line for logs and error messages, with absent optionals as None and
// present ones wrapped in Some(...). The tests match the result literally, so spacing and field
// order count.
std::string debug_string(const ApiResponse& response) {
    std::string data = response.data ? "Some(" + detail::debug_json(*response.data) + ")" : "None";
    std::string error =
        response.error ? fmt::format("Some(ErrorDetails {{ code: {}, error_msg: {} }})", response.error->code,
                                     common::debug_text::quoted(response.error->error_msg))
                       : "None";
    return fmt::format("ApiResponse {{ success: {}, data: {}, message: {}, error: {} }}", response.success,
                       data, common::debug_text::quoted(response.message), error);
}

namespace {

// The answer's own verdict: one that says it failed is "<failure>, response: <the answer>".
[[nodiscard]] tl::expected<void, TraceError> accepted(const ApiResponse& answer, std::string_view failure) {
    if (!answer.success) {
        return tl::unexpected(TraceError{std::string(failure) + ", response: " + debug_string(answer), ""});
    }
    return {};
}

}  // namespace

std::string to_string(const TraceError& error) {
    return error.cause.empty() ? error.message : error.message + ": " + error.cause;
}

std::ostream& operator<<(std::ostream& out, const TraceError& error) {
    return out << to_string(error);
}

TraceConfig trace_config_from_env() {
    return detail::config_from_env<TraceConfig>("KELTRACE_URL_PREFIX", kDefaultTraceUrlPrefix,
                                                "KELTRACE_TOKEN");
}

struct TraceClient::State : detail::Endpoint<TraceConfig> {
    using Endpoint::Endpoint;

    [[nodiscard]] tl::expected<hc::Client*, TraceError> client() {
        // A null pointer means there is no client to send with, for example when the token is
        // unset. Otherwise the pointer is borrowed from this state and must not outlive the
        // TraceClient.
        if (hc::Client* built = http.get()) {
            return built;
        }
        // Nothing can be sent: the reason is the whole message, before any request is made.
        return tl::unexpected(TraceError{http.unusable_reason("KELTRACE_TOKEN"), ""});
    }
};

TraceClient::TraceClient(TraceConfig config) : state_(std::make_unique<State>(std::move(config))) {}

// Defaulted here, where State is complete: destroying the unique_ptr needs the full type.
TraceClient::~TraceClient() = default;

// The coroutine uses the client's state, so the TraceClient must stay alive until the awaitable
// finishes. Arguments come by value because a reference could dangle while the coroutine is
// suspended.
boost::asio::awaitable<tl::expected<std::string, TraceError>> TraceClient::create_collection(
    IssueKind kind, std::string app_version) {
    auto client = state_->client();
    if (!client) {
        co_return tl::unexpected(client.error());
    }
    hc::Request request;
    request.method = "POST";
    request.url = state_->config.url_prefix + "/collections/new";
    request.body = new_collection(kind, std::move(app_version)).to_json();
    auto response = co_await exchange(**client, std::move(request));
    if (!response) {
        co_return tl::unexpected(response.error());
    }
    // The status is not looked at: the answer record says what happened.
    auto answer = parse_api_response(response->body);
    if (!answer) {
        co_return tl::unexpected(TraceError{"deserialize failed", answer.error()});
    }
    // A string in data is what decides success. An answer with success false and data "c-9" still
    // yields "c-9", while a missing field, the number 12 or an object is refused.
    if (!answer->data || !answer->data->is_string()) {
        co_return tl::unexpected(TraceError{"can not get collection id", ""});
    }
    co_return answer->data->get<std::string>();
}

boost::asio::awaitable<tl::expected<void, TraceError>> TraceClient::upload_file(std::filesystem::path path,
                                                                                std::string collection_id) {
    auto client = state_->client();
    if (!client) {
        co_return tl::unexpected(client.error());
    }
    const std::string url =
        state_->config.url_prefix + "/collections/" + path_segment(collection_id) + "/file";
    common::log::info(kTarget, "try to upload {}", common::fs::path_text(path));
    // Only the last path component is sent as the part's file name; the local directories stay out
    // of the form.
    std::string file_name = common::text::decode_lossy(path.filename().string());
    hc::Multipart form;
    // A file that cannot be added, such as a missing one, ends the call before a request exists,
    // so nothing reaches the service.
    if (auto added = form.add_file("file", path, file_name, hc::guess_content_type(path)); !added) {
        co_return tl::unexpected(TraceError{"build multipart request error", added.error().message});
    }
    hc::Request request;
    request.method = "POST";
    request.url = url;
    request.multipart = std::move(form);
    auto response = co_await exchange(**client, std::move(request));
    if (!response) {
        co_return tl::unexpected(response.error());
    }
    std::string text = common::text::decode_lossy(response->body);
    // The status is tested before parsing because an error reply may not be JSON: a 413 with
    // "payload too large" is reported with that text instead of a parse error.
    if (!response->success()) {
        common::log::error(kTarget, "upload file failed {}",
                           "Some(" + common::debug_text::quoted(text) + ")");
        co_return tl::unexpected(TraceError{"upload file failed " + text, ""});
    }
    common::log::info(kTarget, "response: {}", text);
    auto answer = parse_api_response(text);
    if (!answer) {
        // The parser's text becomes the message itself here, with no "deserialize failed" in front
        // as in the other two operations.
        co_return tl::unexpected(TraceError{answer.error(), ""});
    }
    common::log::info(kTarget, "response: {}", debug_string(*answer));
    co_return accepted(*answer, "upload failed");
}

boost::asio::awaitable<tl::expected<void, TraceError>> TraceClient::update_email(std::string collection_id,
                                                                                 std::string email) {
    auto client = state_->client();
    if (!client) {
        co_return tl::unexpected(client.error());
    }
    hc::Request request;
    request.method = "PUT";
    request.url = state_->config.url_prefix + "/collections/" + path_segment(collection_id);
    request.body = common::json::to_string(common::json::Json{{"email", email}});
    auto response = co_await exchange(**client, std::move(request));
    if (!response) {
        co_return tl::unexpected(response.error());
    }
    std::string text = common::text::decode_lossy(response->body);
    if (!response->success()) {
        co_return tl::unexpected(TraceError{"update email failed " + text, ""});
    }
    auto answer = parse_api_response(text);
    if (!answer) {
        co_return tl::unexpected(TraceError{"deserialize failed", answer.error()});
    }
    // Logged before the verdict, so a refused update leaves the service's answer in the log too.
    common::log::info(kTarget, "update {} email to {}, response: {}", collection_id, email,
                      debug_string(*answer));
    co_return accepted(*answer, "update email failed");
}

TraceClient& trace_client() {
    // Built on the first call, and C++ makes that initialisation thread-safe. The configuration is
    // read just then, so later changes to KELTRACE_TOKEN or KELTRACE_URL_PREFIX have no effect on
    // this client.
    static TraceClient client(trace_config_from_env());
    return client;
}

boost::asio::awaitable<tl::expected<std::string, TraceError>> create_trace_collection(
    IssueKind kind, std::string app_version) {
    auto result = co_await trace_client().create_collection(kind, std::move(app_version));
    co_return result;
}

boost::asio::awaitable<tl::expected<void, TraceError>> upload_collection_file(std::filesystem::path path,
                                                                              std::string collection_id) {
    auto result = co_await trace_client().upload_file(std::move(path), std::move(collection_id));
    co_return result;
}

boost::asio::awaitable<tl::expected<void, TraceError>> update_collection_email(std::string collection_id,
                                                                               std::string email) {
    auto result = co_await trace_client().update_email(std::move(collection_id), std::move(email));
    co_return result;
}

}  // namespace util::telemetry
