// Model roles and the model records that requests, the catalogue and the WasmEdge arguments carry.
#pragma once

#include <common/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace service_manager {

// Read from "Llm" or "llm" (and so on), or {"Llm": null}; written as "Llm".
enum class ModelType : std::uint8_t { Llm, Embedding, Reranker, Rename };

std::string_view variant_name(ModelType type);
void json_read(common::json::Reader& r, ModelType& out);

// A requested model.
struct ModelDesc {
    std::string name;
    ModelType type = ModelType::Llm;
    bool operator==(const ModelDesc&) const = default;
};
void json_read(common::json::Reader& r, ModelDesc& out);
std::string debug(const ModelDesc& model);  // ModelDesc { name: "a", type: Llm }

// One model file: its name, expected SHA-256 digest, size in bytes and role.
struct ModelFile {
    std::string name;
    std::string sha256;
    std::uint64_t size = 0;
    ModelType type = ModelType::Llm;
    bool operator==(const ModelFile&) const = default;
};
void json_read(common::json::Reader& r, ModelFile& out);
std::string debug(const ModelFile& file);
// {"name", "sha256", "size", "type"} in this order.
common::json::OrderedJson to_json(const ModelFile& file);

}  // namespace service_manager
