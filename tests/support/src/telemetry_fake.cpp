/*
 * Plays the telemetry endpoint by setting answers for POSTs to one path and reading the received
 * bodies back as JSON. Until a test sets another answer, it replies with status 200 and an empty
 * object.
 */
#include "test_support/telemetry_fake.hpp"

namespace test_support {

TelemetryFake::TelemetryFake(std::string base_path) : base_path_(std::move(base_path)) {
    answer(Reply(200, "{}"));
}

std::string TelemetryFake::url_prefix() const {
    return server_.url() + base_path_;
}

void TelemetryFake::answer(Reply reply) {
    server_.on("POST", base_path_ + "/api/logv2", std::move(reply));
}

void TelemetryFake::answer_in_turn(std::vector<Reply> replies) {
    server_.script("POST", base_path_ + "/api/logv2", std::move(replies));
}

std::vector<RecordedRequest> TelemetryFake::posts() const {
    return server_.requests();
}

std::vector<nlohmann::json> TelemetryFake::events() const {
    std::vector<nlohmann::json> events;
    for (const auto& request : server_.requests()) {
        // With exceptions off, a malformed body parses to a discarded value; storing null instead
        // keeps one entry per request.
        events.push_back(nlohmann::json::parse(request.body, nullptr, false));
        if (events.back().is_discarded()) {
            events.back() = nullptr;
        }
    }
    return events;
}

}  // namespace test_support
