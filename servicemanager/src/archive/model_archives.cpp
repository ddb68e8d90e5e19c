// Model files: their paths and addresses, the copy into the models tree, their removal, and the
// WebAssembly model server's arguments and installation.
#include <servicemanager/archive.hpp>
#include <servicemanager/service.hpp>
#include <servicemanager/settings.hpp>

#include <common/fs.hpp>
#include <common/log.hpp>

#include <numeric>

namespace service_manager {
namespace {

namespace fs = std::filesystem;

// The size test has to come first: for a name shorter than five characters, size() - 5 would wrap
// around and substr would throw. The match is case-sensitive, so "m.GGUF" does not count as having
// the suffix.
bool ends_with_gguf(std::string_view name) {
    return name.size() >= 5 && name.substr(name.size() - 5) == ".gguf";
}

// Adds the suffix only where it is missing, so "repr" and "repr.gguf" name the same file. The
// download URL and the preload argument both go through here and therefore agree on the name.
std::string gguf_name(std::string_view name) {
    return ends_with_gguf(name) ? std::string(name) : std::string(name) + ".gguf";
}

// The views point at string literals from role_args, so a RoleArgs may be copied and kept freely.
// A view of a temporary string must not be put in here.
struct RoleArgs {
    std::string_view alias;
    std::string_view prompt_template;
    std::uint32_t context;
};

// Rename leaves the switch and takes the return below it, as would a value outside the enum. It
// shares alias and template with Llm but gets a context of 2048 instead of 1024.
RoleArgs role_args(ModelType type) {
    switch (type) {
        case ModelType::Llm:
            return {"default", "chatml", 1024};
        case ModelType::Embedding:
            return {"embedding", "embedding", 8192};
        case ModelType::Reranker:
            return {"reranker", "reranker", 8192};
        case ModelType::Rename:
            break;
    }
    return {"default", "chatml", 2048};
}

}  // namespace

// The name is part of the on-disk layout: the cache, the models tree and the preload argument all
// build their paths from it. Changing one would leave files that are already installed under a
// directory nobody looks in.
std::string_view type_dir(ModelType type) {
    switch (type) {
        case ModelType::Llm:
            return "llm";
        case ModelType::Embedding:
            return "embedding";
        case ModelType::Reranker:
            return "reranker";
        case ModelType::Rename:
            break;
    }
    return "rename";
}

// The url is the site's base without a trailing slash, because url() puts its own slash before the
// file name.
ModelArchive::ModelArchive(std::string url, fs::path models_dir, fs::path cache_dir, ModelFile model,
                           fs::path home)
    : url_(std::move(url)),
      models_dir_(std::move(models_dir)),
      cache_dir_(std::move(cache_dir)),
      model_(std::move(model)),
      home_(std::move(home)) {}

std::string ModelArchive::url() const {
    return url_ + "/" + file_name();
}
std::string ModelArchive::file_name() const {
    return gguf_name(model_.name);
}
// This is the directory of the model's role, not the file itself; target_path() follows the same
// pattern under the models tree.
fs::path ModelArchive::cache_path() const {
    return cache_dir_ / type_dir(model_.type);
}
fs::path ModelArchive::target_path() const {
    return models_dir_ / type_dir(model_.type);
}

// A digest carried by the model wins over one looked up by file name under the home. If neither is
// usable, the model's own string comes back unchanged, so a caller must still check that the
// result has the form of a SHA-256.
asio::awaitable<std::string> ModelArchive::expected_checksum() const {
    if (is_sha256_hex(model_.sha256))
        co_return model_.sha256;
    co_return expected_digest(home_, file_name()).value_or(model_.sha256);
}

// Lets the download ask the site for a digest and names the home as the place to record it, which
// is where expected_checksum looks on the next install.
void ModelArchive::digest_sources(DownloadRequest& request) const {
    request.site_digest = true;
    request.record_in = home_;
}

// Only wraps the copy's error in the archive error type. The copy holds a reference to this object
// across its suspensions, so the archive must outlive the await.
asio::awaitable<tl::expected<void, SvcArchiveError>> ModelArchive::unpack() const {
    auto copied = co_await copy_model_file(*this);
    if (!copied)
        co_return tl::unexpected(SvcArchiveError::unpack(std::move(copied.error())));
    co_return tl::expected<void, SvcArchiveError>{};
}

// The site address is read from the settings at this moment and stored in the archive; a later
// change of the settings does not reach archives already built. With root /h, an Llm model is
// cached in /h/cache/models/llm and installed in /h/models/llm.
ModelArchive model_archive_with_home(const fs::path& root, ModelFile model) {
    return ModelArchive(current_settings().model_site, root / "models", root / "cache" / "models",
                        std::move(model), root);
}

ModelArchive model_archive_new(ModelFile model) {
    return model_archive_with_home(default_service_home(), std::move(model));
}

// Keeps the order of the input and any duplicates in it.
std::vector<ModelArchive> model_archives_collect(const std::vector<ModelFile>& models) {
    std::vector<ModelArchive> out;
    for (const auto& m : models)
        out.push_back(model_archive_new(m));
    return out;
}

std::string model_file_name(const ModelArchive& archive) {
    return archive.file_name();
}
std::string model_download_url(const ModelArchive& archive) {
    return archive.url();
}
fs::path model_file_path(const ModelArchive& archive) {
    return archive.cache_file();
}

asio::awaitable<tl::expected<void, SvcUnpackError>> copy_model_file(const ModelArchive& archive) {
    constexpr std::string_view kTarget = "service_manager::kel_archive::models::archive";
    const fs::path source = archive.cache_file();
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link passes this test and fails
    // later in the copy. Any other lookup error, such as a denied directory, is also reported as
    // FileNotExits.
    if (fs::symlink_status(source, ec).type() == fs::file_type::not_found || ec)
        co_return tl::unexpected(SvcUnpackError{SvcUnpackError::Kind::FileNotExits, archive.file_name()});
    const fs::path dir = archive.target_path();
    if (auto made = co_await ensure_dir_all(dir); !made)
        co_return tl::unexpected(SvcUnpackError{SvcUnpackError::Kind::IoError, io_error_text(made.error())});
    const fs::path target = archive.installed_file();
    // Capturing by reference works because source, dir and target live in the coroutine frame,
    // which stays in place until the awaited call below has finished.
    auto work = [&]() -> tl::expected<void, SvcUnpackError> {
        std::error_code ec;
        // Asking about the entry itself also finds a dangling link, and remove_all then deletes
        // the link and not what it points to. A lookup error skips the removal and leaves it to
        // the copy to fail.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
            fs::remove_all(target, ec);
            if (ec)
                return tl::unexpected(SvcUnpackError{SvcUnpackError::Kind::IoError, io_error_text(ec)});
            common::log::info(kTarget, "removed existing target: {}", common::fs::path_text(target));
        }
        common::log::info(kTarget, "copying {} -> {}", common::fs::path_text(source),
                          common::fs::path_text(dir));
        // Through a temporary name of this copy's own: the models tree never holds a half-copied model
        // under its name, and overlapping installs of one model do not write into each other's file.
        if (auto copied = copy_through_temporary(source, target); !copied)
            return tl::unexpected(
                SvcUnpackError{SvcUnpackError::Kind::CopyError, io_error_text(copied.error())});
        return {};
    };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}

