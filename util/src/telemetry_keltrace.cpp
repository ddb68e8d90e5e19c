#include "util/telemetry/keltrace.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "debug_text.hpp"
#include "endpoint_client.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "util/device.hpp"

namespace util::telemetry {

namespace hc = common::http_client;

namespace {

constexpr std::string_view kTarget = "util::telemetry::keltrace";

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A collection id becomes one path segment, whatever it holds.
std::string path_segment(std::string_view text) {
    std::string out;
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

// Keys given twice in the answer record or in its "error" record.
class DuplicateKeys {
  public:
    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            frames_.push_back({{}, depth == 0 || (depth == 1 && last_key_ == "error")});
        } else if (event == Event::object_end) {
            frames_.pop_back();
        } else if (event == Event::key) {
            last_key_ = parsed.get<std::string>();
            if (!frames_.empty() && frames_.back().checked && !frames_.back().keys.insert(last_key_).second &&
                !duplicate_) {
                duplicate_ = last_key_;
            }
        }
        return true;
    }
    const std::optional<std::string>& duplicate() const { return duplicate_; }

  private:
    struct Frame {
        std::set<std::string> keys;
        bool checked;
    };
    std::vector<Frame> frames_;
    std::string last_key_;
    std::optional<std::string> duplicate_;
};

std::string_view type_name(const nlohmann::json& value) {
    return value.type_name();
}

tl::expected<ErrorDetails, std::string> read_error_details(const nlohmann::json& value) {
    if (!value.is_object()) {
        return tl::unexpected(
            fmt::format("invalid type: {}, expected struct ErrorDetails", type_name(value)));
    }
    ErrorDetails details;
    auto code = value.find("code");
    if (code == value.end()) {
        return tl::unexpected(std::string("missing field `code`"));
    }
    if (!code->is_number_integer() ||
        (code->is_number_unsigned() ? code->get<std::uint64_t>() > 65535 : code->get<std::int64_t>() < 0)) {
        return tl::unexpected(fmt::format("invalid value: {}, expected u16", dump(*code)));
    }
    details.code = code->get<std::uint16_t>();
    auto message = value.find("error_msg");
    if (message == value.end()) {
        return tl::unexpected(std::string("missing field `error_msg`"));
    }
    if (!message->is_string()) {
        return tl::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*message)));
    }
    details.error_msg = message->get<std::string>();
    return details;
}

tl::expected<hc::Response, TraceError> completed(tl::expected<hc::Response, hc::Error> outcome) {
    if (!outcome) {
        return tl::unexpected(TraceError{"create collection error", hc::to_string(outcome.error())});
    }
    return std::move(*outcome);
}

}  // namespace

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
    return fmt::format(R"({{"title":{},"product_type":{},"issue_kind":{},"app_version":{},"platform":{},)"
                       R"("request_id":{}}})",
                       dump(title), dump(std::string(to_string(product_type))), dump(issue_kind),
                       dump(app_version), dump(std::string(to_string(platform))), dump(request_id));
}

NewCollection new_collection(IssueKind kind, std::string app_version) {
    NewCollection body;
    body.title = "Tessary Collection For " + std::string(wire_name(kind));
    body.product_type = ProductType::Tessary;
    body.issue_kind = std::string(wire_name(kind));
    body.app_version = std::move(app_version);
    body.platform = build_platform();
    body.request_id = device_sn();
    return body;
}

tl::expected<ApiResponse, std::string> parse_api_response(std::string_view text) {
    DuplicateKeys duplicates;
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, std::ref(duplicates));
    } catch (const nlohmann::json::exception& error) {
        return tl::unexpected(std::string(error.what()));
    }
    if (duplicates.duplicate()) {
        return tl::unexpected(fmt::format("duplicate field `{}`", *duplicates.duplicate()));
    }
    if (!value.is_object()) {
        return tl::unexpected(fmt::format("invalid type: {}, expected struct ApiResponse", type_name(value)));
    }
    ApiResponse response;
    auto success = value.find("success");
    if (success == value.end()) {
        return tl::unexpected(std::string("missing field `success`"));
    }
    if (!success->is_boolean()) {
        return tl::unexpected(fmt::format("invalid type: {}, expected a boolean", type_name(*success)));
    }
    response.success = success->get<bool>();
    if (auto data = value.find("data"); data != value.end() && !data->is_null()) {
        response.data = *data;
    }
    auto message = value.find("message");
    if (message == value.end()) {
        return tl::unexpected(std::string("missing field `message`"));
    }
    if (!message->is_string()) {
        return tl::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*message)));
    }
    response.message = message->get<std::string>();
    if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
        auto details = read_error_details(*error);
        if (!details) {
            return tl::unexpected(details.error());
        }
        response.error = std::move(*details);
    }
    return response;
}

std::string debug_string(const ApiResponse& response) {
    std::string data = response.data ? "Some(" + detail::debug_json(*response.data) + ")" : "None";
    std::string error =
        response.error ? fmt::format("Some(ErrorDetails {{ code: {}, error_msg: {} }})", response.error->code,
                                     detail::debug_quoted(response.error->error_msg))
                       : "None";
    return fmt::format("ApiResponse {{ success: {}, data: {}, message: {}, error: {} }}", response.success,
                       data, detail::debug_quoted(response.message), error);
}

