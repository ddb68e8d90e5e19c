/*
 * Checks the backoff arithmetic with fixed r values, so that each expected wait is exact, and then
 * the limits on retries and elapsed time.
 */
#include "common/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace common {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffPolicy, WaitsGrowToTheCapAndAreDrawnByTheJitterKind) {
    struct Case {
        Jitter jitter;
        int retry;
        double r;
        nanoseconds expected;
    };
    // Retry 2 has an interval of 400 ms. Bounded at 0.5 gives 100 + 300 * 0.5 = 250 ms; Spread
    // runs from 200 to 600 ms and adds 1 ns at r = 1. Retry 9 is held at the 1 s cap, so Full at
    // 0.25 gives 250 ms.
    const Case cases[] = {
        {Jitter::None, 0, 0.9, 100ms},         {Jitter::None, 1, 0.9, 200ms},
        {Jitter::None, 3, 0.0, 800ms},         {Jitter::None, 4, 0.0, 1000ms},
        {Jitter::None, 1000, 0.0, 1000ms},  // capped, no overflow
        {Jitter::Full, 2, 0.0, 0ms},           {Jitter::Full, 2, 0.5, 200ms},
        {Jitter::Full, 9, 0.25, 250ms},        {Jitter::Bounded, 0, 0.7, 100ms},
        {Jitter::Bounded, 2, 0.5, 250ms},      {Jitter::Bounded, 3, 0.0, 100ms},
        {Jitter::Spread, 0, 0.0, 50ms},        {Jitter::Spread, 0, 0.5, 100ms},
        {Jitter::Spread, 2, 1.0, 600ms + 1ns},
    };
    for (const auto& c : cases) {
        const BackoffPolicy policy{.first = 100ms, .multiplier = 2.0, .cap = 1s, .jitter = c.jitter};
        EXPECT_EQ(policy.wait(c.retry, c.r), c.expected)
            << static_cast<int>(c.jitter) << " retry " << c.retry << " r " << c.r;
    }
}

TEST(BackoffPolicy, IntervalsAreWholeNanosecondsAndStayForAMultiplierOfOne) {
    const BackoffPolicy third{.first = 10ns, .multiplier = 1.5, .cap = 1s};
    EXPECT_EQ(third.interval(1), 15ns);
    EXPECT_EQ(third.interval(2), 22ns);  // 22.5 cut to 22
    // Grows from the cut value: 22 * 1.5 = 33.
    EXPECT_EQ(third.interval(3), 33ns);
    const BackoffPolicy flat{.first = 10ms, .multiplier = 1.0, .cap = 1s};
    // Returns after one step, since the interval does not grow; otherwise this would loop about
    // two billion times.
    EXPECT_EQ(flat.interval(std::numeric_limits<int>::max()), 10ms);
}

TEST(Backoff, GivesUpAfterTheRetriesOrWhenAWaitWouldOutlastTheBudget) {
    Backoff counted(BackoffPolicy{.first = 1ms, .jitter = Jitter::None, .max_retries = 2});
    EXPECT_EQ(counted.next(0s, 0.0), 1ms);
    EXPECT_EQ(counted.next(0s, 0.0), 2ms);
    EXPECT_EQ(counted.next(0s, 0.0), std::nullopt);
    EXPECT_EQ(counted.retries_made(), 2);

    struct Case {
        nanoseconds elapsed;
        bool waits;
    };
    // The first wait is 1 s, so 9 s elapsed just fits a budget of 10 s and 9.001 s does not.
    const Case cases[] = {{0s, true}, {10s - 1s, true}, {10s - 999ms, false}, {10s, false}, {11s, false}};
    for (const auto& c : cases) {
        // A fresh object for each case, as next changes the interval and the count.
        Backoff timed(BackoffPolicy{.first = 1s, .jitter = Jitter::None, .max_elapsed = 10s});
        EXPECT_EQ(timed.next(c.elapsed, 0.0).has_value(), c.waits) << c.elapsed.count();
    }
}

}  // namespace
}  // namespace common
