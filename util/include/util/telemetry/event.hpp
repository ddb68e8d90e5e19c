// Usage events and the record that carries one to the telemetry endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace util::telemetry {

struct AppOpen {};
struct FirstOpen {};
struct FileRename {
    std::uint64_t count = 0;
};
struct FileClassify {
    std::uint64_t count = 0;
    std::uint64_t class_count = 0;
};
// An event reported by the user interface under its own name.
struct Ui {
    std::string name;
    nlohmann::json props;
};
using UsageEvent = std::variant<AppOpen, FirstOpen, FileRename, FileClassify, Ui>;

// "app_open", "first-open", "file_rename", "file_classify", or the interface event's own name.
std::string event_name(const UsageEvent& event);

struct UsageEventRecord {
    std::optional<std::string> user_id;
    std::string event_name;
    std::chrono::sys_time<std::chrono::nanoseconds> time_stamp;
    std::string channel;
    std::string product;
    nlohmann::json props;  // an object; its keys come out sorted
    std::optional<std::string> group;
    std::optional<std::string> exp;
    std::optional<std::string> session_id;

    // Compact JSON with the keys in declaration order.
    std::string to_json() const;
};

// Stamped now, with the event channel and group and the application version in `props`.
UsageEventRecord build_event_record(const UsageEvent& event);

// The event's props with "app_version" set; a value that is not an object goes under "default_key".
nlohmann::json event_props(const UsageEvent& event, const std::string& app_version);

// RFC 3339 in UTC; the fraction has 0, 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly.
std::string format_time_stamp(std::chrono::sys_time<std::chrono::nanoseconds> time);

// Set-once for the life of the process: false, and the first value kept, on a second call.
bool set_event_channel(std::optional<std::string> channel);
bool set_event_group(std::optional<std::string> group);

}  // namespace util::telemetry