std::string to_string(const TraceError& error) {
    return error.message;
}

std::ostream& operator<<(std::ostream& out, const TraceError& error) {
    out << error.message;
    if (!error.cause.empty()) {
        out << " (" << error.cause << ")";
    }
    return out;
}

TraceConfig trace_config_from_env() {
    TraceConfig config;
    config.url_prefix = detail::url_prefix_from_env("KELTRACE_URL_PREFIX", kDefaultTraceUrlPrefix);
    config.token = detail::env_value("KELTRACE_TOKEN");
    return config;
}

struct TraceClient::State {
    explicit State(TraceConfig settings)
        : config(std::move(settings)), token_client(config.token, config.timeout) {}
    TraceConfig config;
    detail::TokenClient token_client;

    tl::expected<hc::Client*, TraceError> http() {
        if (hc::Client* client = token_client.get()) {
            return client;
        }
        return tl::unexpected(
            TraceError{"create collection error", "KELTRACE_TOKEN is unset or not a valid header value"});
    }
};

TraceClient::TraceClient(TraceConfig config) : state_(std::make_unique<State>(std::move(config))) {}

TraceClient::~TraceClient() = default;

boost::asio::awaitable<tl::expected<std::string, TraceError>> TraceClient::create_collection(
    IssueKind kind, std::string app_version) {
    auto client = state_->http();
    if (!client) {
        co_return tl::unexpected(client.error());
    }
    hc::Request request;
    request.method = "POST";
    request.url = state_->config.url_prefix + "/collections/new";
    request.body = new_collection(kind, std::move(app_version)).to_json();
    auto outcome = co_await (*client)->send(std::move(request));
    auto response = completed(std::move(outcome));
    if (!response) {
        co_return tl::unexpected(response.error());
    }
    // The status is not looked at: the answer record says what happened.
    auto answer = parse_api_response(response->body);
    if (!answer) {
        co_return tl::unexpected(TraceError{"deserialize failed", answer.error()});
    }
    if (!answer->data || !answer->data->is_string()) {
        co_return tl::unexpected(TraceError{"can not get collection id", ""});
    }
    co_return answer->data->get<std::string>();
}

boost::asio::awaitable<tl::expected<void, TraceError>> TraceClient::upload_file(std::filesystem::path path,
                                                                                std::string collection_id) {
    auto client = state_->http();
    if (!client) {
        co_return tl::unexpected(client.error());
    }
    const std::string url =
        state_->config.url_prefix + "/collections/" + path_segment(collection_id) + "/file";
    detail::log(detail::Level::info, kTarget, "try to upload {}", path.string());
    std::string file_name = detail::lossy_utf8(path.filename().string());
    hc::Multipart form;
    if (auto added = form.add_file("file", path, file_name, hc::guess_content_type(path)); !added) {
        co_return tl::unexpected(TraceError{"build multipart request error", added.error().message});
    }
    hc::Request request;
    request.method = "POST";
    request.url = url;
    request.multipart = std::move(form);
    auto outcome = co_await (*client)->send(std::move(request));
    auto response = completed(std::move(outcome));
    if (!response) {
        co_return tl::unexpected(response.error());
    }
    std::string text = detail::lossy_utf8(response->body);
    if (!response->success()) {
        detail::log(detail::Level::error, kTarget, "upload file failed {}",
                    "Some(" + detail::debug_quoted(text) + ")");
        co_return tl::unexpected(TraceError{"upload file failed " + text, ""});
    }
    detail::log(detail::Level::info, kTarget, "response: {}", text);
    auto answer = parse_api_response(text);
    if (!answer) {
        co_return tl::unexpected(TraceError{answer.error(), ""});
    }
    detail::log(detail::Level::info, kTarget, "response: {}", debug_string(*answer));
    if (!answer->success) {
        co_return tl::unexpected(TraceError{"upload failed, response: " + debug_string(*answer), ""});
    }
    co_return tl::expected<void, TraceError>{};
}

boost::asio::awaitable<tl::expected<void, TraceError>> TraceClient::update_email(std::string collection_id,
                                                                                 std::string email) {
    auto client = state_->http();
    if (!client) {
        co_return tl::unexpected(client.error());
    }
    hc::Request request;
    request.method = "PUT";
    request.url = state_->config.url_prefix + "/collections/" + path_segment(collection_id);
    request.body = dump(nlohmann::json{{"email", email}});
    auto outcome = co_await (*client)->send(std::move(request));
    auto response = completed(std::move(outcome));
    if (!response) {
        co_return tl::unexpected(response.error());
    }
    std::string text = detail::lossy_utf8(response->body);
    if (!response->success()) {
        co_return tl::unexpected(TraceError{"update email failed " + text, ""});
    }
    auto answer = parse_api_response(text);
    if (!answer) {
        co_return tl::unexpected(TraceError{"deserialize failed", answer.error()});
    }
    detail::log(detail::Level::info, kTarget, "update {} email to {}, response: {}", collection_id, email,
                debug_string(*answer));
    if (!answer->success) {
        co_return tl::unexpected(TraceError{"update email failed, response: " + debug_string(*answer), ""});
    }
    co_return tl::expected<void, TraceError>{};
}

TraceClient& trace_client() {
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
