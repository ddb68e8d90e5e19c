/*
 * Turns a duration into short text such as "1.5ms". It picks the largest unit the duration reaches
 * and splits the count into a whole part and a rest. The rest becomes the fraction, rounded to a
 * fixed number of digits when a precision is given and otherwise exact with its trailing zeros
 * cut.
 */
#include <cstdint>

#include <fmt/format.h>

#include "common/text.hpp"

namespace common::text {

std::string format_duration(std::chrono::nanoseconds duration, std::optional<int> decimals) {
    // Negative durations count as zero, so the unsigned arithmetic below starts from a valid
    // value.
    const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    std::uint64_t divisor = 1;
    std::string_view unit = "ns";
    if (ns >= 1'000'000'000) {
        divisor = 1'000'000'000;
        unit = "s";
    } else if (ns >= 1'000'000) {
        divisor = 1'000'000;
        unit = "ms";
    } else if (ns >= 1'000) {
        divisor = 1'000;
        unit = "µs";
    }
    std::uint64_t whole = ns / divisor;
    std::uint64_t rest = ns % divisor;
    std::string fraction;
    if (decimals) {
        // Digits beyond the precision round the last kept digit half up, carrying into the whole part.
        std::uint64_t scale = 1;
        for (int i = 0; i < *decimals && i < 9; ++i)
            scale *= 10;
        const std::uint64_t scaled = rest * scale;  // below 1e18 for up to nine decimals
        std::uint64_t digits = scaled / divisor;
        const std::uint64_t remainder = scaled % divisor;
        if (remainder * 2 >= divisor && divisor > 1)
            ++digits;
        // 1'999'600 ns with two decimals gives digits 99, rounded up to 100, which carries and
        // prints as "2.00ms".
        if (digits >= scale) {
            digits -= scale;
            ++whole;
        }
        if (*decimals > 0)
            fraction = fmt::format(".{:0{}}", digits, *decimals);
    } else if (rest > 0) {
        // Padding to the unit's full width keeps leading zeros: 1'050'000 ns leaves a rest of
        // 50'000, which becomes "050000" and prints as "1.05ms".
        std::string digits = fmt::format("{:0{}}", rest,
                                         divisor == 1'000'000'000 ? 9
                                         : divisor == 1'000'000   ? 6
                                                                  : 3);
        while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
        fraction = "." + digits;
    }
    return fmt::format("{}{}{}", whole, fraction, unit);
}

}  // namespace common::text
