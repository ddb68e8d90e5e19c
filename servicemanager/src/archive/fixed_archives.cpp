// The downloaded artefacts with a fixed address: the WebAssembly runtime, its plug-in and API-server
// module, the vector store and the office suite.
#include <servicemanager/archive.hpp>
#include <servicemanager/release_client.hpp>
#include <servicemanager/settings.hpp>

#include <common/fs.hpp>
#include <common/log.hpp>

#include <yaml-cpp/yaml.h>

namespace service_manager {
namespace {

namespace fs = std::filesystem;

// A file without a recorded digest gives an empty string, which FixedArchive reads as "not
// configured" and answers by asking the release API later.
std::string digest_or_empty(const fs::path& home, const std::string& file_name) {
    return expected_digest(home, file_name).value_or("");
}

// The base comes from the settings at the time of the call and is joined with a slash: owner "o",
// repo "r", tag "1.0" and file "f.wasm" give base + "/o/r/releases/download/1.0/f.wasm". The tests
// rely on this to point the downloads at a local server.
std::string release_url(const std::string& owner, const std::string& repo, const std::string& tag,
                        const std::string& file_name) {
    return current_settings().download_base + "/" + owner + "/" + repo + "/releases/download/" + tag + "/" +
           file_name;
}

}  // namespace

FixedArchive::FixedArchive(std::string url, std::string file_name, fs::path target_path, fs::path cache_path,
                           std::string sha256)
    : url_(std::move(url)),
      file_name_(std::move(file_name)),
      target_path_(std::move(target_path)),
      cache_path_(std::move(cache_path)),
      sha256_(std::move(sha256)) {}

// Tries the digest given at construction, then the one remembered from an earlier API answer, then
// the API itself. An empty result means that no digest is known; download_file refuses such a
// request before it contacts the server.
asio::awaitable<std::string> FixedArchive::expected_checksum() const {
    if (!sha256_.empty())
        co_return sha256_;
    // One install can ask twice, first in cache_or_download and again in fetch, so the remembered
    // answer saves a second lookup.
    if (release_digest_)
        co_return *release_digest_;
    // A URL that is not a release address has no tag to ask about, so the result stays empty.
    const auto tag = release_tag_of(url_);
    if (!tag)
        co_return std::string();
    auto digest = co_await release_asset_digest(*tag, file_name_);
    // A failed lookup is logged but not remembered, so the next call asks again instead of being
    // stuck with an empty digest.
    if (!digest) {
        common::log::warn("service_manager::archive", "no digest of {} from the release API: {}", file_name_,
                          digest.error().to_string());
        co_return std::string();
    }
    release_digest_ = *digest;
    co_return *digest;
}

// Archive::fetch calls this after expected_checksum, and that order matters: the comparison below
// needs release_digest_ to be filled already.
void FixedArchive::digest_sources(DownloadRequest& request) const {
    if (const auto tag = release_tag_of(url_))
        request.looked_in += ", the release API's digest of " + file_name_ + " in " + tag->owner + "/" +
                             tag->repo + " " + tag->tag;
    // True only when the digest came from the API. With a digest given at construction the lookup
    // never runs, release_digest_ stays unset and the flag is false.
    request.digest_from_site = release_digest_ && request.sha256 == *release_digest_;
    // For a cache at /h/cache this is /h, the same root that the factories below pass to
    // expected_digest.
    request.record_in = cache_path_.parent_path();
}

FixedArchive archive_of(const WasmEdge& r) {
    return FixedArchive(r.url, r.file_name, r.target_path.path, r.cache_path.path, r.sha256);
}

FixedArchive archive_of(const WasmPlugin& r) {
    return FixedArchive(r.url, r.file_name, r.target_path.path, r.cache_path.path, r.sha256);
}

// binary_ is held apart from the target path. With llama_api_new both lead to the same place,
// because the binary there is the target directory plus the file name, which is where unpack puts
// the module.
LlamaApiArchive::LlamaApiArchive(const LlamaApi& r)
    : FixedArchive(r.url, r.file_name, r.target_path.path, r.cache_path.path, r.sha256),
      binary_(r.binary.path) {}

// Replaces the tar extraction of the base class: the artefact is a bare module, so installing it
// means copying it from the cache to the target directory.
asio::awaitable<tl::expected<void, SvcArchiveError>> LlamaApiArchive::unpack() const {
    constexpr std::string_view kTarget = "service_manager::kel_archive::llama_api";
    std::error_code ec;
    // The error_code overload returns false when the check itself fails, so an unreadable cache
    // path is also reported as a missing file instead of throwing.
    if (!fs::exists(cache_file(), ec))
        co_return tl::unexpected(SvcArchiveError::unpack({SvcUnpackError::Kind::FileNotExits, file_name()}));
    if (auto made = co_await ensure_dir_all(target_path()); !made)
        co_return tl::unexpected(
            SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, io_error_text(made.error())}));
    common::log::info(kTarget, "just copy {}", file_name());
    // A temporary name and a rename, so a running server never sees a half-copied module.
    auto work = [from = cache_file(), to = target_path() / file_name()] {
        return copy_through_temporary(from, to);
    };
    // The copy blocks on the disk, so it goes through common::blocking. The closure owns both
    // paths and does not depend on this object while it runs.
    auto copied = co_await common::blocking(std::move(work));
    if (!copied)
        co_return tl::unexpected(
            SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, io_error_text(copied.error())}));
    co_return tl::expected<void, SvcArchiveError>{};
}

