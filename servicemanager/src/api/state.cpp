// The API state made at start, and the shutdown sequence.
#include <servicemanager/api.hpp>
#include <servicemanager/archive.hpp>
#include <servicemanager/catalogue.hpp>

#include <common/debug_text.hpp>
#include <common/fs.hpp>
#include <common/log.hpp>
#include <common/text.hpp>

#include <ctime>
#include <fstream>
#include <sstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "service_manager::api::state";

// The link itself is looked at, not its target, so a dangling symlink counts as present. A status
// error, such as a directory that may not be searched, counts as absent.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The checks run from cheap to specific: readable, valid UTF-8, parsable, right version, usable
// home. A failure at one of them returns an error value, and svc_state_new then falls back to the
// defaults.
tl::expected<KelConfig, SvcConfigError> load_config(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // A file that could not be opened has the fail bit set without the end-of-file bit. An empty
    // file passes this test and goes on to the parser as empty text.
    if (!in && !in.eof())
        return tl::unexpected(SvcConfigError{SvcConfigError::Kind::IoError,
                                             io_error_text(std::make_error_code(std::errc::io_error))});
    const std::string text = buffer.str();
    if (!common::text::is_valid_utf8(text))
        return tl::unexpected(
            SvcConfigError{SvcConfigError::Kind::IoError, "stream did not contain valid UTF-8"});
    auto config = read_kel_config(text);
    if (!config)
        return tl::unexpected(config_parse_error(config.error()));
    // The version is optional in the parsed file, so a missing one compares unequal and is refused
    // just as "0.0.2" is.
    if (config->version != std::optional<std::string>("0.0.1")) {
        common::log::error(kTarget, ".kel_config version not match");
        return tl::unexpected(SvcConfigError{SvcConfigError::Kind::ConfigVersionNotMatch, {}});
    }
    // A home that is not there yet is made, as every part that uses it would on first use; only one that
    // cannot be made makes the file unusable.
    if (!entry_exists(config->kel_home)) {
        std::error_code ec;
        // Missing parents are made too. With a regular file in the middle of the path, as in
        // "<dir>/file/absent", this sets ec.
        fs::create_directories(config->kel_home, ec);
        if (ec) {
            common::log::error(kTarget, "Content of {} is not a path", config->kel_home);
            return tl::unexpected(SvcConfigError{SvcConfigError::Kind::NotPath, common::fs::path_text(path)});
        }
        common::log::info(kTarget, "created the service home {}", config->kel_home);
    }
    return std::move(*config);
}

// "<path>.bak", or when that holds an earlier backup "<path>.bak.<UTC time>" (with a counter if needed):
// a backup is never overwritten.
fs::path backup_name(const fs::path& path) {
    const fs::path first = path.string() + ".bak";
    if (!entry_exists(first))
        return first;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    // The stamp looks like 20250102T030405Z: 16 characters and the terminator, which fit in the 32
    // bytes.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    fs::path candidate = first.string() + "." + stamp;
    // The counter starts at 2 because the name without a counter is the first: "...Z", then
    // "...Z-2", then "...Z-3".
    for (int n = 2; entry_exists(candidate); ++n)
        candidate = first.string() + "." + stamp + "-" + std::to_string(n);
    return candidate;
}

// Keeps a configuration that could not be read, so the first save does not lose it silently.
void keep_backup(const fs::path& path) {
    const fs::path backup = backup_name(path);
    std::error_code ec;
    // With copy_options::none an existing target is an error, so a backup that appears after the
    // name was chosen is still not replaced. The original stays in place, and a failed copy is
    // logged without stopping the start.
    fs::copy_file(path, backup, fs::copy_options::none, ec);
    if (ec)
        common::log::error(kTarget, "can not keep {} as {}: {}", common::fs::path_text(path),
                           common::fs::path_text(backup), io_error_text(ec));
    else
        common::log::warn(kTarget, "kept the unreadable {} as {}", common::fs::path_text(path),
                          common::fs::path_text(backup));
}

