/*
 * Turns a model file record into JSON and text, and reads it back from JSON. The tables of names
 * and directories are indexed by the enum's numeric value, so they hold only while their order
 * follows the enum's declaration; a new role needs an entry in each table, at the same position.
 */
#include "desktop/model_file.hpp"

#include <array>

namespace desktop::svc {

namespace {
constexpr std::array<std::string_view, 4> kNames = {"Llm", "Embedding", "Reranker", "Rename"};
constexpr std::array<std::string_view, 4> kDirectories = {"llm", "embedding", "reranker", "rename"};
constexpr std::array<std::string_view, 8> kSpellings = {"Llm",      "llm",      "Embedding", "embedding",
                                                        "Reranker", "reranker", "Rename",    "rename"};
}  // namespace

std::string_view variant_name(ModelType type) {
    return kNames[static_cast<std::size_t>(type)];
}
std::string_view directory_name(ModelType type) {
    return kDirectories[static_cast<std::size_t>(type)];
}

void json_read(common::json::Reader& r, ModelType& out) {
    if (const auto index = r.read_unit_variant(kSpellings)) {
        // Spellings stand in pairs, one pair for each role, so halving the index gives the enum
        // value: "reranker" is at 5, and 5 / 2 = 2, the place of "Reranker" in kNames.
        out = static_cast<ModelType>(*index / 2);
    }
}

void json_read(common::json::Reader& r, ModelFile& out) {
    using common::json::field;
    r.read_struct("ModelFile", out, field("name", &ModelFile::name), field("sha256", &ModelFile::sha256),
                  field("size", &ModelFile::size), field("type", &ModelFile::type));
}

// Escapes quotes and backslashes alone: a"b comes out as "a\"b", while a newline passes through
// unchanged.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string debug(const ModelFile& file) {
    return "ModelFile { name: " + debug_quoted(file.name) + ", sha256: " + debug_quoted(file.sha256) +
           ", size: " + std::to_string(file.size) + ", type: " + std::string(variant_name(file.type)) + " }";
}

nlohmann::json to_json(const ModelFile& file) {
    return nlohmann::json{{"name", file.name},
                          {"sha256", file.sha256},
                          {"size", file.size},
                          {"type", std::string(variant_name(file.type))}};
}

}  // namespace desktop::svc
