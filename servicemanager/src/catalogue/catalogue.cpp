/*
 * Keeps the process-wide list of models that can be looked up, and writes model, download and
 * progress records as JSON. The list starts as the built-in table and can be swapped by
 * replace_model_catalogue; role_models and find_model read whatever list is current. Names are
 * compared by their full file name, so callers may give them with or without the ".gguf" ending.
 * The to_json overloads build ordered objects, whose keys appear in the order they are assigned.
 */
#include <servicemanager/catalogue.hpp>

#include <common/debug_text.hpp>

#include <mutex>

namespace service_manager {
namespace {

// Being 64 bits wide, it makes the products in the table 64-bit too: 14336 * kMiB is 15032385536,
// which would not fit in 32 bits.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A table row without a digest; builtin() turns it into a ModelFile with an empty sha256.
struct Row {
    const char* name;
    std::uint64_t size;
    ModelType type;
};

// Builds a new vector on each call, so restoring the defaults can't pick up changes made to an
// earlier list. Sizes are in bytes; the one size that is not a whole number of MiB is written out
// directly.
std::vector<ModelFile> builtin() {
    const Row rows[] = {
        {"KelModel-2025-02-27", 14336 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q2_K", 2800 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q3_K", 3600 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q4_0", 4100 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q4_K_M", 4400 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q5_0", 5000 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q5_K_M", 5100 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q6_K", 5800 * kMiB, ModelType::Llm},
        {"KelModel-2025-02-27_Q8_0", 7500 * kMiB, ModelType::Llm},
        {"bge-m3-FP16", 1100 * kMiB, ModelType::Embedding},
        {"bge-m3-Q2_K", 349 * kMiB, ModelType::Embedding},
        {"bge-m3-Q3_K", 384 * kMiB, ModelType::Embedding},
        {"bge-m3-Q4_0", 402 * kMiB, ModelType::Embedding},
        {"bge-m3-Q4_K_M", 417 * kMiB, ModelType::Embedding},
        {"bge-m3-Q5_0", 438 * kMiB, ModelType::Embedding},
        {"bge-m3-Q5_K_M", 446 * kMiB, ModelType::Embedding},
        {"bge-m3-Q6_K", 477 * kMiB, ModelType::Embedding},
        {"bge-m3-Q8_0", 605 * kMiB, ModelType::Embedding},
        {"bge-reranker-v2-m3-FP16", 1100 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q2_K", 349 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q3_K_M", 384 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q4_0", 403 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q4_K_M", 418 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q5_0", 439 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q5_K_M", 447 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q6_K", 477 * kMiB, ModelType::Reranker},
        {"bge-reranker-v2-m3-Q8_0", 606 * kMiB, ModelType::Reranker},
        {"scrivel-20250519-0.6B-dpo", 1181116006, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q2_K", 283 * kMiB, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q3_K", 331 * kMiB, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q4_0", 364 * kMiB, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q4_K_M", 378 * kMiB, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q5_0", 416 * kMiB, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q5_K_M", 424 * kMiB, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q6_K", 472 * kMiB, ModelType::Rename},
        {"scrivel-20250519-0.6B-dpo_Q8_0", 610 * kMiB, ModelType::Rename},
    };
    // The published digests are not known here: the download looks them up by file name in the digest
    // table and digests.json, and refuses a model without one.
    std::vector<ModelFile> out;
    for (const auto& row : rows)
        out.push_back(ModelFile{row.name, "", row.size, row.type});
    return out;
}

// A function-local static is constructed on first use, so the mutex exists even if another static
// initialiser asks for the catalogue.
std::mutex& catalogue_mutex() {
    static std::mutex m;
    return m;
}

// Does no locking itself: callers must hold catalogue_mutex(). The first call fills the list from
// builtin().
std::vector<ModelFile>& current() {
    static std::vector<ModelFile> catalogue = builtin();
    return catalogue;
}

}  // namespace

const std::vector<ModelFile>& model_catalogue() {
    std::lock_guard lock(catalogue_mutex());
    return current();
}

void replace_model_catalogue(std::vector<ModelFile> catalogue) {
    std::lock_guard lock(catalogue_mutex());
    // An empty list means "back to the built-in models", so a replacement never leaves the
    // catalogue without entries.
    current() = catalogue.empty() ? builtin() : std::move(catalogue);
}

std::string full_file_name(std::string_view name) {
    // The length test comes first because size() - 5 would wrap around for shorter names. The
    // ending is case-sensitive: "a" gives "a.gguf", "a.gguf" stays as it is, and "a.GGUF" becomes
    // "a.GGUF.gguf".
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".gguf")
        return std::string(name);
    return std::string(name) + ".gguf";
}

// Keyed by full file name and sorted by it. emplace keeps the first entry for a key, so if a list
// held both "x" and "x.gguf" with this type, the earlier one would win.
std::map<std::string, ModelFile> role_models(ModelType type) {
    std::map<std::string, ModelFile> out;
    for (const auto& m : model_catalogue()) {
        if (m.type == type)
            out.emplace(full_file_name(m.name), m);
    }
    return out;
}

std::optional<ModelFile> find_model(std::string_view name, ModelType type) {
    const std::string key = full_file_name(name);
    for (const auto& m : model_catalogue()) {
        // The first entry with the name decides, even if its type is wrong; later duplicates are
        // not tried. Asking for "bge-m3-Q4_0" as Llm therefore gives nullopt, because the built-in
        // entry is an Embedding model.
        if (full_file_name(m.name) == key)
            return m.type == type ? std::optional(m) : std::nullopt;
    }
    return std::nullopt;
}

tl::expected<ModelType, SvcConfigError> parse_model_type(std::string_view text) {
    for (ModelType t : {ModelType::Llm, ModelType::Embedding, ModelType::Reranker, ModelType::Rename}) {
        // The text must equal the type_dir() name exactly. Those names are separate from
        // variant_name(), which the JSON output uses. An unmatched text, including an empty one,
        // is returned inside the error.
        if (type_dir(t) == text)
            return t;
    }
    return tl::unexpected(SvcConfigError{SvcConfigError::Kind::UnknowModelType, std::string(text)});
}

ModelListResp list_entry(const ModelFile& file) {
    return ModelListResp{file.name, full_file_name(file.name), file.sha256, file.size, file.type};
}

common::json::OrderedJson to_json(const ModelListResp& entry) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    out["name"] = entry.name;
    out["full_name"] = entry.full_name;
    out["sha256"] = entry.sha256;
    out["size"] = entry.size;
    out["type"] = std::string(variant_name(entry.type));
    return out;
}

// "content" changes with the kind: a byte count while Processing, a message for Error, and no key
// at all for Done. Readers must look at "type" first.
common::json::OrderedJson to_json(const DownStatus& status) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    switch (status.kind) {
        case DownStatus::Kind::Processing:
            out["type"] = "Processing";
            out["content"] = status.bytes;
            break;
        case DownStatus::Kind::Error:
            out["type"] = "Error";
            out["content"] = status.message;
            break;
        case DownStatus::Kind::Done:
            out["type"] = "Done";
            break;
    }
    return out;
}

common::json::OrderedJson to_json(const ModelDownLoadResp& answer) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    out["name"] = answer.name;
    out["uuid"] = answer.uuid;
    out["total"] = answer.total;
    return out;
}

// Log form of the answer; names pass through quoted(), while the total is printed bare.
std::string debug(const ModelDownLoadResp& answer) {
    return "ModelDownLoadResp { name: " + common::debug_text::quoted(answer.name) +
           ", uuid: " + common::debug_text::quoted(answer.uuid) + ", total: " + std::to_string(answer.total) +
           " }";
}

common::json::OrderedJson to_json(const ModelDownloadFailure& failure) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    out["name"] = failure.name;
    out["reason"] = failure.reason;
    return out;
}

common::json::OrderedJson to_json(const ProcessBarResp& answer) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    out["uuid"] = answer.uuid;
    // The status stays a nested object with its own "type", while "total" sits beside it, so a
    // reader can relate the Processing byte count to it.
    out["status"] = to_json(answer.status);
    out["total"] = answer.total;
    return out;
}

}  // namespace service_manager