// One file name serves as the end of the URL, the cache entry and the key of the digest lookup, so
// all three strings must change together.
QdrantArchive::QdrantArchive(const fs::path& home, std::uint16_t port)
    : FixedArchive(current_settings().qdrant_base + "/qdrant-x86_64-unknown-linux-gnu.tar.gz",
                   "qdrant-x86_64-unknown-linux-gnu.tar.gz", home / "qdrant", home / "cache",
                   digest_or_empty(home, "qdrant-x86_64-unknown-linux-gnu.tar.gz")),
      port_(port) {}

// Goes through the YAML emitter instead of joining strings, so that a storage path with special
// characters is quoted as YAML needs.
std::string QdrantArchive::config_text() const {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "storage" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "storage_path" << YAML::Value << common::fs::path_text(storage_path());
    out << YAML::EndMap;
    out << YAML::Key << "service" << YAML::Value << YAML::BeginMap;
    // Listening on loopback keeps the store unreachable from other hosts.
    out << YAML::Key << "host" << YAML::Value << "127.0.0.1";
    // HTTP takes the port just below the gRPC one: a port_ of 6334 gives 6333 for HTTP and 6334
    // for gRPC, so both have to be free.
    out << YAML::Key << "http_port" << YAML::Value << static_cast<int>(port_ - 1);
    out << YAML::Key << "grpc_port" << YAML::Value << static_cast<int>(port_);
    out << YAML::EndMap;
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

// install_archive runs this last, also when the package came from the cache, so each completed
// install rewrites the config with the current port and storage path.
asio::awaitable<tl::expected<void, SvcArchiveError>> QdrantArchive::post_unpack() const {
    std::string text;
    // Failures are reported as values in this flow, so an exception from building the text is
    // turned into a YamlSerialize error here.
    try {
        text = config_text();
    } catch (const std::exception& e) {
        co_return tl::unexpected(SvcArchiveError::unpack({SvcUnpackError::Kind::YamlSerialize, e.what()}));
    }
    auto work2 = [path = config_path(), text] { return common::fs::atomic_write(path, text); };
    auto written = co_await common::blocking(std::move(work2));
    if (!written)
        co_return tl::unexpected(
            SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, io_error_text(written.error().code)}));
    common::log::info("service_manager::archive", "write qdrant config to {}",
                      common::fs::path_text(config_path()));
    co_return tl::expected<void, SvcArchiveError>{};
}

// The version stands both in the directory part of the URL and in the file name; a change to one
// needs the same change to the other.
FixedArchive libreoffice_archive_new(const fs::path& home) {
    const std::string name = "LibreOffice_25.2.2_Linux_x86-64_rpm.tar.gz";
    return FixedArchive(current_settings().office_base + "/libreoffice/stable/25.2.2/rpm/x86_64/" + name,
                        name, home / "libreoffice", home / "cache", digest_or_empty(home, name));
}

// An unset and an empty APP_LOG_DIR are treated alike. With "/var/log" the result is
// /var/log/wasmedge.log; without it, a root of /h gives /h/wasmedge/wasmedge.log.
fs::path wasmedge_log_path(const fs::path& root) {
    const char* dir = std::getenv("APP_LOG_DIR");
    return (dir && *dir ? fs::path(dir) : root / "wasmedge") / "wasmedge.log";
}

// The binary path holds only if the archive unpacks to bin/wasmedge directly under the target,
// with no top-level folder of its own.
WasmEdge wasmedge_archive_new(const fs::path& root) {
    const std::string name = "WasmEdge-0.14.1-ubuntu20.04_x86_64.tar.gz";
    return WasmEdge{release_url("Tindral", "WasmEdge", "0.14.1", name),
                    name,
                    TargetPath{root / "wasmedge"},
                    CachePath{root / "cache"},
                    KelBinray{root / "wasmedge" / "bin" / "wasmedge"},
                    wasmedge_log_path(root),
                    digest_or_empty(root, name)};
}

// The module is placed below the runtime's own target directory, so removing root/wasmedge removes
// the module as well.
LlamaApi llama_api_new(const fs::path& root) {
    const std::string name = "llama-api-server.wasm";
    return LlamaApi{release_url("Halvcrest", "LlamaEdge", "1.0.1", name),
                    name,
                    TargetPath{root / "wasmedge" / "api"},
                    CachePath{root / "cache"},
                    KelBinray{root / "wasmedge" / "api" / name},
                    digest_or_empty(root, name)};
}

// Tag and file name carry the same 0.14.1 as wasmedge_archive_new; change both functions together
// to keep runtime and plug-in paired.
WasmPlugin wasm_plugin_new(const fs::path& root) {
    const std::string name = "WasmEdge-plugin-wasi_nn-ggml-0.14.1-ubuntu20.04_x86_64.tar.gz";
    return WasmPlugin{release_url("Tindral", "WasmEdge", "0.14.1", name), name,
                      TargetPath{root / "wasmedge" / "plugin"}, CachePath{root / "cache"},
                      digest_or_empty(root, name)};
}

// Leaves args.models untouched, so the caller fills in the models before installing or building
// the command. The model path is separate from root and may lie elsewhere.
WasmEdgeService wasmedge_service_new(const fs::path& root, fs::path model_path,
                                     std::optional<std::uint16_t> port, PackageMode mode) {
    WasmEdgeService service;
    // Without a given port the service uses 11434.
    service.port = port.value_or(11434);
    service.wasmedge = wasmedge_archive_new(root);
    service.args.llama_api = llama_api_new(root);
    service.args.wasm_plugin = wasm_plugin_new(root);
    service.args.model_path = std::move(model_path);
    service.mode = std::move(mode);
    return service;
}

}  // namespace service_manager
