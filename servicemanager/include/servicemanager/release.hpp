// Release records: the part of a code-hosting release answer that is read, and the record kept per
// downloaded asset in the release cache github.json.
#pragma once

#include <common/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace service_manager {

struct Assets {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string created_at;
    std::optional<std::string> digest;  // "sha256:<64 hex digits>" where the API gives one
    bool operator==(const Assets&) const = default;
};

struct Release {
    std::string tag_name;
    std::vector<Assets> assets;
    bool operator==(const Release&) const = default;
};

struct GhConfig {
    std::string assets;
    std::string tag;
    std::uint64_t size = 0;
    bool operator==(const GhConfig&) const = default;
};

// github.json: one object of GhConfig records under keys the release client chooses.
using GithubConfig = std::map<std::string, GhConfig>;

void json_read(common::json::Reader& r, Assets& out);
void json_read(common::json::Reader& r, Release& out);
void json_read(common::json::Reader& r, GhConfig& out);

// {"assets", "tag", "size"} in this order.
common::json::OrderedJson to_json(const GhConfig& config);
// The whole file, two-space indented.
std::string github_config_text(const GithubConfig& config);

}  // namespace service_manager
