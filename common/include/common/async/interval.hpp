#pragma once
// A periodic timer on a Clock: the first tick completes at once, each later one at the previous deadline
// plus the period, and ticks missed while nobody waited complete at once, one per call, until caught up.
//
//   common::Interval every_second(std::chrono::seconds(1), clock);
//   for (;;) { co_await every_second.tick(); ... }

#include "common/async/clock.hpp"

namespace common {

class Interval {
  public:
    Interval(Clock::duration period, Clock& clock = real_clock()) : period_(period), clock_(&clock) {}

    asio::awaitable<void> tick() {
        if (!next_) {
            next_ = clock_->now();
        }
        const Clock::time_point deadline = *next_;
        next_ = deadline + period_;
        if (clock_->now() < deadline) {
            co_await clock_->sleep_until(deadline);
        }
    }

  private:
    Clock::duration period_;
    Clock* clock_;
    std::optional<Clock::time_point> next_;
};

}  // namespace common
