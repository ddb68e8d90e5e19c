// The service manager's model role and model file record, as far as the selected models need them.
// Kept here until the service-manager types reach this module's dependencies; same names and forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace desktop::svc {

// Read from "Llm" or "llm" (and so on), or {"Llm": null}; written as "Llm".
enum class ModelType : std::uint8_t { Llm, Embedding, Reranker, Rename };

std::string_view variant_name(ModelType type);
// "llm", "embedding", "reranker", "rename": also the role's directory under the models directory.
std::string_view directory_name(ModelType type);
void json_read(common::json::Reader& r, ModelType& out);

struct ModelFile {
    std::string name;
    std::string sha256;
    std::uint64_t size = 0;
    ModelType type = ModelType::Llm;
    bool operator==(const ModelFile&) const = default;
};
// Object form (any member order, others skipped) or the array of the four fields.
void json_read(common::json::Reader& r, ModelFile& out);
// ModelFile { name: "a", sha256: "b", size: 1, type: Llm }
std::string debug(const ModelFile& file);
nlohmann::json to_json(const ModelFile& file);

// The text in double quotes with quotes and backslashes escaped, as debug texts show it.
std::string debug_quoted(std::string_view text);

}  // namespace desktop::svc
