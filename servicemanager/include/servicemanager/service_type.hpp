// The twelve local services the service manager looks after, with the small configuration some carry.
//
// JSON: {"type": "<variant>", "config": {...}} ("config" only for the five kinds with fields, with
// "sock" written as null when absent); readers also take the two-element array [name, config], the
// one-key object {"<variant>": null} in place of the name, and "config" before "type".
#pragma once

#include <common/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace service_manager {

enum class ServiceKind : std::uint8_t {
    WasmEdge,
    Redis,
    Postgres,
    Qdrant,
    PackedWasmEdge,
    KelAgent,
    PipelineJob,
    LocalSync,
    PackedTessary,
    Tessary,
    Quenda,
    PackedQuenda,
};

inline constexpr std::size_t kServiceKindCount = 12;

struct ServiceType {
    ServiceKind kind = ServiceKind::WasmEdge;
    std::string path;                 // PackedWasmEdge, PackedTessary, PackedQuenda: the package root
    std::optional<std::string> sock;  // KelAgent, PackedTessary, Tessary: the backend's socket path

    static ServiceType plain(ServiceKind kind);
    static ServiceType packed_wasm_edge(std::string path);
    static ServiceType kel_agent(std::optional<std::string> sock);
    static ServiceType packed_tessary(std::optional<std::string> sock, std::string path);
    static ServiceType tessary(std::optional<std::string> sock);
    static ServiceType packed_quenda(std::string path);

    bool operator==(const ServiceType&) const = default;
};

// Variant names in declaration order ("WasmEdge", "Redis", ...).
std::span<const std::string_view> variant_names();
std::string_view variant_name(ServiceKind kind);
// The variant of an exactly matching name.
std::optional<ServiceKind> kind_from_name(std::string_view name);

bool has_path(ServiceKind kind);
bool has_sock(ServiceKind kind);
inline bool has_config(ServiceKind kind) {
    return has_path(kind) || has_sock(kind);
}

// The name the supervisor keeps the running service under ("wasmedge", "packed-tessary", ...).
std::string_view service_name(ServiceKind kind);
inline std::string_view service_name(const ServiceType& type) {
    return service_name(type.kind);
}

// Redis, PackedWasmEdge { path: "/opt/w" }, PackedTessary { sock: None, path: "/p" }.
std::string debug(const ServiceType& type);

common::json::OrderedJson to_json(const ServiceType& type);

void json_read(common::json::Reader& r, ServiceType& out);

}  // namespace service_manager