asio::awaitable<tl::expected<void, std::error_code>> remove_archive_files(const ModelArchive& archive,
                                                                          bool remove_cache) {
    constexpr std::string_view kTarget = "service_manager::archive::remove";
    common::log::warn(kTarget, "Removing Path {} to unintall {}",
                      common::fs::path_text(archive.target_path()), archive.file_name());
    const fs::path installed = archive.installed_file();
    const fs::path cached = archive.cache_file();
    // Copies both paths, so the work does not depend on the archive. The installed file goes
    // first; if that fails, the cached one is left alone.
    auto work2 = [=]() -> tl::expected<void, std::error_code> {
        std::error_code ec;
        common::log::info(kTarget, "remove models {}", common::fs::path_text(installed));
        // A file that is already gone counts as removed; a directory in its place is an error.
        if (::unlink(installed.c_str()) != 0 && errno != ENOENT)
            return tl::unexpected(std::error_code(errno, std::generic_category()));
        // A cache file that is kept lets a later install go without a new download.
        if (!remove_cache)
            return {};
        common::log::info(kTarget, "remove model cache {}", common::fs::path_text(cached));
        if (::unlink(cached.c_str()) != 0 && errno != ENOENT)
            return tl::unexpected(std::error_code(errno, std::generic_category()));
        return {};
    };
    auto removed = co_await common::blocking(std::move(work2));
    co_return removed;
}

