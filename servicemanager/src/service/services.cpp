// The service factory, the services map, and the configuration file.
#include "process_service.hpp"

#include <servicemanager/release_client.hpp>
#include <servicemanager/settings.hpp>

#include <common/env.hpp>
#include <common/fs.hpp>
#include <common/log.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kManager = "service_manager::service::manager";

std::optional<fs::path> find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty()) {
            const fs::path candidate = dir / program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

// The variables of an environment file, or nothing when it cannot be read or does not parse.
std::optional<std::vector<std::pair<std::string, std::string>>> read_env_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = common::env::parse(text.str());
    if (parsed.error)
        return std::nullopt;
    return parsed.entries;
}

std::vector<std::pair<std::string, std::string>> builtin_env_table() {
    return {{"DATABASE_URL", agent_database_url(current_settings().db_password)}};
}

// Redis: Debian's redis-server linked into the service home and redis.conf written from the settings.
asio::awaitable<tl::expected<void, SvcArchiveError>> install_redis(fs::path home) {
    auto work = [home]() -> tl::expected<void, SvcArchiveError> {
        const auto program = find_on_path("redis-server");
        if (!program)
            return tl::unexpected(
                SvcArchiveError::unpack({SvcUnpackError::Kind::FileNotExits, "redis-server"}));
        const fs::path target = home / "redis";
        const fs::path link = target / "bin" / "redis-server";
        std::error_code ec;
        fs::create_directories(target / "bin", ec);
        if (!ec)
            fs::create_directories(target / "data", ec);
        if (ec)
            return tl::unexpected(
                SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, io_error_text(ec)}));
        fs::remove(link, ec);
        fs::create_symlink(*program, link, ec);
        if (ec)
            return tl::unexpected(
                SvcArchiveError::unpack({SvcUnpackError::Kind::IoError, io_error_text(ec)}));
        // The file carries the password, so only its owner reads it.
        auto written = common::fs::atomic_write(
            target / "redis.conf", redis_config_text(home, current_settings().db_password), 0600);
        if (!written)
            return tl::unexpected(SvcArchiveError::unpack(
                {SvcUnpackError::Kind::IoError, io_error_text(written.error().code)}));
        common::log::info("service_manager::archive", "no unpack post action for redis-server");
        return {};
    };
    auto done = co_await common::blocking(std::move(work));
    co_return done;
}

template <class A>
std::unique_ptr<Installer> archive_installer(A archive) {
    auto shared = std::make_shared<A>(std::move(archive));
    return std::make_unique<FunctionInstaller>(
        [shared]() -> asio::awaitable<tl::expected<void, SvcArchiveError>> {
            auto done = co_await install_archive(*shared);
            co_return done;
        });
}

std::unique_ptr<ManagedService> agent_service(const ServiceType& type, const fs::path& home,
                                              std::optional<std::uint16_t> port, AgentProgram program) {
    KelAgentArchive archive = kelagent_archive_new(home, program);
    std::optional<std::vector<fs::path>> paths;
    if (type.sock)
        paths = std::vector<fs::path>{*type.sock};
    const bool server = program == AgentProgram::Server;
    auto spec = [archive, sock = type.sock, server] {
        ProcessSpec s;
        s.program = archive.binary;
        s.cwd = archive.target_path();
        s.log_path = archive.log_path;
        s.env = read_env_file(archive.env_path).value_or(builtin_env_table());
        if (server) {
            const auto office = find_on_path("soffice");
            s.env.emplace_back("LIBREOFFICE_PATH", office ? office->string() : std::string());
            if (sock)
                s.env.emplace_back("UNIX_SOCKET_PATH", *sock);
        }
        return s;
    };
    return std::make_unique<ProcessService>(std::string(service_name(type)), port, std::move(paths),
                                            archive_installer(archive), std::move(spec));
}

std::unique_ptr<ManagedService> tessary_service(const ServiceType& type, const fs::path& root,
                                                std::optional<std::uint16_t> port) {
    TessaryArchive archive = tessary_archive_new(root);
    std::vector<fs::path> list;
    if (type.kind == ServiceKind::PackedTessary)
        list.push_back(type.path);
    if (type.sock)
        list.push_back(*type.sock);
    std::optional<std::vector<fs::path>> paths;
    if (!list.empty())
        paths = std::move(list);
    auto spec = [archive, sock = type.sock] {
        ProcessSpec s;
        s.program = archive.binary;
        s.args = {"-vvvv"};
        s.cwd = archive.target_path();
        s.log_path = archive.log_path;
        s.env = read_env_file(archive.env_path).value_or(builtin_env_table());
        if (sock)
            s.env.emplace_back("TESSARY_BACKEND_SOCKET_PATH", *sock);
        return s;
    };
    return std::make_unique<ProcessService>(std::string(service_name(type)), port, std::move(paths),
                                            archive_installer(archive), std::move(spec));
}

