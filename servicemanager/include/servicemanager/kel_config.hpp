// The service-manager configuration file .kel_config: the service home, the installed services with
// their ports, and the file's version.
//
//     {
//       "kel_home": "/home/u/.tessary",
//       "services": [
//         [{"type": "Redis"}, 6379],
//         [{"type": "PackedQuenda", "config": {"path": "/opt/q"}}, null]
//       ],
//       "version": "0.0.1"
//     }
//
// Read from that object or from the array of its three fields in order.
#pragma once

#include <servicemanager/errors.hpp>
#include <servicemanager/service_type.hpp>

#include <common/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace service_manager {

struct ServiceEntry {
    ServiceType service;
    std::optional<std::uint16_t> port;
    bool operator==(const ServiceEntry&) const = default;
};

struct KelConfig {
    std::string kel_home;
    std::vector<ServiceEntry> services;
    std::optional<std::string> version;
    bool operator==(const KelConfig&) const = default;
};

void json_read(common::json::Reader& r, ServiceEntry& out);
void json_read(common::json::Reader& r, KelConfig& out);

// Reads the whole file text. Errors name the line and column but no path inside the file.
[[nodiscard]] tl::expected<KelConfig, common::json::Error> read_kel_config(std::string_view text);
// The ConfigParse error of a text that does not read.
SvcConfigError config_parse_error(const common::json::Error& error);

// KelConfig { kel_home: "/h", services: [(Redis, Some(6379))], version: Some("0.0.1") }
std::string debug(const KelConfig& config);

// The file text: two-space indentation, keys in field order, no line feed at the end.
std::string kel_config_text(const KelConfig& config);

}  // namespace service_manager
