// The records the service-manager routes read from their request bodies, and their debug forms for the
// routes' parameter log lines.
#pragma once

#include <servicemanager/models.hpp>
#include <servicemanager/service_type.hpp>

#include <common/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service_manager {

// POST /service/install. Absent and null optional fields stay none; the handler decides what that means.
struct InstallRequest {
    std::vector<ServiceType> services;
    std::optional<std::vector<std::uint16_t>> port;
    std::optional<std::string> install_path;
    std::optional<bool> force;
    bool operator==(const InstallRequest&) const = default;
};

// POST /service/start, /service/stop, GET /service/alive. The kind's "type" and "config" stand beside
// "models" in the request object; other keys are ignored.
struct ServiceRequest {
    ServiceType service_type;
    std::optional<std::vector<ModelDesc>> models;
    bool operator==(const ServiceRequest&) const = default;
};

// POST /models/remove.
struct RemoveModel {
    std::vector<ModelDesc> models;
    bool remove_cache = false;
    bool operator==(const RemoveModel&) const = default;
};

// The list bodies: POST /models/list (roles), /models/download (models), /models/process and
// /download/process (job ids).
using ModelTypeList = std::vector<ModelType>;
using ModelList = std::vector<ModelDesc>;
using JobIdList = std::vector<std::string>;

void json_read(common::json::Reader& r, InstallRequest& out);
void json_read(common::json::Reader& r, ServiceRequest& out);
void json_read(common::json::Reader& r, RemoveModel& out);

std::string debug(const InstallRequest& request);
std::string debug(const ServiceRequest& request);
std::string debug(const RemoveModel& request);
std::string debug(const ModelTypeList& roles);
std::string debug(const ModelList& models);
std::string debug(const JobIdList& ids);  // ["a", "b"]

}  // namespace service_manager
