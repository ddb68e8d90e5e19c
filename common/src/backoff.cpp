/*
 * Computes how long to wait between retries: an interval that grows by a multiplier up to a cap,
 * from which a caller-supplied r draws the actual wait. BackoffPolicy works out a given retry from
 * scratch, while Backoff keeps the current interval and retry count and returns nothing once a
 * limit is reached.
 */
#include "common/backoff.hpp"

#include <algorithm>
#include <cstdint>

namespace common {
namespace {

std::chrono::nanoseconds grown(std::chrono::nanoseconds interval, const BackoffPolicy& policy) {
    // Compared before multiplying, so that a large interval never overflows.
    if (static_cast<double>(interval.count()) >=
        static_cast<double>(policy.cap.count()) / policy.multiplier) {
        return policy.cap;
    }
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(interval.count()) * policy.multiplier));
}

std::chrono::nanoseconds drawn(std::chrono::nanoseconds interval, const BackoffPolicy& policy, double r) {
    const double c = static_cast<double>(interval.count());
    const double first = static_cast<double>(policy.first.count());
    double wait = c;
    switch (policy.jitter) {
        case Jitter::None:
            break;
        case Jitter::Full:
            wait = c * r;
            break;
        case Jitter::Bounded:
            wait = first + (c - first) * r;
            break;
        case Jitter::Spread: {
            const double low = c - policy.spread * c;
            const double high = c + policy.spread * c;
            // The extra 1 makes up for the cut to whole nanoseconds: from 2 to 6, an r of 0.99
            // gives 6.95 and so 6, which would otherwise come up only at r = 1.
            wait = low + r * (high - low + 1);
            break;
        }
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(wait));
}

}  // namespace

std::chrono::nanoseconds BackoffPolicy::interval(int retry) const {
    auto current = std::min(first, cap);
    for (int i = 0; i < retry && current < cap; ++i) {
        const auto next = grown(current, *this);
        if (next <= current) {
            break;  // a multiplier of 1 or less: the interval stays
        }
        current = next;
    }
    return current;
}

std::chrono::nanoseconds BackoffPolicy::wait(int retry, double r) const {
    return drawn(interval(retry), *this, r);
}

std::optional<std::chrono::nanoseconds> Backoff::next(std::chrono::nanoseconds elapsed, double r) {
    if (policy_.max_retries && retries_ >= *policy_.max_retries) {
        return std::nullopt;
    }
    if (policy_.max_elapsed && elapsed > *policy_.max_elapsed) {
        return std::nullopt;
    }
    const auto wait = drawn(current_, policy_, r);
    // Grows from the undrawn interval, so jitter does not add up from one retry to the next.
    current_ = grown(current_, policy_);
    ++retries_;
    // Gives up early if the wait itself would pass the limit: 9.5 s elapsed plus 1 s is over 10 s,
    // while exactly 10 s is allowed.
    if (policy_.max_elapsed && elapsed + wait > *policy_.max_elapsed) {
        return std::nullopt;
    }
    return wait;
}

}  // namespace common
