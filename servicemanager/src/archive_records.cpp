/*
 * Turns the archive records into one-line debug text of the form Name { field: value }. Each
 * larger record renders its nested records through their own debug overloads, so the text is built
 * from the inside out. Field names and their order are written by hand here, so a field added to a
 * record does not show up until it is added here as well.
 */
#include <servicemanager/archive_records.hpp>

#include <common/debug_text.hpp>

namespace service_manager {

namespace {

namespace dt = common::debug_text;

// Paths are quoted like other strings, so the end of a path stays visible in the text.
std::string path_text(const std::filesystem::path& path) {
    return dt::quoted(path.native());
}

// Gives a path its type name: the target path /h/wasmedge prints as TargetPath("/h/wasmedge").
std::string wrapped(std::string_view name, const std::filesystem::path& path) {
    return std::string(name) + "(" + path_text(path) + ")";
}

}  // namespace

std::string debug(const TargetPath& value) {
    return wrapped("TargetPath", value.path);
}
std::string debug(const CachePath& value) {
    return wrapped("CachePath", value.path);
}
std::string debug(const KelBinray& value) {
    // The name is printed exactly as the type spells it, and the test compares it literally, so a
    // rename must touch all three.
    return wrapped("KelBinray", value.path);
}

std::string debug(const WasmEdge& value) {
    return dt::Record("WasmEdge")
        .field("url", dt::quoted(value.url))
        .field("file_name", dt::quoted(value.file_name))
        .field("target_path", debug(value.target_path))
        .field("cache_path", debug(value.cache_path))
        .field("binary", debug(value.binary))
        .field("log_path", path_text(value.log_path))
        .field("sha256", dt::quoted(value.sha256))
        .finish();
}

std::string debug(const LlamaApi& value) {
    return dt::Record("LlamaApi")
        .field("url", dt::quoted(value.url))
        .field("file_name", dt::quoted(value.file_name))
        .field("target_path", debug(value.target_path))
        .field("cache_path", debug(value.cache_path))
        .field("binary", debug(value.binary))
        .field("sha256", dt::quoted(value.sha256))
        .finish();
}

std::string debug(const WasmPlugin& value) {
    return dt::Record("WasmPlugin")
        .field("url", dt::quoted(value.url))
        .field("file_name", dt::quoted(value.file_name))
        .field("target_path", debug(value.target_path))
        .field("cache_path", debug(value.cache_path))
        .field("sha256", dt::quoted(value.sha256))
        .finish();
}

// The models are rendered one by one first, because the list helper joins finished texts. Without
// models the field reads [].
std::string debug(const WasmEdgeArgs& value) {
    std::vector<std::string> models;
    for (const ModelFile& model : value.models)
        models.push_back(debug(model));
    return dt::Record("WasmEdgeArgs")
        .field("llama_api", debug(value.llama_api))
        .field("models", dt::list(models))
        .field("wasm_plugin", debug(value.wasm_plugin))
        .field("model_path", path_text(value.model_path))
        .finish();
}

std::string debug(const PackageMode& value) {
    // The mode is told by whether a path is held: with /opt/pkg it prints Packed("/opt/pkg"),
    // without one the bare word Download.
    return value.packed ? wrapped("Packed", *value.packed) : std::string("Download");
}

std::string debug(const WasmEdgeService& value) {
    return dt::Record("WasmEdgeService")
        .field("port", std::to_string(value.port))
        .field("wasmedge", debug(value.wasmedge))
        .field("args", debug(value.args))
        .field("mode", debug(value.mode))
        .finish();
}

}  // namespace service_manager
