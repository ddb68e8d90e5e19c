#include <gtest/gtest.h>

#include "exchange.hpp"

namespace model_hub::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, IntervalsGrowByHalfUpToAMinute) {
    Backoff backoff;
    std::vector<nanoseconds> intervals;
    for (int i = 0; i < 14; ++i) {
        intervals.push_back(backoff.current_interval());
        ASSERT_TRUE(backoff.next(0s, 0.5));
    }
    EXPECT_EQ(intervals[0], 500ms);
    EXPECT_EQ(intervals[1], 750ms);
    EXPECT_EQ(intervals[2], 1125ms);
    EXPECT_EQ(intervals[3], 1687500us);
    // 28.8 s grows past 40 s once; from there on the interval is 60 s.
    EXPECT_LT(intervals[10], 40s);
    EXPECT_GT(intervals[11], 40s);
    EXPECT_EQ(intervals[12], 60s);
    EXPECT_EQ(intervals[13], 60s);
}

TEST(Backoff, WaitsSpreadHalfAnIntervalEitherSide) {
    struct Case {
        double r;
        nanoseconds first;
    };
    const Case cases[] = {
        {0.0, 250ms}, {0.5, 500ms}, {1.0, 750ms + 1ns},  // r stays below 1, so the top is never quite reached
    };
    for (const auto& c : cases) {
        Backoff backoff;
        EXPECT_EQ(backoff.next(0s, c.r), c.first) << c.r;
    }
}

TEST(Backoff, StopsAtTheFifteenMinuteBudget) {
    struct Case {
        nanoseconds elapsed;
        bool waits;
    };
    const Case cases[] = {
        {899s, true},          {900s - 500ms, true},  // the wait of 0.5 s ends exactly at the budget
        {900s - 499ms, false},                        // it would end after it
        {900s, false},         {901s, false},
    };
    for (const auto& c : cases) {
        Backoff backoff;
        EXPECT_EQ(backoff.next(c.elapsed, 0.5).has_value(), c.waits) << c.elapsed.count();
    }
}

}  // namespace
}  // namespace model_hub::detail
