/*
 * Pins the debug text of a fully nested service record. A helper builds one sample with fixed
 * values, and the test compares its whole text once, then changes the models and the mode and
 * looks for the parts that differ.
 */
#include <gtest/gtest.h>

#include <servicemanager/archive_records.hpp>

namespace service_manager {
namespace {

// The records are filled by position, so a change in their field order shows up here. Each digest
// is different ("ab", "cd", "ef"), which exposes a value printed in the wrong record. The models
// stay empty for the first check.
WasmEdgeService sample(PackageMode mode) {
    WasmEdgeService service;
    service.port = 0;
    service.wasmedge = WasmEdge{"https://h/w.tar.gz",
                                "w.tar.gz",
                                TargetPath{"/h/wasmedge"},
                                CachePath{"/h/cache"},
                                KelBinray{"/h/wasmedge/bin/wasmedge"},
                                "/logs/wasmedge.log",
                                "ab"};
    service.args.llama_api = LlamaApi{"https://h/api.wasm",
                                      "api.wasm",
                                      TargetPath{"/h/wasmedge/api"},
                                      CachePath{"/h/cache"},
                                      KelBinray{"/h/wasmedge/api/api.wasm"},
                                      "cd"};
    service.args.wasm_plugin = WasmPlugin{"https://h/p.tar.gz", "p.tar.gz", TargetPath{"/h/wasmedge/plugin"},
                                          CachePath{"/h/cache"}, "ef"};
    service.args.model_path = "/h/models";
    service.mode = std::move(mode);
    return service;
}

TEST(ArtefactRecords, DebugFormListsFieldsInDeclarationOrder) {
    WasmEdgeService service = sample(PackageMode::download());
    // The raw string pieces join into one literal, so this compares every separator, bracket and
    // field position, including the empty models list.
    EXPECT_EQ(
        debug(service),
        R"(WasmEdgeService { port: 0, )"
        R"(wasmedge: WasmEdge { url: "https://h/w.tar.gz", file_name: "w.tar.gz", target_path: TargetPath("/h/wasmedge"), )"
        R"(cache_path: CachePath("/h/cache"), binary: KelBinray("/h/wasmedge/bin/wasmedge"), )"
        R"(log_path: "/logs/wasmedge.log", sha256: "ab" }, )"
        R"(args: WasmEdgeArgs { llama_api: LlamaApi { url: "https://h/api.wasm", file_name: "api.wasm", )"
        R"(target_path: TargetPath("/h/wasmedge/api"), cache_path: CachePath("/h/cache"), )"
        R"(binary: KelBinray("/h/wasmedge/api/api.wasm"), sha256: "cd" }, models: [], )"
        R"(wasm_plugin: WasmPlugin { url: "https://h/p.tar.gz", file_name: "p.tar.gz", )"
        R"(target_path: TargetPath("/h/wasmedge/plugin"), cache_path: CachePath("/h/cache"), sha256: "ef" }, )"
        R"(model_path: "/h/models" }, mode: Download })");

    // The model name is q"wen with a real quote inside. The raw string below expects a backslash
    // before it, which checks that quoted text is escaped.
    service.args.models = {{"q\"wen", "00", 5, ModelType::Rename}};
    service.mode = PackageMode::packed_at("/opt/pkg");
    const std::string text = debug(service);
    EXPECT_NE(text.find(R"(models: [ModelFile { name: "q\"wen", sha256: "00", size: 5, type: Rename }])"),
              std::string::npos);
    // The closing " })" in the pattern also checks that the mode is the last field of the record.
    EXPECT_NE(text.find(R"(mode: Packed("/opt/pkg") })"), std::string::npos);
}

}  // namespace
}  // namespace service_manager
