/*
 * Posts usage events as JSON and returns the endpoint's parsed answer. A send that fails or is
 * skipped is logged and gives an empty object, so a caller learns the reason from the log and not
 * from the result. Registering a first open is one such send, whose answer is then searched for an
 * identity. The free functions at the end share one client, built from the environment on first
 * use.
 */
#include "util/telemetry/client.hpp"

#include "common/debug_text.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "endpoint_client.hpp"
#include "platform.hpp"
#include "util/device.hpp"

namespace util::telemetry {

namespace hc = common::http_client;

namespace {

constexpr std::string_view kTarget = "util::telemetry::client";

// Follows the keys down through nested objects. A missing key, a step into something that is not
// an object, or a final value that is not a string gives nullopt: the number 42 is not turned into
// "42".
std::optional<std::string> text_at(const nlohmann::json& value, std::initializer_list<const char*> keys) {
    const nlohmann::json* node = &value;
    for (const char* key : keys) {
        if (!node->is_object()) {
            return std::nullopt;
        }
        auto found = node->find(key);
        if (found == node->end()) {
            return std::nullopt;
        }
        node = &*found;
    }
    if (!node->is_string()) {
        return std::nullopt;
    }
    return node->get<std::string>();
}

}  // namespace

TelemetryConfig telemetry_config_from_env() {
    return detail::config_from_env<TelemetryConfig>("ROZEVODER_TELEMETRY_URL_PREFIX",
                                                    kDefaultTelemetryUrlPrefix, "TELEMETRY_TOKEN");
}

struct TelemetryClient::State : detail::Endpoint<TelemetryConfig> {
    using Endpoint::Endpoint;
    // Without a usable token no event can ever leave: said once, not for every event.
    std::once_flag told_unusable;
};

TelemetryClient::TelemetryClient(TelemetryConfig config)
    : state_(std::make_unique<State>(std::move(config))) {}

// Defined here because destroying the unique_ptr needs the complete State type.
TelemetryClient::~TelemetryClient() = default;

boost::asio::awaitable<nlohmann::json> TelemetryClient::send_event(UsageEvent event, std::string user_id) {
    // Tested before the client is looked at, so in fly mode a missing token is not reported
    // either.
    if (fly_mode_flag().load()) {
        common::log::info(kTarget, "fly mode, will not send any event");
        co_return nlohmann::json::object();
    }
    auto record = build_event_record(event);
    record.user_id = std::move(user_id);
    const std::string url = state_->config.url_prefix + "/api/logv2";

    std::optional<std::string> failure;
    nlohmann::json answer;
    hc::Client* client = state_->http.get();
    if (client == nullptr) {
        // The flag belongs to this client, so another client gives its own warning.
        std::call_once(state_->told_unusable, [&] {
            common::log::warn(kTarget, "usage statistics are not sent: {}",
                              state_->http.unusable_reason("TELEMETRY_TOKEN"));
        });
        co_return nlohmann::json::object();
    }
    hc::Request request;
    request.method = "POST";
    request.url = url;
    request.body = record.to_json();
    // The body is collected here so that a break after the status line is told apart from no answer.
    auto status = std::make_shared<long>(0);
    // The callbacks share ownership of the status and body, so both stay valid even if the request
    // outlives this coroutine's frame.
    auto body = std::make_shared<std::string>();
    request.on_head = [status](const hc::Response& head) { *status = head.status; };
    request.on_body = [body](std::string_view chunk) {
        body->append(chunk);
        return true;
    };
    auto outcome = co_await client->send(std::move(request));
    const bool success_status = *status >= 200 && *status <= 299;
    // The status stays 0 until a response head arrives, so a failure at 0 means no answer at all.
    // A break after a 200 head lands in the next branch, and one after a 500 head in the last.
    if (!outcome && *status == 0) {
        failure = "send event error";
    } else if (success_status && !outcome) {
        failure = "deserialize event response error: " + outcome.error().message;
    } else if (success_status) {
        if (auto parsed = common::json::parse(*body)) {
            answer = std::move(*parsed);
        } else {
            failure = "deserialize event response error: " + parsed.error().to_string();
        }
    } else {
        // Shows whether the body was read to its end: an empty 404 gives Ok(""), a broken read
        // gives Err with the error text.
        std::string read = outcome ? "Ok(" + common::debug_text::quoted(*body) + ")"
                                   : "Err(" + common::debug_text::quoted(outcome.error().message) + ")";
        failure = "send event " + record.event_name + " error, resp " + read;
    }
    if (failure) {
        common::log::error(kTarget, "send event to {} failed: {}", url, *failure);
        co_return nlohmann::json::object();
    }
    common::log::info(kTarget, "send event {} to {}, props: {} successfully", record.event_name, url,
                      common::json::to_string(record.props));
    co_return answer;
}

FirstOpenRegistration read_first_open_answer(const nlohmann::json& answer, std::string generated_user_id) {
    FirstOpenRegistration registration;
    // Falls back to the generated id when the answer holds no text there, which includes the empty
    // object of a failed send. A registration therefore has an id even offline.
    registration.user_id = text_at(answer, {"data", "user_id"}).value_or(std::move(generated_user_id));
    // Keys are matched exactly as written, and group and channel are looked up independently, so
    // one can be present without the other.
    registration.group = text_at(answer, {"data", "download_enevt", "group"});
    registration.channel = text_at(answer, {"data", "download_enevt", "channel"});
    return registration;
}

boost::asio::awaitable<FirstOpenRegistration> TelemetryClient::register_first_open() {
    auto user_id = random_uuid_v4();
    // The id is passed as a copy because it is needed again below: the id that was sent is also
    // the fallback.
    auto answer = co_await send_event(FirstOpen{}, user_id);
    co_return read_first_open_answer(answer, std::move(user_id));
}

TelemetryClient& telemetry_client() {
    // Initialised once, even with concurrent first calls. Later changes to the environment have no
    // effect on it.
    static TelemetryClient client(telemetry_config_from_env());
    return client;
}

boost::asio::awaitable<nlohmann::json> send_event(UsageEvent event, std::string user_id) {
    auto answer = co_await telemetry_client().send_event(std::move(event), std::move(user_id));
    co_return answer;
}

boost::asio::awaitable<FirstOpenRegistration> register_first_open() {
    auto registration = co_await telemetry_client().register_first_open();
    co_return registration;
}

}  // namespace util::telemetry
