/*
 * Checks the JSON writer by comparing its exact output text. The cases cover number notation on
 * both sides of the switch to exponents, string escaping including ill-formed UTF-8, and the key
 * order of the two JSON types. The functions under test keep no state, so the tests can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <common/json.hpp>
#include <common/text.hpp>
#include <limits>

namespace {

using common::json::Json;
using common::json::OrderedJson;

TEST(JsonWriter, NumbersUseShortestRoundTripDigits) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},           {0.0, "0.0"},
        {-0.0, "-0.0"},         {0.1, "0.1"},
        {1e16, "1e16"},         {1e15, "1000000000000000.0"},
        {123.456, "123.456"},   {1.5e-7, "1.5e-7"},
        {0.0001, "0.0001"},     {1e-5, "0.00001"},
        {1e-6, "1e-6"},         {-2.5e20, "-2.5e20"},
        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::json::format_f64(c.value), c.text) << c.value;
    EXPECT_EQ(common::json::format_f32(0.7F), "0.7");
    EXPECT_EQ(common::json::format_f32(1e13F), "1e13");
    EXPECT_EQ(common::json::to_string(Json(common::json::from_f32(0.7F))), "0.7");
    // The parsed kinds must survive: 3.0 keeps its fraction, and 18446744073709551615, which is
    // 2^64 - 1, fits only the unsigned branch.
    EXPECT_EQ(common::json::to_string(Json::parse(R"([3.0,-7,18446744073709551615])")),
              "[3.0,-7,18446744073709551615]");
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
    // 0x7f, the slash and the well-formed three-byte character must come out unchanged.
    EXPECT_EQ(common::json::quote("a\"b\\c\nd\x01\x7f/\xe4\xb8\xad\b\f\r\t"),
              "\"a\\\"b\\\\c\\nd\\u0001\x7f/\xe4\xb8\xad\\b\\f\\r\\t\"");
    EXPECT_EQ(common::json::quote("bad\xff"), "\"bad\xef\xbf\xbd\"");
    // As in common::text::decode_lossy, each maximal ill-formed subsequence is replaced once: a cut-off
    // character is one U+FFFD, an encoded surrogate three (its lead byte cannot start one).
    EXPECT_EQ(common::json::quote("\xe2\x82!\xed\xa0\x80"),
              "\"\xef\xbf\xbd!\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
    // The literal is split because a hex escape takes every hex digit after it, so an "A" directly
    // behind \x82 would become part of the escape.
    EXPECT_EQ(common::json::quote("\xe2\x82"
                                  "A"),
              common::json::quote(common::text::decode_lossy("\xe2\x82"
                                                             "A")));
}

TEST(JsonWriter, KeyOrderFollowsTheValueKind) {
    // Both objects receive the same keys in the same order, so only the type can cause the
    // difference.
    Json sorted;
    sorted["success"] = false;
    sorted["data"] = nullptr;
    OrderedJson ordered;
    ordered["success"] = false;
    ordered["data"] = nullptr;
    EXPECT_EQ(common::json::to_string(sorted), R"({"data":null,"success":false})");
    EXPECT_EQ(common::json::to_string(ordered), R"({"success":false,"data":null})");
    OrderedJson tree;
    tree["citation_blocks"] = nullptr;
    tree["tree"] = OrderedJson::array();
    EXPECT_EQ(common::json::to_string_pretty(tree), "{\n  \"citation_blocks\": null,\n  \"tree\": []\n}");
}

}  // namespace
