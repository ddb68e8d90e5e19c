#include "desktop/subsystems.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "servicemanager/service_type.hpp"

namespace desktop {

namespace {

constexpr std::string_view kStateTarget = "service_manager::api::state";
constexpr std::string_view kManagerTarget = "service_manager::service::manager";
constexpr std::string_view kKelTarget = "service_manager::kel";
constexpr std::string_view kKelVersion = "0.0.1";

using server::ProfileSyncError;
using server::Task;

// Profile sync that holds nothing: loads and saves succeed without a file, watching is refused.
class IdleProfileSync final : public server::ProfileSyncService {
  public:
    void start() override {}
    Task<void> load_sync_state() override { co_return; }
    Task<tl::expected<void, ProfileSyncError>> save_sync_state() override {
        co_return tl::expected<void, ProfileSyncError>{};
    }
    Task<tl::expected<void, ProfileSyncError>> watch_folder(std::string) override {
        co_return tl::unexpected(unavailable());
    }
    Task<void> unwatch_folder(std::string) override { co_return; }
    Task<std::vector<std::filesystem::path>> sync_folders() override {
        co_return std::vector<std::filesystem::path>{};
    }
    Task<std::vector<server::ChunkEntry>> current_chunk() override {
        co_return std::vector<server::ChunkEntry>{};
    }
    Task<tl::expected<server::BestDirs, ProfileSyncError>> find_best_dirs(std::vector<std::filesystem::path>,
                                                                          std::string) override {
        co_return tl::unexpected(unavailable());
    }
    Task<tl::expected<server::ItemStream, ProfileSyncError>> find_best_dir_stream(
        std::vector<std::filesystem::path>, std::filesystem::path) override {
        co_return tl::unexpected(unavailable());
    }
    Task<tl::expected<server::ItemStream, ProfileSyncError>> embedding_dir_stream(
        std::filesystem::path) override {
        co_return tl::unexpected(unavailable());
    }

  private:
    static ProfileSyncError unavailable() {
        return ProfileSyncError{ProfileSyncError::Kind::Other, "profile sync is not available"};
    }
};

std::filesystem::path default_home() {
    auto home = common::fs::home_dir();
    return home ? *home / ".tessary" : std::filesystem::path(".tessary");
}

std::string service_home() {
    const auto path = kel_config_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        common::log::info(kStateTarget, "Not set .kel_config yet");
        return common::fs::path_text(default_home());
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto config = service_manager::read_kel_config(text.str());
    if (!config) {
        common::log::error(kStateTarget, "Can not read .kel_config, {}", config.error().to_string());
        return common::fs::path_text(default_home());
    }
    if (config->version != std::optional<std::string>(kKelVersion)) {
        common::log::error(kStateTarget, ".kel_config version not match");
        return common::fs::path_text(default_home());
    }
    return config->kel_home;
}

std::vector<service_manager::ModelFile> installed_models(const std::filesystem::path& models) {
    using service_manager::ModelType;
    std::vector<service_manager::ModelFile> found;
    for (auto role : {ModelType::Llm, ModelType::Embedding, ModelType::Reranker, ModelType::Rename}) {
        std::string dir(service_manager::variant_name(role));
        for (auto& c : dir) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(models / dir, ec)) {
            std::error_code size_ec;
            if (!entry.is_regular_file(size_ec)) {
                continue;
            }
            const auto size = entry.file_size(size_ec);
            found.push_back({entry.path().filename().string(), "", size_ec ? 0 : size, role});
        }
    }
    return found;
}

}  // namespace

server::ProfileSyncFactory make_profile_sync_factory() {
    return [](server::UseLocalEmbedding) {
        return tl::expected<std::shared_ptr<server::ProfileSyncService>, ProfileSyncError>(
            std::make_shared<IdleProfileSync>());
    };
}

void stop_profile_sync(const server::ServerState&) {}

std::filesystem::path kel_config_path() {
    const char* set = std::getenv("KEL_CONFIG_PATH");
    if (set != nullptr && *set != '\0') {
        return set;
    }
    auto home = common::fs::home_dir();
    return home ? *home / ".kel_config" : std::filesystem::path(".kel_config");
}

ServiceManager make_service_manager() {
    ServiceManager manager;
    manager.home = service_home();
    manager.installed = installed_models(std::filesystem::path(manager.home) / "models");
    std::string names;
    for (const auto& file : manager.installed) {
        names += (names.empty() ? "" : ", ") + service_manager::debug(file);
    }
    common::log::info(kStateTarget, "local installed models: [{}]", names);
    common::log::info(kStateTarget, "local installed services: []");
    return manager;
}

common::http::Router make_service_router(const ServiceManagerHandle& manager, const DownloadJobs& jobs) {
    common::http::Router router;
    router.with_state(std::make_pair(manager, jobs));
    return router;
}

boost::asio::awaitable<tl::expected<void, std::string>> service_manager_shutdown_all(
    ServiceManager& manager) {
    common::log::info(kStateTarget, "Shutdown All Services");
    std::vector<service_manager::ServiceEntry> entries;
    for (const auto& [name, service] : manager.services) {
        entries.push_back(service->entry());
        if (!co_await service->alive()) {
            common::log::warn(kManagerTarget, "service {} is not alive will not stop", service->name());
            continue;
        }
        common::log::info(kManagerTarget, "Stopping Service: {}", name);
        if (auto stopped = co_await service->stop(); !stopped) {
            co_return tl::unexpected(stopped.error());
        }
        common::log::info(kManagerTarget, "Service: {} Stopped Successfully", name);
    }
    const service_manager::KelConfig config{manager.home, std::move(entries), std::string(kKelVersion)};
    const std::string text = service_manager::kel_config_text(config);
    const auto path = kel_config_path();
    common::log::info(kKelTarget, "save service-manager config file to {}, context: {}",
                      common::fs::path_text(path), text);
    if (auto written = common::fs::atomic_write(path, text); !written) {
        co_return tl::unexpected(common::fs::to_string(written.error()));
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace desktop