std::unique_ptr<ManagedService> quenda_service(const ServiceType& type, const fs::path& root) {
    QuendaArchive archive = quenda_archive_new(root);
    std::optional<std::vector<fs::path>> paths;
    if (type.kind == ServiceKind::PackedQuenda)
        paths = std::vector<fs::path>{type.path};
    auto spec = [archive] {
        ProcessSpec s;
        s.program = archive.binary;
        s.cwd = archive.target_path();
        s.log_path = archive.log_path;
        return s;
    };
    return std::make_unique<ProcessService>(std::string(service_name(type)), std::nullopt, std::move(paths),
                                            archive_installer(archive), std::move(spec));
}

}  // namespace

const fs::path& default_service_home() {
    static const fs::path home = [] {
        auto dir = common::fs::home_dir();
        if (!dir) {
            std::fprintf(stderr, "Can not get HOME dir, please check\n");
            std::exit(1);
        }
        return *dir / ".tessary";
    }();
    return home;
}

std::optional<fs::path> kel_config_path() {
    if (const char* path = std::getenv("KEL_CONFIG_PATH"); path && *path)
        return fs::path(path);
    auto home = common::fs::home_dir();
    if (!home) {
        common::log::error("service_manager::kel", "Can not get HOME dir, please check");
        return std::nullopt;
    }
    return *home / ".kel_config";
}

std::optional<KelConfig> KelConfig_default() {
    std::string home;
    if (const char* dir = std::getenv("KEL_SERVICE_HOME"); dir && *dir) {
        home = dir;
    } else if (auto user = common::fs::home_dir()) {
        home = common::fs::path_text(*user / ".tessary");
    } else {
        common::log::error("service_manager::kel", "Can not get HOME dir, please check");
        return std::nullopt;
    }
    return KelConfig{home, {}, std::string("0.0.1")};
}

std::string agent_database_url(const std::string& password) {
    return "postgresql://postgres:" + percent_encode(password) + "@localhost:5432/kelagent";
}

std::string redis_config_text(const fs::path& home, const std::string& password) {
    return "requirepass " + redis_quoted(password) + "\nloglevel notice\ndaemonize no\ndir " +
           redis_quoted(common::fs::path_text(home / "redis" / "data")) + "\n";
}

