// The artefact installer: download jobs with a shared status, the cache check, unpacking or copying
// into the install directory and the post-install steps, for every kind of artefact the services use.
//
// A download is a job: download_file() returns once the answer's head is in, and a background task writes
// the body to a temporary file beside the cache file, hashing it as it goes. Only a complete body whose
// SHA-256 equals the expected digest is renamed to the cache file; anything else ends the job in Error
// and leaves no file behind. A non-2xx answer fails at the head.
#pragma once

#include <servicemanager/archive_records.hpp>
#include <servicemanager/errors.hpp>
#include <servicemanager/models.hpp>
#include <servicemanager/settings.hpp>

#include <common/async.hpp>
#include <common/http_client.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace service_manager {

namespace asio = boost::asio;

struct DownStatus {
    enum class Kind { Processing, Error, Done };
    Kind kind = Kind::Processing;
    std::uint64_t bytes = 0;  // Processing: bytes written so far
    std::string message;      // Error: what ended the job

    static DownStatus processing(std::uint64_t n) { return {Kind::Processing, n, {}}; }
    static DownStatus error(std::string text) { return {Kind::Error, 0, std::move(text)}; }
    static DownStatus done() { return {Kind::Done, 0, {}}; }
    bool is_final() const { return kind != Kind::Processing; }
    bool operator==(const DownStatus&) const = default;
};

using StatusWatch = std::shared_ptr<common::Watch<DownStatus>>;

struct DownloadHandle {
    std::string id;
    StatusWatch status;
};

struct Started {
    DownloadHandle handle;
    std::uint64_t total = 0;
};

// Started with a running (or already finished) job, or Cached with a fresh id and no job.
struct DownloadOutcome {
    std::optional<Started> started;
    std::string cached_id;
};

// Waits, by notification, until the status is Done or Error and returns it.
asio::awaitable<DownStatus> wait_final(StatusWatch status);

// The total a Content-Length header announces: "+"? digits within 64 bits, else 209715200.
std::uint64_t total_from_content_length(std::optional<std::string_view> value);

struct DownloadRequest {
    std::string url;
    std::string file_name;
    std::filesystem::path cache_path;
    // The expected digest (hexadecimal of either case); empty when the caller has none. A download
    // without a digest is refused before any request, unless the site may publish one (`site_digest`).
    std::string sha256;
    // The places the caller looked for a digest, named in the refusal ("the built-in table, ...").
    std::string looked_in{kLocalDigestPlaces};
    // The site publishes its files' digests: the answer's Repr-Digest (sha-256) or X-Linked-Etag (64 hex
    // digits), else the file "<url>.sha256" beside it. Such a digest only guards against a damaged
    // transfer: it comes from the same site as the file.
    bool site_digest = false;
    // `sha256` was given by the site (its release API) rather than by the user or the program.
    bool digest_from_site = false;
    // A digest learnt from the site is recorded in RECORD_IN/digests.json once the file matched it.
    std::optional<std::filesystem::path> record_in;
    common::http_client::Headers headers;
    // Runs on the blocking pool once the checked file is in place, before the status turns Done.
    std::function<void()> on_complete;
};

// ".<file>.<job id>.part": where a job writes its download before the checked rename.
std::string partial_download_name(std::string_view file_name, std::string_view job_id);

// Removes the partial downloads and copies below DIR (two levels of subdirectories) that no running job
// holds, with an INFO line each: what a quit or a crash left behind.
void remove_stale_downloads(const std::filesystem::path& dir);

asio::awaitable<tl::expected<Started, SvcDownloadError>> download_file(DownloadRequest request);

// The interface of every artefact record. The defaults are those of the plain downloaded tar.gz kinds.
class Archive {
  public:
    virtual ~Archive() = default;

    virtual std::string url() const = 0;
    virtual std::string file_name() const = 0;
    virtual std::filesystem::path cache_path() const = 0;
    virtual std::filesystem::path target_path() const = 0;
    std::filesystem::path cache_file() const { return cache_path() / file_name(); }

    virtual asio::awaitable<std::string> expected_checksum() const = 0;
    // Default: the lower-case hexadecimal SHA-256 of the cache file.
    virtual asio::awaitable<tl::expected<std::string, std::error_code>> file_checksum() const;
    // Default: download_file from url() with expected_checksum() as the digest, the request completed by
    // digest_sources().
    virtual asio::awaitable<tl::expected<Started, SvcDownloadError>> fetch() const;
    // Where else a digest comes from and where a learnt one is recorded. Default: nowhere else.
    virtual void digest_sources(DownloadRequest& request) const;
    // Default: the tar.gz extraction into target_path(), entry paths kept.
    virtual asio::awaitable<tl::expected<void, SvcArchiveError>> unpack() const;
    // Default: the log line "no unpack post action for {}".
    virtual asio::awaitable<tl::expected<void, SvcArchiveError>> post_unpack() const;
};

asio::awaitable<tl::expected<DownloadOutcome, SvcArchiveError>> cache_or_download(const Archive& archive);
asio::awaitable<tl::expected<void, SvcArchiveError>> install_archive(const Archive& archive);

// The lower-case hexadecimal SHA-256 of a file, read through one 5 MiB buffer.
tl::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// Creates the directory with its parents unless something exists at the path.
asio::awaitable<tl::expected<void, std::error_code>> ensure_dir_all(std::filesystem::path path);

// A downloaded archive with a fixed address and digest.
class FixedArchive : public Archive {
  public:
    FixedArchive(std::string url, std::string file_name, std::filesystem::path target_path,
                 std::filesystem::path cache_path, std::string sha256);

