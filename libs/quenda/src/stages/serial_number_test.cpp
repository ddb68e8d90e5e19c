/*
 * Checks the serial analysis and the Chinese numerals against tables of worked cases. Each serial
 * case runs as a test of its own and compares both the serial and the end offset, so a rejection
 * must also report -1.
 */
#include <gtest/gtest.h>

#include "quenda/text_rules.hpp"

namespace quenda {
namespace {

// earlier holds the serials found before this text, the newest last; a serial of nullopt expects
// none.
struct SerialCase {
    std::string text;
    std::vector<std::string> earlier;
    std::optional<std::string> serial;
    std::int64_t end_offset;
};

class SerialNumberTest : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumberTest, FindsOrRejects) {
    const auto& c = GetParam();
    const auto got = analyze_serial_number(c.text, c.earlier);
    EXPECT_EQ(got.serial, c.serial) << c.text;
    EXPECT_EQ(got.end_offset, c.end_offset) << c.text;
}

// Offsets are bytes of the folded text: in "（二）。 总则" each bracket shrinks to one byte, while 二 and
// 。 take three each, which makes 8. The three "1。 Results" cases differ only in the earlier
// serials. The generator names tests by position, so a case inserted in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialNumberTest,
    ::testing::Values(SerialCase{"1. Introduction", {}, std::nullopt, -1},
                      SerialCase{"1。 概述", {}, "1。", 4}, SerialCase{"1。 概述 ", {}, "1。", 4},
                      SerialCase{"1。 概述  ", {}, std::nullopt, -1},  // two trailing spaces
                      SerialCase{"▲▲1。 概述", {}, "1。", 4}, SerialCase{"注：1。 概述", {}, "1。", 4},
                      SerialCase{"■1。 概述", {}, "1。", 7}, SerialCase{"（二）。 总则", {}, "(二)。", 8},
                      SerialCase{"第12条。 规定", {}, "第十二条", 11},
                      SerialCase{"第100条。 规定", {}, "第一百十条", 12},
                      SerialCase{"第234567条。 规定", {}, std::nullopt, -1},
                      SerialCase{"1,000。 item", {}, std::nullopt, -1},
                      SerialCase{"2021。", {}, std::nullopt, -1}, SerialCase{"1%", {}, std::nullopt, -1},
                      SerialCase{"1.2%", {}, "1.2%", 4}, SerialCase{"3。 et al. claim", {}, std::nullopt, -1},
                      SerialCase{"5。 days later", {}, std::nullopt, -1},
                      SerialCase{"2。 个人简介", {}, std::nullopt, -1},
                      SerialCase{"1。 Results", {}, std::nullopt, -1},
                      SerialCase{"1。 Results", {"1。", ""}, std::nullopt, -1},
                      SerialCase{"1。 Results", {"1。"}, "1。", 4}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(NumberToChinese, WorkedResults) {
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {3, "三"},       {10, "十"},         {12, "十二"},
        {20, "二十"},    {99, "九十九"},     {12345, "一万二千三百四十五"},
        {100, "一百十"}, {1000, "一千百十"}, {0, ""},
    };
    for (const auto& [n, text] : cases) {
        EXPECT_EQ(number_to_chinese(n), text) << n;
    }
    // Six digits are one more than the units cover.
    EXPECT_EQ(number_to_chinese(123456), std::nullopt);
}

}  // namespace
}  // namespace quenda
