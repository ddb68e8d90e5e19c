// The fixed OpenAPI fragments of the service-manager types and of the service routes. The route table
// adds each operation under its path with its tags and registers the schemas it brings.
#pragma once

#include <common/http_openapi.hpp>

#include <string>
#include <utility>
#include <vector>

namespace service_manager::openapi {

using Json = common::http::Json;
using Schemas = std::vector<std::pair<std::string, Json>>;

// Component schemas, registered under the record names.
Json service_type_schema();
Json install_request_schema();
Json service_request_schema();
Json model_desc_schema();
Json model_type_schema();
Json remove_model_schema();

// The operations of POST /service/start, POST /service/stop, GET /service/alive and POST /shutdown
// (without tags).
Json start_operation();
Json stop_operation();
Json alive_operation();
Json shutdown_operation();

inline const char* const kTagServiceStart = "Service Start";  // start and stop alike
inline const char* const kTagServiceAlive = "Service Alive";
inline const char* const kTagShutdown = "Shutdown";

// What start, stop and alive bring into the document: ServiceRequest, ServiceType, ModelDesc.
Schemas service_request_schemas();

}  // namespace service_manager::openapi
