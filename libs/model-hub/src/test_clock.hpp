// A clock for tests that records every wait and jumps over it at once, so that retry schedules over
// minutes run in no time.
#pragma once

#include <vector>

#include "common/async/clock.hpp"
#include "model_hub/client.hpp"

namespace model_hub::testing {

class JumpClock final : public common::Clock {
  public:
    time_point now() const override { return now_; }
    boost::asio::awaitable<void> sleep_until(time_point deadline) override {
        waits.push_back(deadline - now_);
        if (deadline > now_) {
            now_ = deadline;
        }
        co_return;
    }

    std::vector<duration> waits;

  private:
    time_point now_{};
};

// The options of a call under test: waits jump on the clock and every jitter draw is `r`, so that the
// schedule of retries is exact.
struct JumpCall {
    JumpClock clock;
    double r = 0.5;

    CallOptions options() {
        CallOptions o;
        o.clock = &clock;
        o.random = [this] { return r; };
        return o;
    }
};

}  // namespace model_hub::testing
