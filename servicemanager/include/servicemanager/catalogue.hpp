// The built-in model catalogue (36 model files, nine per role), its lookups, the listing record, and the
// download job table the API keeps.
#pragma once

#include <servicemanager/archive.hpp>
#include <servicemanager/errors.hpp>
#include <servicemanager/models.hpp>

#include <common/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

namespace service_manager {

// Every entry in table order: the nine Llm, Embedding, Reranker, then Rename files. Their digests come
// from the digest table (none published yet) and digests.json of the service home at download.
const std::vector<ModelFile>& model_catalogue();
// Replaces the catalogue for this process before it is used (developer tools and tests); empty restores
// the built-in one. References from model_catalogue() taken before the call do not stay valid.
void replace_model_catalogue(std::vector<ModelFile> catalogue);

// The role's entries by full file name ("bge-m3-Q4_0.gguf").
std::map<std::string, ModelFile> role_models(ModelType type);
// The entry of NAME (with or without ".gguf") when its role is TYPE.
std::optional<ModelFile> find_model(std::string_view name, ModelType type);
// "llm", "embedding", "reranker", "rename"; anything else is UnknowModelType.
tl::expected<ModelType, SvcConfigError> parse_model_type(std::string_view text);

// NAME, or NAME + ".gguf" unless it ends so.
std::string full_file_name(std::string_view name);

struct ModelListResp {
    std::string name;
    std::string full_name;
    std::string sha256;
    std::uint64_t size = 0;
    ModelType type = ModelType::Llm;
    bool operator==(const ModelListResp&) const = default;
};
ModelListResp list_entry(const ModelFile& file);
common::json::OrderedJson to_json(const ModelListResp& entry);
inline common::json::OrderedJson payload_json(const ModelListResp& entry) {
    return to_json(entry);
}

struct JobEntry {
    DownloadOutcome outcome;
    ModelFile model;
    std::filesystem::path home;
};

// {"type":"Processing","content":N}, {"type":"Error","content":"..."}, {"type":"Done"}.
common::json::OrderedJson to_json(const DownStatus& status);

struct ModelDownLoadResp {
    std::string name;
    std::string uuid;
    std::uint64_t total = 0;
};
common::json::OrderedJson to_json(const ModelDownLoadResp& answer);
inline common::json::OrderedJson payload_json(const ModelDownLoadResp& answer) {
    return to_json(answer);
}
// ModelDownLoadResp { name: "a.gguf", uuid: "…", total: 3 }
std::string debug(const ModelDownLoadResp& answer);

// A requested model whose download was refused or could not start: its file name and why.
struct ModelDownloadFailure {
    std::string name;
    std::string reason;
};
// {"name", "reason"} in this order.
common::json::OrderedJson to_json(const ModelDownloadFailure& failure);
inline common::json::OrderedJson payload_json(const ModelDownloadFailure& failure) {
    return to_json(failure);
}

struct ProcessBarResp {
    std::string uuid;
    DownStatus status;
    std::uint64_t total = 0;
};
common::json::OrderedJson to_json(const ProcessBarResp& answer);
inline common::json::OrderedJson payload_json(const ProcessBarResp& answer) {
    return to_json(answer);
}

struct JobTable {
    std::unordered_map<std::string, JobEntry> entries;
};

}  // namespace service_manager
