/*
 * Checks the printed form of durations against a table, with a fixed number of decimals and
 * without one.
 */
#include "duration.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace carrisk {
namespace {

TEST(Duration, ConsoleFormsWithTwoDecimalsAndWithout) {
    using std::chrono::nanoseconds;
    // 1.005 ms rounds up to 1.01. The unit is chosen before rounding, so 999.995 ms prints as
    // 1000.00ms, not 1.00s.
    const std::vector<std::tuple<std::int64_t, std::optional<int>, std::string>> cases = {
        {1'500'000'000, 2, "1.50s"},   {830'270'000, 2, "830.27ms"},
        {400'000, 2, "400.00µs"},      {12, 2, "12.00ns"},
        {1'005'000, 2, "1.01ms"},      {1'004'999, 2, "1.00ms"},
        {999'995'000, 2, "1000.00ms"}, {1'500'000'000, {}, "1.5s"},
        {812'300'000, {}, "812.3ms"},  {2'000, {}, "2µs"},
    };
    for (const auto& [ns, decimals, text] : cases)
        EXPECT_EQ(format_duration(nanoseconds(ns), decimals), text) << ns;
}

}  // namespace
}  // namespace carrisk