std::string redis_quoted(std::string_view value) {
    // Inside double quotes Redis reads \\, \" and \xHH; every other byte stands for itself.
    std::string out = "\"";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void add_service(Services& services, std::unique_ptr<ManagedService> service) {
    const std::string name = service->name();
    services[name] = std::move(service);
}

void add_boxed_service(Services& services, std::unique_ptr<ManagedService> service) {
    add_service(services, std::move(service));
}

asio::awaitable<tl::expected<bool, SvcProcessError>> query_service_status(Services& services,
                                                                          const std::string& name) {
    common::log::info(kManager, "Query {} status", name);
    auto it = services.find(name);
    if (it == services.end())
        co_return tl::unexpected(SvcProcessError{SvcProcessError::Kind::NotFound, name});
    const bool running = co_await it->second->alive();
    co_return running;
}

std::optional<ServiceType> service_type_of(const ManagedService& service) {
    const std::string name = service.name();
    std::optional<ServiceKind> kind;
    for (std::size_t i = 0; i < kServiceKindCount; ++i) {
        if (service_name(static_cast<ServiceKind>(i)) == name)
            kind = static_cast<ServiceKind>(i);
    }
    if (!kind)
        return std::nullopt;
    const auto paths = service.config_paths().value_or(std::vector<fs::path>{});
    const auto text = [&](std::size_t i) { return i < paths.size() ? paths[i].string() : std::string(); };
    switch (*kind) {
        case ServiceKind::PackedWasmEdge:
            return ServiceType::packed_wasm_edge(text(0));
        case ServiceKind::PackedQuenda:
            return ServiceType::packed_quenda(text(0));
        case ServiceKind::KelAgent:
            return ServiceType::kel_agent(paths.empty() ? std::nullopt : std::optional(text(0)));
        case ServiceKind::Tessary:
            return ServiceType::tessary(paths.empty() ? std::nullopt : std::optional(text(0)));
        case ServiceKind::PackedTessary:
            return ServiceType::packed_tessary(paths.size() > 1 ? std::optional(text(1)) : std::nullopt,
                                               text(0));
        default:
            return ServiceType::plain(*kind);
    }
}

std::unique_ptr<ManagedService> make_wasmedge_service(WasmEdgeService record) {
    const bool packed = record.mode.is_packed();
    const ProcessCommand command = wasmedge_command(record);
    auto shared = std::make_shared<WasmEdgeService>(std::move(record));
    auto installer = std::make_unique<FunctionInstaller>(
        [shared]() -> asio::awaitable<tl::expected<void, SvcArchiveError>> {
            auto done = co_await wasmedge_install(*shared);
            co_return done;
        });
    auto spec = [command, shared] {
        ProcessSpec s;
        s.program = command.program;
        s.args = command.args;
        s.cwd = shared->wasmedge.target_path.path;
        s.log_path = shared->wasmedge.log_path;
        return s;
    };
    return std::make_unique<ProcessService>(packed ? "packed-wasmedge" : "wasmedge", shared->port,
                                            wasmedge_config_paths(*shared), std::move(installer),
                                            std::move(spec));
}

std::unique_ptr<ManagedService> make_service(const ServiceType& type, const fs::path& home,
                                             std::optional<std::uint16_t> port) {
    switch (type.kind) {
        case ServiceKind::WasmEdge:
            return make_wasmedge_service(
                wasmedge_service_new(home, home / "models", port, PackageMode::download()));
        case ServiceKind::PackedWasmEdge:
            common::log::info(kManager, "make preinstall wasmedge service, path: {}, models path: {}",
                              type.path, common::fs::path_text(home / "models"));
            return make_wasmedge_service(
                wasmedge_service_new(type.path, home / "models", port, PackageMode::packed_at(type.path)));
        case ServiceKind::Redis: {
            const std::uint16_t p = port.value_or(6379);
            auto spec = [home, p] {
                const fs::path target = home / "redis";
                return ProcessSpec{
                    target / "bin" / "redis-server",
                    {(target / "redis.conf").string(), "--port", std::to_string(p), "--bind", "127.0.0.1"},
                    {},
                    target,
                    target / "redis.log"};
            };
            auto installer = std::make_unique<FunctionInstaller>(
                [home]() -> asio::awaitable<tl::expected<void, SvcArchiveError>> {
                    auto done = co_await install_redis(home);
                    co_return done;
                });
            return std::make_unique<ProcessService>("redis", p, std::nullopt, std::move(installer),
                                                    std::move(spec));
        }
        case ServiceKind::Postgres:
            return make_postgres_service(home, port.value_or(5432));
        case ServiceKind::Qdrant: {
            QdrantArchive archive(home, port.value_or(6334));
            auto spec = [archive] {
                return ProcessSpec{archive.binary(),
                                   {"--config-path", archive.config_path().string()},
                                   {},
                                   archive.target_path(),
                                   archive.target_path() / "qdrant.log"};
            };
            return std::make_unique<ProcessService>("qdrant", archive.port(), std::nullopt,
                                                    archive_installer(archive), std::move(spec));
        }
        case ServiceKind::KelAgent:
            return agent_service(type, home, port, AgentProgram::Server);
        case ServiceKind::LocalSync:
            return agent_service(type, home, port, AgentProgram::LocalSync);
        case ServiceKind::PipelineJob:
            return agent_service(type, home, port, AgentProgram::PipelineJob);
        case ServiceKind::Tessary:
            return tessary_service(type, home, port);
        case ServiceKind::PackedTessary:
            return tessary_service(type, type.path, port);
        case ServiceKind::Quenda:
            return quenda_service(type, home);
        case ServiceKind::PackedQuenda:
            break;
    }
    return quenda_service(type, type.path);
}

asio::awaitable<tl::expected<void, SvcProcessError>> stop_all_services(Services& services) {
    std::optional<SvcProcessError> first;
    for (auto& [name, service] : services) {
        if (!co_await service->alive()) {
            common::log::warn(kManager, "service {} is not alive will not stop", service->name());
            continue;
        }
        common::log::info(kManager, "Stopping Service: {}", name);
        auto stopped = co_await service->stop();
        if (stopped) {
            common::log::info(kManager, "Service: {} Stopped Successfully", name);
        } else {
            common::log::error(kManager, "Stopping Service: {} failed: {}", name,
                               stopped.error().to_string());
            if (!first)
                first = std::move(stopped.error());
        }
    }
    if (first)
        co_return tl::unexpected(std::move(*first));
    co_return tl::expected<void, SvcProcessError>{};
}

std::vector<ServiceEntry> collect_service_infos(const Services& services) {
    std::vector<ServiceEntry> out;
    for (const auto& [name, service] : services) {
        if (auto type = service_type_of(*service))
            out.push_back(ServiceEntry{*type, service->port()});
    }
    return out;
}

asio::awaitable<tl::expected<void, std::error_code>> KelConfig_save(const fs::path& home,
                                                                    std::vector<ServiceEntry> services) {
    const auto path = kel_config_path();
    if (!path)
        co_return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const KelConfig config{common::fs::path_text(home), std::move(services), std::string("0.0.1")};
    const std::string text = kel_config_text(config);
    common::log::info("service_manager::kel", "save service-manager config file to {}, context: {}",
                      common::fs::path_text(*path), text);
    auto work2 = [p = *path, text] { return common::fs::atomic_write(p, text); };
    auto written = co_await common::blocking(std::move(work2));
    if (!written)
        co_return tl::unexpected(written.error().code);
    co_return tl::expected<void, std::error_code>{};
}

}  // namespace service_manager
