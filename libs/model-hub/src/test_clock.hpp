// A clock for tests that records every wait and jumps over it at once, so that retry schedules over
// minutes run in no time.
#pragma once

#include <vector>

#include "common/async/clock.hpp"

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

}  // namespace model_hub::testing
