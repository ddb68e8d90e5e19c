// Sends usage events to the telemetry endpoint. A send never fails its caller: every failure is logged and
// answered with an empty JSON object. Nothing is sent while the fly-mode flag is set.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/telemetry/event.hpp"

namespace util::telemetry {

inline constexpr std::string_view kDefaultTelemetryUrlPrefix = "https://telemetry.kvrn.com/api/v1";

struct TelemetryConfig {
    std::string url_prefix{kDefaultTelemetryUrlPrefix};  // "/api/logv2" is appended
    std::optional<std::string> token;                    // sent verbatim as "authorization"
    std::chrono::milliseconds timeout{3000};             // the whole exchange
};

// ROZEVODER_TELEMETRY_URL_PREFIX (verbatim when set and valid UTF-8) and TELEMETRY_TOKEN.
TelemetryConfig telemetry_config_from_env();

struct FirstOpenRegistration {
    std::string user_id;
    std::optional<std::string> group;
    std::optional<std::string> channel;
};

class TelemetryClient {
  public:
    explicit TelemetryClient(TelemetryConfig config);
    ~TelemetryClient();

    // The endpoint's JSON answer, or an empty object in fly mode and on any failure.
    boost::asio::awaitable<nlohmann::json> send_event(UsageEvent event, std::string user_id);

    // Sends the first-open event under a new UUID and takes the user id, group and channel the endpoint
    // answers with; the UUID alone when nothing usable comes back. The caller stores the saved fly-mode
    // setting into fly_mode_flag() first, so that a fly-mode first start sends nothing and keeps a local id.
    boost::asio::awaitable<FirstOpenRegistration> register_first_open();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The first-open answer's "data"."user_id" and "data"."download_enevt"."group" / "channel" texts.
FirstOpenRegistration read_first_open_answer(const nlohmann::json& answer, std::string generated_user_id);

// The process's client, configured from the environment on first use.
TelemetryClient& telemetry_client();
boost::asio::awaitable<nlohmann::json> send_event(UsageEvent event, std::string user_id);
boost::asio::awaitable<FirstOpenRegistration> register_first_open();

}  // namespace util::telemetry
