// A service run as a child process, and the installers the factory gives it.
#pragma once

#include <servicemanager/service.hpp>

#include <common/process.hpp>

namespace service_manager {

class ProcessService final : public ManagedService {
  public:
    ProcessService(std::string name, std::optional<std::uint16_t> port,
                   std::optional<std::vector<std::filesystem::path>> config_paths,
                   std::unique_ptr<Installer> installer, std::function<ProcessSpec()> make_spec);
    ~ProcessService() override;

    std::string name() const override { return name_; }
    std::optional<std::vector<std::filesystem::path>> config_paths() const override { return config_paths_; }
    asio::awaitable<tl::expected<void, SvcArchiveError>> install() override;
    asio::awaitable<tl::expected<void, SvcProcessError>> start() override;
    asio::awaitable<tl::expected<void, SvcProcessError>> stop() override;
    asio::awaitable<bool> alive() override;
    std::optional<std::uint16_t> port() const override { return port_; }
    std::optional<int> pid() const override;
    std::optional<ProcessSpec> process_spec() const override { return make_spec_(); }

  private:
    std::string name_;
    std::optional<std::uint16_t> port_;
    std::optional<std::vector<std::filesystem::path>> config_paths_;
    std::unique_ptr<Installer> installer_;
    std::function<ProcessSpec()> make_spec_;
    std::shared_ptr<common::process::Child> child_;
};

// An installer that awaits one function.
class FunctionInstaller final : public Installer {
  public:
    explicit FunctionInstaller(std::function<asio::awaitable<tl::expected<void, SvcArchiveError>>()> run)
        : run_(std::move(run)) {}
    asio::awaitable<tl::expected<void, SvcArchiveError>> install() override {
        auto done = co_await run_();
        co_return done;
    }

  private:
    std::function<asio::awaitable<tl::expected<void, SvcArchiveError>>()> run_;
};

std::unique_ptr<ManagedService> make_postgres_service(const std::filesystem::path& home, std::uint16_t port);

}  // namespace service_manager
