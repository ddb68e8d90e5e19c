#include <servicemanager/service.hpp>

#include <common/async.hpp>

#include <test_support/matchers.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;

std::vector<ServiceType> every_kind() {
    return {ServiceType::plain(ServiceKind::WasmEdge),
            ServiceType::plain(ServiceKind::Redis),
            ServiceType::plain(ServiceKind::Postgres),
            ServiceType::plain(ServiceKind::Qdrant),
            ServiceType::packed_wasm_edge("/opt/wasm"),
            ServiceType::kel_agent("/run/a.sock"),
            ServiceType::kel_agent(std::nullopt),
            ServiceType::plain(ServiceKind::PipelineJob),
            ServiceType::plain(ServiceKind::LocalSync),
            ServiceType::packed_tessary("/run/t.sock", "/opt/t"),
            ServiceType::packed_tessary(std::nullopt, "/opt/t"),
            ServiceType::tessary("/run/b.sock"),
            ServiceType::tessary(std::nullopt),
            ServiceType::plain(ServiceKind::Quenda),
            ServiceType::packed_quenda("/opt/q")};
}

TEST(Factory, EveryKindMapsBackWithItsDefaultPort) {
    const std::map<ServiceKind, std::optional<std::uint16_t>> ports = {{ServiceKind::WasmEdge, 11434},
                                                                       {ServiceKind::PackedWasmEdge, 11434},
                                                                       {ServiceKind::Redis, 6379},
                                                                       {ServiceKind::Postgres, 5432},
                                                                       {ServiceKind::Qdrant, 6334}};
    for (const auto& type : every_kind()) {
        const auto service = make_service(type, "/home/u/.tessary", std::nullopt);
        EXPECT_EQ(service->name(), service_name(type));
        EXPECT_EQ(service_type_of(*service), type) << debug(type);
        const auto port = ports.count(type.kind) ? ports.at(type.kind) : std::nullopt;
        EXPECT_EQ(service->port(), port) << debug(type);
    }
    EXPECT_EQ(make_service(ServiceType::plain(ServiceKind::KelAgent), "/h", 7000)->port(), 7000);
}

TEST(KelConfigFile, SavedConfigurationReadsBackEqual) {
    test_support::TempDir dir("svc-kel-");
    ::setenv("KEL_CONFIG_PATH", (dir / "conf" / ".kel_config").c_str(), 1);
    fs::create_directories(dir / "conf");
    Services services;
    for (const auto& type : {ServiceType::plain(ServiceKind::Redis), ServiceType::packed_quenda("/opt/q"),
                             ServiceType::tessary("/run/b.sock"), ServiceType::plain(ServiceKind::WasmEdge)})
        add_service(services, make_service(type, dir.path(), type.kind == ServiceKind::Redis ? 7379 : 0));
    const auto infos = collect_service_infos(services);
    ASSERT_THAT(common::block_on(KelConfig_save(dir.path(), infos)), test_support::IsOk());
    std::ifstream in(dir / "conf" / ".kel_config");
    std::stringstream text;
    text << in.rdbuf();
    ::unsetenv("KEL_CONFIG_PATH");
    const auto read = read_kel_config(text.str());
    ASSERT_TRUE(read) << text.str();
    EXPECT_EQ(*read, (KelConfig{dir.path().string(), infos, std::string("0.0.1")}));
    // Saved in name order, so the file is stable.
    ASSERT_EQ(read->services.size(), 4u);
    EXPECT_EQ(read->services[0].service, ServiceType::packed_quenda("/opt/q"));
    EXPECT_EQ(read->services[1].port, 7379);
}

TEST(Environment, DatabaseAddressAndRedisConfig) {
    EXPECT_EQ(agent_database_url("plumtwigsalt"),
              "postgresql://postgres:plumtwigsalt@localhost:5432/kelagent");
    EXPECT_EQ(agent_database_url("a/b:c@d"), "postgresql://postgres:a%2Fb%3Ac%40d@localhost:5432/kelagent");
    EXPECT_EQ(redis_config_text("/my home", "pass word"),
              "requirepass \"pass word\"\nloglevel notice\ndaemonize no\ndir \"/my home/redis/data\"\n");
    EXPECT_EQ(redis_quoted(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(redis_quoted("line\nbreak\x7f"), R"("line\x0abreak\x7f")");
}

}  // namespace
}  // namespace service_manager
