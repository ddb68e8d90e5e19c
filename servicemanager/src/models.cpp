/*
 * Converts model types, descriptions and file records between JSON, enum values and debug text.
 * Reading accepts two spellings of a type; writing uses the capitalised one from variant_name.
 */
#include <servicemanager/models.hpp>

#include <common/debug_text.hpp>

#include <array>

namespace service_manager {

namespace {
// Indexed by the enum's numeric value, so the order must match ModelType. A new type needs an
// entry here and a pair in kSpellings, in the same position.
constexpr std::array<std::string_view, 4> kNames = {"Llm", "Embedding", "Reranker", "Rename"};
// Accepted spellings, in the order an unknown name lists them.
constexpr std::array<std::string_view, 8> kSpellings = {"Llm",      "llm",      "Embedding", "embedding",
                                                        "Reranker", "reranker", "Rename",    "rename"};
}  // namespace

std::string_view variant_name(ModelType type) {
    return kNames[static_cast<std::size_t>(type)];
}

void json_read(common::json::Reader& r, ModelType& out) {
    // Spellings come in pairs, so halving the index gives the type: "reranker" is index 5, and 5 /
    // 2 is 2, Reranker. On an unknown name out is left untouched and the reader holds the error.
    if (const auto index = r.read_unit_variant(kSpellings))
        out = static_cast<ModelType>(*index / 2);
}

void json_read(common::json::Reader& r, ModelDesc& out) {
    using common::json::field;
    r.read_struct("ModelDesc", out, field("name", &ModelDesc::name), field("type", &ModelDesc::type));
}

std::string debug(const ModelDesc& model) {
    namespace dt = common::debug_text;
    return dt::Record("ModelDesc")
        .field("name", dt::quoted(model.name))
        .field("type", variant_name(model.type))
        .finish();
}

void json_read(common::json::Reader& r, ModelFile& out) {
    using common::json::field;
    r.read_struct("ModelFile", out, field("name", &ModelFile::name), field("sha256", &ModelFile::sha256),
                  field("size", &ModelFile::size), field("type", &ModelFile::type));
}

std::string debug(const ModelFile& file) {
    namespace dt = common::debug_text;
    return dt::Record("ModelFile")
        .field("name", dt::quoted(file.name))
        .field("sha256", dt::quoted(file.sha256))
        .field("size", std::to_string(file.size))
        .field("type", variant_name(file.type))
        .finish();
}

common::json::OrderedJson to_json(const ModelFile& file) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    out["name"] = file.name;
    out["sha256"] = file.sha256;
    out["size"] = file.size;
    out["type"] = variant_name(file.type);
    return out;
}

}  // namespace service_manager