    std::string url() const override { return url_; }
    std::string file_name() const override { return file_name_; }
    std::filesystem::path cache_path() const override { return cache_path_; }
    std::filesystem::path target_path() const override { return target_path_; }
    // The given digest, else for a release asset on the code-hosting site the release API's.
    asio::awaitable<std::string> expected_checksum() const override;
    // A release API digest is recorded in digests.json of the service home, the cache's parent.
    void digest_sources(DownloadRequest& request) const override;

  private:
    std::string url_;
    std::string file_name_;
    std::filesystem::path target_path_;
    std::filesystem::path cache_path_;
    std::string sha256_;
    mutable std::optional<std::string> release_digest_;  // asked once per record
};

FixedArchive archive_of(const WasmEdge& record);
FixedArchive archive_of(const WasmPlugin& record);

// The API-server module: one file copied into its target directory.
class LlamaApiArchive final : public FixedArchive {
  public:
    explicit LlamaApiArchive(const LlamaApi& record);
    asio::awaitable<tl::expected<void, SvcArchiveError>> unpack() const override;

  private:
    std::filesystem::path binary_;
};

// The vector store: its release archive, then qdrant.yaml written from the record.
class QdrantArchive final : public FixedArchive {
  public:
    QdrantArchive(const std::filesystem::path& home, std::uint16_t port);
    std::filesystem::path binary() const { return target_path() / "qdrant"; }
    std::filesystem::path config_path() const { return target_path() / "qdrant.yaml"; }
    std::filesystem::path storage_path() const { return target_path() / "storage"; }
    std::uint16_t port() const { return port_; }
    // storage, host 127.0.0.1, gRPC on the service port and HTTP one below it.
    std::string config_text() const;
    asio::awaitable<tl::expected<void, SvcArchiveError>> post_unpack() const override;

  private:
    std::uint16_t port_;
};

// The office suite, unpacked into HOME/libreoffice.
FixedArchive libreoffice_archive_new(const std::filesystem::path& home);

// ---- model files ----

std::string_view type_dir(ModelType type);

class ModelArchive final : public Archive {
  public:
    ModelArchive(std::string url, std::filesystem::path models_dir, std::filesystem::path cache_dir,
                 ModelFile model, std::filesystem::path home);

    std::string url() const override;  // the model's download address
    std::string file_name() const override;
    std::filesystem::path cache_path() const override;   // cache_dir / type directory
    std::filesystem::path target_path() const override;  // models_dir / type directory
    asio::awaitable<std::string> expected_checksum() const override;
    // The model site may publish the digest; a learnt one is recorded in digests.json of the home.
    void digest_sources(DownloadRequest& request) const override;
    asio::awaitable<tl::expected<void, SvcArchiveError>> unpack() const override;

    const ModelFile& model() const { return model_; }
    const std::filesystem::path& models_dir() const { return models_dir_; }
    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    std::filesystem::path installed_file() const { return target_path() / file_name(); }

  private:
    std::string url_;
    std::filesystem::path models_dir_;
    std::filesystem::path cache_dir_;
    ModelFile model_;
    std::filesystem::path home_;  // where digests.json is looked up
};

// Rooted at ROOT: ROOT/models and ROOT/cache/models; the base address is the model-site setting.
ModelArchive model_archive_with_home(const std::filesystem::path& root, ModelFile model);
// Rooted at default_service_home().
ModelArchive model_archive_new(ModelFile model);
std::vector<ModelArchive> model_archives_collect(const std::vector<ModelFile>& models);

std::string model_file_name(const ModelArchive& archive);
std::string model_download_url(const ModelArchive& archive);
std::filesystem::path model_file_path(const ModelArchive& archive);

// Copies FROM to TO through a temporary name of its own, held locked while it is written and renamed
// into place only when complete: overlapping copies of one file never see each other's bytes.
tl::expected<void, std::error_code> copy_through_temporary(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// The model copy: the cache file into the install directory, through a temporary name.
asio::awaitable<tl::expected<void, SvcUnpackError>> copy_model_file(const ModelArchive& archive);
// Removes the installed model file and, with REMOVE_CACHE, its cached download. A file that is already
// gone counts as removed.
asio::awaitable<tl::expected<void, std::error_code>> remove_archive_files(const ModelArchive& archive,
                                                                          bool remove_cache);

// ---- WasmEdge ----

std::filesystem::path wasmedge_log_path(const std::filesystem::path& root);
WasmEdge wasmedge_archive_new(const std::filesystem::path& root);
LlamaApi llama_api_new(const std::filesystem::path& root);
WasmPlugin wasm_plugin_new(const std::filesystem::path& root);
WasmEdgeService wasmedge_service_new(const std::filesystem::path& root, std::filesystem::path model_path,
                                     std::optional<std::uint16_t> port, PackageMode mode);

// "default:GGML:AUTO:<models>/llm/<name>.gguf"
std::string nn_preload_arg(const ModelFile& model, const std::filesystem::path& models_dir);
std::vector<std::string> wasmedge_start_args(const WasmEdgeArgs& args);

struct ProcessCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
};
ProcessCommand wasmedge_command(const WasmEdgeService& service);

// Packed: the log line and nothing else. Download: runtime, module, plug-in, then the models in order.
asio::awaitable<tl::expected<void, SvcArchiveError>> wasmedge_install(const WasmEdgeService& service);
// Packed: the package directory; Download: none.
std::optional<std::vector<std::filesystem::path>> wasmedge_config_paths(const WasmEdgeService& service);

}  // namespace service_manager
