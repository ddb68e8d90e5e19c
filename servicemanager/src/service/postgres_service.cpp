// PostgreSQL as a managed service, over the embedded cluster.
#include "process_service.hpp"

#include <servicemanager/settings.hpp>

#include <common/log.hpp>

#include <postgresql_embedded/async.hpp>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
namespace pg = postgresql_embedded;
constexpr std::string_view kTarget = "service_manager::service::postgres";

// Declared ahead because pid() in the class below uses it before its definition.
fs::path postgres_data_dir(const fs::path& home);

// Runs one cluster under the home directory. pg_ is filled by install() or start() and emptied by
// stop(), so holding a handle means the cluster is set up for use, not that the server runs.
class PostgresService final : public ManagedService {
  public:
    PostgresService(fs::path home, std::uint16_t port) : home_(std::move(home)), port_(port) {}

    std::string name() const override { return "postgres"; }
    std::optional<std::vector<fs::path>> config_paths() const override { return std::nullopt; }
    std::optional<std::uint16_t> port() const override { return port_; }

    asio::awaitable<tl::expected<void, SvcArchiveError>> install() override {
        // The new handle stays local until setup succeeds, so a failed install leaves pg_ as it
        // was.
        auto handle =
            std::make_unique<pg::PgEmbedded>(pg::PgEmbedded::create(postgres_settings_new(home_, port_)));
        auto done = co_await pg::async::setup(*handle);
        if (!done)
            co_return tl::unexpected(SvcArchiveError::postgres_download(done.error().to_string()));
        pg_ = std::move(handle);
        co_return tl::expected<void, SvcArchiveError>{};
    }

    asio::awaitable<tl::expected<void, SvcProcessError>> start() override {
        using Kind = SvcProcessError::Kind;
        // Asked before the port check: a server of our own holds the port, and would otherwise be
        // reported as an address in use instead of AlreadyRunning.
        if (pg_ && (co_await pg::async::status(*pg_)) == pg::PgStatus::Started)
            co_return tl::unexpected(SvcProcessError{Kind::AlreadyRunning, "postgres"});
        if (port_taken(port_))
            co_return tl::unexpected(SvcProcessError{
                Kind::IoError, io_error_text(std::make_error_code(std::errc::address_in_use))});
        // Reached when install() has not run in this process, or after stop() gave the handle
        // away. The settings match those used by install().
        if (!pg_)
            pg_ =
                std::make_unique<pg::PgEmbedded>(pg::PgEmbedded::create(postgres_settings_new(home_, port_)));
        // A failure from here on keeps pg_, so stop() still has a handle to work with.
        if (auto started = co_await pg::async::start(*pg_); !started)
            co_return tl::unexpected(SvcProcessError{Kind::Postgres, started.error().to_string()});
        auto exists = co_await pg::async::database_exists(*pg_, "kelagent");
        if (!exists)
            co_return tl::unexpected(SvcProcessError{Kind::Postgres, exists.error().to_string()});
        // The data directory outlives a restart, so the database is created only when the cluster
        // lacks it. Creating it unconditionally would fail on the second start.
        if (!*exists) {
            if (auto made = co_await pg::async::create_database(*pg_, "kelagent"); !made)
                co_return tl::unexpected(SvcProcessError{Kind::Postgres, made.error().to_string()});
        }
        // This status is only logged; the result of start() does not depend on it.
        const auto status = co_await pg::async::status(*pg_);
        common::log::info(kTarget, "postgres status {}", pg::to_string(status));
        co_return tl::expected<void, SvcProcessError>{};
    }

    asio::awaitable<tl::expected<void, SvcProcessError>> stop() override {
        // Taken out before the first suspension, so a second stop() meanwhile gets NotStarted. The
        // local owner frees the handle on return, and the next start() builds a new one.
        auto handle = std::move(pg_);
        if (!handle)
            co_return tl::unexpected(SvcProcessError{SvcProcessError::Kind::NotStarted, "postgres"});
        common::log::info(kTarget, "try to stop postgresql");
        auto stopped = co_await pg::async::stop(*handle);
        if (!stopped)
            co_return tl::unexpected(
                SvcProcessError{SvcProcessError::Kind::Postgres, stopped.error().to_string()});
        // A status other than Stopped is logged and still returns success, as the stop call itself
        // reported no error.
        const auto status = co_await pg::async::status(*handle);
        if (status == pg::PgStatus::Stopped)
            common::log::info(kTarget, "postgresql stop success");
        else
            common::log::info(kTarget, "postgres status {} is not stopped", pg::to_string(status));
        co_return tl::expected<void, SvcProcessError>{};
    }

    // The postmaster of the server running on this home's cluster, whoever started it.
    std::optional<int> pid() const override { return pg::postmaster_pid(postgres_data_dir(home_)); }

    // Only the postmaster of this home's cluster counts, and only while it answers on its port.
    asio::awaitable<bool> alive() override {
        // Without a handle the answer is false, even when pid() finds a postmaster that someone
        // else started on this cluster.
        if (!pg_)
            co_return false;
        const bool alive = co_await pg::async::running_and_answering(*pg_);
        co_return alive;
    }

  private:
    fs::path home_;
    std::uint16_t port_;
    std::unique_ptr<pg::PgEmbedded> pg_;
};

// For home /h this gives /h/postgres/data, which lies inside the installation directory set below.
// The settings and pid() both use it, so they must agree on the cluster.
fs::path postgres_data_dir(const fs::path& home) {
    return home / "postgres" / "data";
}

}  // namespace

// The password is read from the current settings at each call, so a handle gets the value in force
// when it was created.
postgresql_embedded::PgSettings postgres_settings_new(const fs::path& home, std::uint16_t port) {
    auto settings = pg::PgSettings::make_default();
    settings.version = pg::default_version();
    settings.installation_dir = home / "postgres";
    settings.data_dir = postgres_data_dir(home);
    settings.password = current_settings().db_password;
    settings.timeout = std::nullopt;
    settings.port = port;
    settings.temporary = false;
    return settings;
}

std::unique_ptr<ManagedService> make_postgres_service(const fs::path& home, std::uint16_t port) {
    return std::make_unique<PostgresService>(home, port);
}

}  // namespace service_manager
