// The service supervisor: the local services as managed objects (install, start, stop, alive), the
// services map, the factory by service kind, and the configuration file .kel_config.
//
// A process-backed service runs as a child in its own process group, in its install directory, with its
// output appended to its log file. Stopping sends SIGTERM to the group, SIGKILL after the grace time
// (10 s), and always reaps. A service with a port listens on 127.0.0.1 only, and start refuses a port that
// something else holds.
#pragma once

#include <servicemanager/archive.hpp>
#include <servicemanager/errors.hpp>
#include <servicemanager/kel_config.hpp>
#include <servicemanager/service_type.hpp>

#include <postgresql_embedded/pg_embedded.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace service_manager {

// HOME/.tessary, worked out once per process (KEL_SERVICE_HOME is not read); the program stops with
// "Can not get HOME dir, please check" when there is no home directory.
const std::filesystem::path& default_service_home();
// KEL_CONFIG_PATH, else HOME/.kel_config; none without a home directory.
std::optional<std::filesystem::path> kel_config_path();
// kel_home KEL_SERVICE_HOME, else HOME/.tessary; no services; version "0.0.1".
std::optional<KelConfig> KelConfig_default();

// What a process-backed service runs; made at each start, so environment files are read then.
struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to this process's environment
    std::filesystem::path cwd;
    std::filesystem::path log_path;
};

class Installer {
  public:
    virtual ~Installer() = default;
    virtual asio::awaitable<tl::expected<void, SvcArchiveError>> install() = 0;
};

class ManagedService {
  public:
    virtual ~ManagedService() = default;
    virtual std::string name() const = 0;
    virtual std::optional<std::vector<std::filesystem::path>> config_paths() const = 0;
    virtual asio::awaitable<tl::expected<void, SvcArchiveError>> install() = 0;
    virtual asio::awaitable<tl::expected<void, SvcProcessError>> start() = 0;
    virtual asio::awaitable<tl::expected<void, SvcProcessError>> stop() = 0;
    virtual asio::awaitable<bool> alive() = 0;
    virtual std::optional<std::uint16_t> port() const = 0;
    // The running process's id, for tools and tests; none when nothing runs.
    virtual std::optional<int> pid() const { return std::nullopt; }
    // What start runs, for a process-backed service.
    virtual std::optional<ProcessSpec> process_spec() const { return std::nullopt; }
};

// How long stop waits after SIGTERM before SIGKILL (10 s; tests shorten it).
std::chrono::milliseconds stop_grace();
void set_stop_grace(std::chrono::milliseconds grace);

// Whether binding 127.0.0.1:PORT (with SO_REUSEADDR, as servers do) fails with "Address already in use".
bool port_taken(std::uint16_t port);

using Services = std::map<std::string, std::unique_ptr<ManagedService>>;

void add_service(Services& services, std::unique_ptr<ManagedService> service);
void add_boxed_service(Services& services, std::unique_ptr<ManagedService> service);
asio::awaitable<tl::expected<bool, SvcProcessError>> query_service_status(Services& services,
                                                                          const std::string& name);
// The kind of a service made by make_service; none for a name no kind has.
std::optional<ServiceType> service_type_of(const ManagedService& service);

std::unique_ptr<ManagedService> make_service(const ServiceType& type, const std::filesystem::path& home,
                                             std::optional<std::uint16_t> port);
std::unique_ptr<ManagedService> make_wasmedge_service(WasmEdgeService service);

// Stops every running service, then returns the first failure.
asio::awaitable<tl::expected<void, SvcProcessError>> stop_all_services(Services& services);
// Every service's kind and port, in map order.
std::vector<ServiceEntry> collect_service_infos(const Services& services);
// Writes .kel_config at kel_config_path() through a temporary file.
asio::awaitable<tl::expected<void, std::error_code>> KelConfig_save(const std::filesystem::path& home,
                                                                    std::vector<ServiceEntry> services);

// The embedded PostgreSQL of the service home: HOME/postgres with its data below, the carried version,
// the database password setting, no time-out, kept after the handle is dropped.
postgresql_embedded::PgSettings postgres_settings_new(const std::filesystem::path& home, std::uint16_t port);

// The "postgresql://postgres:<password>@localhost:5432/kelagent" address, the password percent-encoded.
std::string agent_database_url(const std::string& password);
// The text of redis.conf for the service home and password, every value in Redis's quoted form.
std::string redis_config_text(const std::filesystem::path& home, const std::string& password);
// VALUE as one double-quoted argument of a Redis configuration line.
std::string redis_quoted(std::string_view value);

}  // namespace service_manager
