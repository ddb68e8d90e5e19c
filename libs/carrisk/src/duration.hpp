// Durations written as the console shows them: "1.50s", "830.27ms", "412.00µs", "12ns".
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace carrisk {

// In the largest unit (s, ms, µs, ns) whose value is at least one; with `decimals` fixed digits rounded half
// up, or, without, every significant digit.
std::string format_duration(std::chrono::nanoseconds duration, std::optional<int> decimals = std::nullopt);

}  // namespace carrisk
