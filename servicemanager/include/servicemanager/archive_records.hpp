// The records that describe the WebAssembly model-server runtime to the installer and the supervisor:
// one record per artefact, the start arguments and the service record. Data only; the installer fills
// them. Their debug forms go into the service manager's log.
#pragma once

#include <servicemanager/models.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace service_manager {

// The directory an artefact is unpacked or copied into.
struct TargetPath {
    std::filesystem::path path;
    bool operator==(const TargetPath&) const = default;
};
// The download cache directory.
struct CachePath {
    std::filesystem::path path;
    bool operator==(const CachePath&) const = default;
};
// The runnable file inside the target directory (the name is the one the log lines show).
struct KelBinray {
    std::filesystem::path path;
    bool operator==(const KelBinray&) const = default;
};

// The runtime archive.
struct WasmEdge {
    std::string url;
    std::string file_name;
    TargetPath target_path;
    CachePath cache_path;
    KelBinray binary;
    std::filesystem::path log_path;
    std::string sha256;
    bool operator==(const WasmEdge&) const = default;
};

// The API-server module, one WebAssembly file.
struct LlamaApi {
    std::string url;
    std::string file_name;
    TargetPath target_path;
    CachePath cache_path;
    KelBinray binary;
    std::string sha256;
    bool operator==(const LlamaApi&) const = default;
};

// The runtime's model plug-in archive.
struct WasmPlugin {
    std::string url;
    std::string file_name;
    TargetPath target_path;
    CachePath cache_path;
    std::string sha256;
    bool operator==(const WasmPlugin&) const = default;
};

struct WasmEdgeArgs {
    LlamaApi llama_api;
    std::vector<ModelFile> models;  // to preload, in order
    WasmPlugin wasm_plugin;
    std::filesystem::path model_path;
    bool operator==(const WasmEdgeArgs&) const = default;
};

// Download: fetched into the service home. Packed: taken from the package at `packed`.
struct PackageMode {
    std::optional<std::filesystem::path> packed;

    static PackageMode download() { return {}; }
    static PackageMode packed_at(std::filesystem::path path) { return PackageMode{std::move(path)}; }
    bool is_packed() const { return packed.has_value(); }
    bool operator==(const PackageMode&) const = default;
};

struct WasmEdgeService {
    std::uint16_t port = 11434;
    WasmEdge wasmedge;
    WasmEdgeArgs args;
    PackageMode mode;
    bool operator==(const WasmEdgeService&) const = default;
};

// TargetPath("/h/wasmedge"), WasmEdge { url: "...", ..., sha256: "..." }, Download, Packed("/p").
std::string debug(const TargetPath& value);
std::string debug(const CachePath& value);
std::string debug(const KelBinray& value);
std::string debug(const WasmEdge& value);
std::string debug(const LlamaApi& value);
std::string debug(const WasmPlugin& value);
std::string debug(const WasmEdgeArgs& value);
std::string debug(const PackageMode& value);
std::string debug(const WasmEdgeService& value);

}  // namespace service_manager