// For an Llm model "repr" and models_dir /h/models this gives
// default:GGML:AUTO:/h/models/llm/repr.gguf. The path must match where ModelArchive installs the
// file.
std::string nn_preload_arg(const ModelFile& model, const fs::path& models_dir) {
    return std::string(role_args(model.type).alias) + ":GGML:AUTO:" + common::fs::path_text(models_dir) +
           "/" + std::string(type_dir(model.type)) + "/" + gguf_name(model.name);
}

// The order matters: options before the module's path are for the runtime, those after it are for
// the module. The five lists run in parallel, one entry per model: Llm "a.gguf" and Embedding "b"
// give names "a,b", aliases "default,embedding" and contexts "1024,8192". Without models the five
// flags still appear, each with an empty value.
std::vector<std::string> wasmedge_start_args(const WasmEdgeArgs& args) {
    std::vector<std::string> out;
    std::string names, templates, aliases, contexts, batches;
    for (std::size_t i = 0; i < args.models.size(); ++i) {
        const auto& m = args.models[i];
        out.push_back("--nn-preload");
        out.push_back(nn_preload_arg(m, args.model_path));
        const auto role = role_args(m.type);
        names += ends_with_gguf(m.name) ? m.name.substr(0, m.name.size() - 5) : m.name;
        templates += role.prompt_template;
        aliases += role.alias;
        contexts += std::to_string(role.context);
        batches += std::to_string(role.context);
        // Comparing i + 1 with the size puts commas only between entries, so the lists keep the
        // same number of fields.
        if (i + 1 < args.models.size()) {
            for (auto* s : {&names, &templates, &aliases, &contexts, &batches})
                *s += ",";
        }
    }
    out.push_back(common::fs::path_text(args.llama_api.binary.path));
    for (auto [flag, value] : {std::pair{"--model-name", &names}, std::pair{"--prompt-template", &templates},
                               std::pair{"--model-alias", &aliases}, std::pair{"--ctx-size", &contexts},
                               std::pair{"--batch-size", &batches}}) {
        out.push_back(flag);
        out.push_back(*value);
    }
    return out;
}

// The port is appended after the module's path and so reaches the server module, not the runtime.
// The joined line is for the log only; the process gets its arguments as separate strings, so
// spaces in a path need no quoting.
ProcessCommand wasmedge_command(const WasmEdgeService& service) {
    ProcessCommand command{service.wasmedge.binary.path, wasmedge_start_args(service.args)};
    command.args.push_back("--port");
    command.args.push_back(std::to_string(service.port));
    std::string line = common::fs::path_text(command.program);
    for (const auto& a : command.args)
        line += " " + a;
    common::log::debug("service_manager::service::wasmedge", "{}", line);
    return command;
}

// Installs the runtime, the server module, the plugin and then the models, one after another. The
// first failure is returned at once; what was installed before it stays.
asio::awaitable<tl::expected<void, SvcArchiveError>> wasmedge_install(const WasmEdgeService& service) {
    if (service.mode.is_packed()) {
        common::log::info("service_manager::service::wasmedge",
                          "pre-installed-wasmegde at {}, just skip install",
                          common::fs::path_text(*service.mode.packed));
        co_return tl::expected<void, SvcArchiveError>{};
    }
    // Named records: a temporary bound to the awaited call's reference would not outlive its suspension.
    const FixedArchive runtime = archive_of(service.wasmedge);
    if (auto done = co_await install_archive(runtime); !done)
        co_return done;
    const LlamaApiArchive module(service.args.llama_api);
    if (auto done = co_await install_archive(module); !done)
        co_return done;
    const FixedArchive plugin = archive_of(service.args.wasm_plugin);
    if (auto done = co_await install_archive(plugin); !done)
        co_return done;
    // The runtime loads its models from its own models path, so they are installed under that home.
    const fs::path home = service.args.model_path.parent_path();
    for (const auto& model : service.args.models) {
        const ModelArchive archive = model_archive_with_home(home, model);
        if (auto done = co_await install_archive(archive); !done)
            co_return done;
    }
    co_return tl::expected<void, SvcArchiveError>{};
}

// An empty optional means the service is not packed, which differs from a packed one with its
// single path.
std::optional<std::vector<fs::path>> wasmedge_config_paths(const WasmEdgeService& service) {
    if (service.mode.is_packed())
        return std::vector<fs::path>{*service.mode.packed};
    return std::nullopt;
}

}  // namespace service_manager
