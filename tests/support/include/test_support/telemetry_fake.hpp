// Loopback telemetry endpoint: records the usage-event posts and answers them as scripted.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/loopback_server.hpp"

namespace test_support {

class TelemetryFake {
  public:
    // Events are posted to url_prefix() + "/api/logv2"; answered {} until told otherwise.
    explicit TelemetryFake(std::string base_path = "/api/v1");

    std::string url_prefix() const;
    void answer(Reply reply);
    void answer_in_turn(std::vector<Reply> replies);

    std::vector<RecordedRequest> posts() const;
    // The posted bodies, parsed; a body that is not JSON gives a null entry.
    std::vector<nlohmann::json> events() const;
    LoopbackServer& server() { return server_; }

  private:
    std::string base_path_;
    LoopbackServer server_;
};

}  // namespace test_support