// The directory directly above a file gives its role, and the file name is looked up among the
// models of that role. Digest and size come from the catalogue entry; the file's content and real
// size are not examined. Entries that do not fit are logged and skipped.
std::vector<ModelFile> scan_models(const fs::path& models) {
    std::vector<ModelFile> installed;
    // No models directory means nothing is installed yet, so this returns without logging.
    if (!entry_exists(models))
        return installed;
    std::error_code ec;
    if (!fs::is_directory(models, ec)) {
        common::log::error(kTarget, "{} is not a directory", common::fs::path_text(models));
        return installed;
    }
    fs::recursive_directory_iterator it(models, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // This has its own error code: a failure on one entry must not set ec, which would end the
        // whole walk.
        std::error_code kind_ec;
        if (fs::is_directory(path, kind_ec))
            continue;
        // Deeper nesting does not inherit a role: in models/llm/sub/x.gguf the name tried is
        // "sub", and in models/stray.gguf it is "models".
        const fs::path parent = path.parent_path();
        if (parent.filename().empty())
            continue;
        auto role = parse_model_type(common::fs::path_text(parent.filename()));
        if (!role) {
            common::log::error(kTarget, "parsing model type error, {}", role.error().to_string());
            continue;
        }
        const std::string name = common::fs::path_text(path.filename());
        const auto models_of_role = role_models(*role);
        auto found = models_of_role.find(name);
        if (found == models_of_role.end()) {
            common::log::warn(kTarget, "unknown model: {}", name);
            continue;
        }
        installed.push_back(ModelFile{name, found->second.sha256, found->second.size, *role});
    }
    return installed;
}

}  // namespace

// The order matters: the configuration decides the home, the home decides which directories are
// cleaned and scanned, and the services are built last from the configured entries. A bad
// configuration is survivable; a missing HOME ends the process.
ServiceState svc_state_new() {
    const auto path = kel_config_path();
    if (!path) {
        std::fprintf(stderr, "Can not get HOME dir, please check\n");
        std::exit(1);
    }
    std::optional<KelConfig> config;
    if (!entry_exists(*path)) {
        common::log::warn(kTarget, "Not set .kel_config yet");
    } else {
        auto loaded = load_config(*path);
        if (loaded) {
            config = std::move(*loaded);
        } else {
            common::log::error(kTarget, "Can not read .kel_config, {}", loaded.error().to_string());
            // The copy is taken now because shutdown_all later writes the configuration anew.
            keep_backup(*path);
        }
    }
    // Both a missing file and an unusable one arrive here with no configuration.
    if (!config) {
        config = KelConfig_default();
        if (!config) {
            std::fprintf(stderr, "Can not get HOME dir, please check\n");
            std::exit(1);
        }
    }
    ServiceState state;
    state.home = config->kel_home;
    // No job of this process runs yet: partial files that nobody holds are what a quit or crash left.
    remove_stale_downloads(state.home / "cache");
    remove_stale_downloads(state.home / "models");
    // The scan follows the clean-up, so that a removed partial file is not looked up as a model
    // name.
    state.installed_models = scan_models(state.home / "models");
    std::vector<std::string> shown;
    for (const auto& m : state.installed_models)
        shown.push_back(debug(m));
    common::log::info(kTarget, "local installed models: {}", common::debug_text::list(shown));
    // Entries are added in file order, and for a repeated kind the later one stays: Redis at 7000
    // and then at 7001 leaves one service on 7001.
    for (const auto& entry : config->services)
        add_service(state.services, make_service(entry.service, state.home, entry.port));
    // This list is built from the configuration, not from state.services, so a repeated kind shows
    // up twice in the log.
    std::vector<std::string> services;
    for (const auto& entry : config->services)
        services.push_back("(" + debug(entry.service) + ", " +
                           (entry.port ? "Some(" + std::to_string(*entry.port) + ")" : std::string("None")) +
                           ")");
    common::log::info(kTarget, "local installed services: {}", common::debug_text::list(services));
    return state;
}

// Takes the state over and puts it behind shared ownership and a lock; the job table starts empty.
ApiState api_state_new(ServiceState state) {
    auto guarded = std::make_shared<Guarded<ServiceState>>();
    guarded->value = std::move(state);
    return ApiState{std::move(guarded), std::make_shared<Guarded<JobTable>>()};
}

// The state is held by reference across suspensions, so the caller must keep it alive, and keep
// its lock if it is shared, until this completes.
asio::awaitable<tl::expected<void, std::string>> shutdown_all(ServiceState& state) {
    common::log::info(kTarget, "Shutdown All Services");
    auto stopped = co_await stop_all_services(state.services);
    // The configuration is written even when a stop failed, so the installed services are not forgotten.
    auto saved = co_await KelConfig_save(state.home, collect_service_infos(state.services));
    // When both steps fail, the stop error is the one returned.
    if (!stopped)
        co_return tl::unexpected(stopped.error().to_string());
    if (!saved)
        co_return tl::unexpected(io_error_text(saved.error()));
    co_return tl::expected<void, std::string>{};
}

}  // namespace service_manager
