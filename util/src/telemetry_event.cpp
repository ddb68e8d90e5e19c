/*
 * Turns a usage event into the record that is sent, and the record into its JSON text.
 * build_event_record combines the event's name and props with the current time, the application
 * version and two process-wide values, channel and group. Those two are set at most once through
 * the setters at the end, so a record built before that goes out without them.
 */
#include "util/telemetry/event.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "set_once.hpp"
#include "util/device.hpp"

namespace util::telemetry {

namespace {

using AttributionCell = detail::SetOnce<std::optional<std::string>>;

// A static inside the function is built on first use, so the cell is ready even for a caller that
// runs during static initialisation.
AttributionCell& channel_cell() {
    static AttributionCell cell;
    return cell;
}

AttributionCell& group_cell() {
    static AttributionCell cell;
    return cell;
}

// Merges two kinds of nothing: a cell that was never set, and one that was set to nullopt.
std::optional<std::string> current(const AttributionCell& cell) {
    const auto* value = cell.get();
    return value != nullptr ? *value : std::nullopt;
}

std::string quote(const std::string& text) {
    return common::json::quote(text);
}

// An absent text becomes the bare JSON word null, without quotes.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? quote(*text) : "null";
}

}  // namespace

std::string event_name(const UsageEvent& event) {
    struct Name {
        std::string operator()(const AppOpen&) const { return "app_open"; }
        std::string operator()(const FirstOpen&) const { return "first-open"; }
        std::string operator()(const FileRename&) const { return "file_rename"; }
        std::string operator()(const FileClassify&) const { return "file_classify"; }
        std::string operator()(const Ui& ui) const { return ui.name; }
    };
    return std::visit(Name{}, event);
}

nlohmann::json event_props(const UsageEvent& event, const std::string& app_version) {
    struct Props {
        std::optional<nlohmann::json> operator()(const AppOpen&) const { return std::nullopt; }
        std::optional<nlohmann::json> operator()(const FirstOpen&) const { return std::nullopt; }
        std::optional<nlohmann::json> operator()(const FileRename& e) const {
            return nlohmann::json{{"count", e.count}};
        }
        std::optional<nlohmann::json> operator()(const FileClassify& e) const {
            return nlohmann::json{{"count", e.count}, {"class_count", e.class_count}};
        }
        std::optional<nlohmann::json> operator()(const Ui& e) const { return e.props; }
    };
    auto carried = std::visit(Props{}, event);
    nlohmann::json props = nlohmann::json::object();
    // An object is taken as it is. Another value, false included, goes under default_key, so
    // "hello" becomes {"default_key":"hello"}. No props and JSON null both leave the object empty.
    if (carried && carried->is_object()) {
        props = std::move(*carried);
    } else if (carried && !carried->is_null()) {
        props["default_key"] = std::move(*carried);
    }
    // Written last, so it replaces an app_version that the event brought along.
    props["app_version"] = app_version;
    return props;
}

std::string format_time_stamp(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    using namespace std::chrono;
    // floor rounds down even before 1970, so the rest is never negative: one nanosecond before the
    // epoch gives second -1 and 999999999 nanoseconds.
    auto seconds = floor<std::chrono::seconds>(time);
    auto nanos = (time - seconds).count();
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss clock{seconds - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120 ms gives .120, and 5 us is
    // 5000 ns and gives .000005.
    if (nanos == 0) {
        // A whole second has no fraction.
    } else if (nanos % 1'000'000 == 0) {
        text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    return text + "Z";
}

// Leaves user_id for the caller to fill in. An unset channel becomes an empty text, while an unset
// group stays absent and is written as null.
UsageEventRecord build_event_record(const UsageEvent& event) {
    UsageEventRecord record;
    record.time_stamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    record.channel = current(channel_cell()).value_or("");
    record.product = "tessary";
    record.group = current(group_cell());
    record.event_name = event_name(event);
    record.props = event_props(event, get_app_version());
    return record;
}

std::string UsageEventRecord::to_json() const {
    // Assembled by hand to keep this field order, since nlohmann::json sorts object keys by
    // default. Doubled braces stand for literal ones in the format.
    return fmt::format(
        R"({{"user_id":{},"event_name":{},"time_stamp":{},"channel":{},"product":{},"props":{},"group":{},)"
        R"("exp":{},"session_id":{}}})",
        optional_text(user_id), quote(event_name), quote(format_time_stamp(time_stamp)), quote(channel),
        quote(product), common::json::to_string(props), optional_text(group), optional_text(exp),
        optional_text(session_id));
}

// Returns false if the channel was set before. Setting nullopt also uses up the one chance.
bool set_event_channel(std::optional<std::string> channel) {
    return channel_cell().set(std::move(channel));
}

bool set_event_group(std::optional<std::string> group) {
    return group_cell().set(std::move(group));
}

}  // namespace util::telemetry
