/*
 * Checks how events become records and how records become text: names, props, field order and time
 * stamps, all compared with exact strings. The tests that set the channel or group run in child
 * processes, because those values can be set once per process and would otherwise leak into the
 * other tests.
 */
#include "util/telemetry/event.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "util/device.hpp"

namespace {

namespace tel = util::telemetry;
using nlohmann::json;
using namespace std::chrono;

// Shares its name with the record type under test, which is why the tests write
// tel::UsageEventRecord for the latter.
class UsageEventRecord : public ::testing::Test {
  protected:
    void SetUp() override { util::init_app_version("1.4.2"); }
};

TEST_F(UsageEventRecord, PropsAlwaysCarryTheApplicationVersion) {
    struct Case {
        const char* what;
        tel::UsageEvent event;
        const char* props;
    };
    // dump() sorts the keys, so the expected texts are alphabetical at every level, whatever order
    // the event used. The interface rows cover the kinds of JSON value: an object is merged and
    // its own "0.0.1" replaced by 1.4.2, null adds nothing, and the others are wrapped in
    // default_key, false among them.
    const std::vector<Case> cases = {
        {"app open", tel::AppOpen{}, R"({"app_version":"1.4.2"})"},
        {"first open", tel::FirstOpen{}, R"({"app_version":"1.4.2"})"},
        {"rename", tel::FileRename{3}, R"({"app_version":"1.4.2","count":3})"},
        {"classify", tel::FileClassify{5, 2}, R"({"app_version":"1.4.2","class_count":2,"count":5})"},
        {"ui object replaces app_version",
         tel::Ui{"x", json{{"z", 1}, {"app_version", "0.0.1"}, {"a", {{"y", 1}, {"b", 2}}}}},
         R"({"a":{"b":2,"y":1},"app_version":"1.4.2","z":1})"},
        {"ui null", tel::Ui{"x", nullptr}, R"({"app_version":"1.4.2"})"},
        {"ui text", tel::Ui{"x", "hello"}, R"({"app_version":"1.4.2","default_key":"hello"})"},
        {"ui number", tel::Ui{"x", 2.5}, R"({"app_version":"1.4.2","default_key":2.5})"},
        {"ui bool", tel::Ui{"x", false}, R"({"app_version":"1.4.2","default_key":false})"},
        {"ui array", tel::Ui{"x", json::array({1, 2})}, R"({"app_version":"1.4.2","default_key":[1,2]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tel::build_event_record(c.event).props.dump(), c.props) << c.what;
    }
}

TEST_F(UsageEventRecord, NamesAreFixedExceptForInterfaceEvents) {
    EXPECT_EQ(tel::event_name(tel::AppOpen{}), "app_open");
    // Spelled with a hyphen, unlike the names with underscores around it.
    EXPECT_EQ(tel::event_name(tel::FirstOpen{}), "first-open");
    EXPECT_EQ(tel::event_name(tel::FileRename{}), "file_rename");
    EXPECT_EQ(tel::event_name(tel::FileClassify{}), "file_classify");
    // An interface event supplies its own name, which is passed on unchanged.
    EXPECT_EQ(tel::event_name(tel::Ui{"drop_files", nullptr}), "drop_files");
}

TEST_F(UsageEventRecord, WireTextKeepsTheFieldOrder) {
    tel::UsageEventRecord record = tel::build_event_record(tel::FileRename{3});
    record.user_id = "u-1";
    // The time of building is overwritten with a fixed one to make the text predictable. Its 120
    // ms come out as .120.
    record.time_stamp = sys_days{2025y / August / 1} + 11h + 2min + 31s + 120ms;

    // The empty channel and null group rely on nothing having set them in this process.
    EXPECT_EQ(
        record.to_json(),
        R"({"user_id":"u-1","event_name":"file_rename","time_stamp":"2025-08-01T11:02:31.120Z","channel":"",)"
        R"("product":"tessary","props":{"app_version":"1.4.2","count":3},"group":null,"exp":null,)"
        R"("session_id":null})");
}

TEST(UsageEventTimeStamp, FractionHasTheFewestDigitsThatHoldIt) {
    // The last second of a day: if a fraction were rounded up, the date would change as well and
    // the comparison would fail.
    const sys_time<nanoseconds> second = sys_days{2025y / January / 9} + 23h + 59min + 59s;
    struct Case {
        nanoseconds fraction;
        const char* text;
    };
    // The rows cover no fraction and then 3, 6 and 9 digits. A single nanosecond still needs all
    // nine, with leading zeros.
    const Case cases[] = {
        {0ns, "2025-01-09T23:59:59Z"},           {120ms, "2025-01-09T23:59:59.120Z"},
        {5us, "2025-01-09T23:59:59.000005Z"},    {123456789ns, "2025-01-09T23:59:59.123456789Z"},
        {1ns, "2025-01-09T23:59:59.000000001Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tel::format_time_stamp(second + c.fraction), c.text);
    }
}

// The attribution cells are process-wide, so each of these runs in a child process.
TEST(UsageEventAttribution, UnsetOrAbsentChannelAndGroupAreEmptyAndNull) {
    // A fresh process: the cells are process-wide and other tests set them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Never setting the values and setting them to nullopt must look the same in the text. The
    // threadsafe style starts the test program anew for the child, so the cells begin unset in
    // both rounds.
    for (bool set_absent : {false, true}) {
        EXPECT_EXIT(
            {
                util::init_app_version("1");
                if (set_absent) {
                    // This fills the cell with an absent value, a different state inside the cell
                    // from never having been set.
                    tel::set_event_channel(std::nullopt);
                    tel::set_event_group(std::nullopt);
                }
                auto record = json::parse(tel::build_event_record(tel::AppOpen{}).to_json());
                std::exit(record["channel"] == "" && record["group"].is_null() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "set to absent: " << set_absent;
    }
}

TEST(UsageEventAttribution, TheFirstChannelAndGroupStay) {
    // A fresh process: the cells are process-wide and other tests set them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 for success. The first pair of calls must both
    // return true and the second pair both false, and the record must still hold the first values.
    // The nullopt in the second pair shows that a group cannot be cleared later.
    EXPECT_EXIT(
        {
            util::init_app_version("1");
            bool first = tel::set_event_channel("store") && tel::set_event_group("g1");
            bool second = tel::set_event_channel("other") || tel::set_event_group(std::nullopt);
            auto record = json::parse(tel::build_event_record(tel::AppOpen{}).to_json());
            std::exit(first && !second && record["channel"] == "store" && record["group"] == "g1" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
