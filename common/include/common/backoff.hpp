// Exponential back-off between attempts. A policy gives the first interval, its growth, a cap, how each
// wait is drawn from the interval and when to give up (after a number of retries, or once a time budget
// since the first attempt is spent); callers pass the elapsed time from their Clock and r from their
// random source, so tests run the schedule without sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace common {

// How a wait is drawn from the current interval c, with r uniform in [0, 1).
enum class Jitter {
    None,     // c
    Full,     // c * r
    Bounded,  // first + (c - first) * r
    Spread,   // evenly from c - s*c to c + s*c, s being BackoffPolicy::spread
};

struct BackoffPolicy {
    std::chrono::nanoseconds first{std::chrono::seconds(1)};
    double multiplier = 2.0;
    std::chrono::nanoseconds cap{std::chrono::minutes(1)};
    Jitter jitter = Jitter::Full;
    double spread = 0.5;
    std::optional<int> max_retries = std::nullopt;                       // retries after the first attempt
    std::optional<std::chrono::nanoseconds> max_elapsed = std::nullopt;  // a wait must end within it

    // The interval before retry `retry` (0-based): first, then each one `multiplier` times the one
    // before (whole nanoseconds), at most `cap`.
    std::chrono::nanoseconds interval(int retry) const;
    // The wait before retry `retry`, drawn with r.
    std::chrono::nanoseconds wait(int retry, double r) const;
};

// One exchange's walk through a policy's schedule.
class Backoff {
  public:
    explicit Backoff(BackoffPolicy policy) : policy_(policy), current_(std::min(policy.first, policy.cap)) {}

    // The wait before the next attempt, `elapsed` being the time since the first one; nothing once the
    // retries are used up, the budget is spent or the wait would end past it.
    std::optional<std::chrono::nanoseconds> next(std::chrono::nanoseconds elapsed, double r);
    std::chrono::nanoseconds current_interval() const { return current_; }
    int retries_made() const { return retries_; }

  private:
    BackoffPolicy policy_;
    std::chrono::nanoseconds current_;
    int retries_ = 0;
};

}  // namespace common
