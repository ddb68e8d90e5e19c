/*
 * Checks how service kinds are read from JSON, written back and named. The reading tests are
 * tables: read_brief turns the result or the error into one string, which is compared with the
 * expected text, so the wording and the path of each error are fixed as well. The same kinds are
 * read both on their own and as part of a ServiceRequest, where several errors differ. The writing
 * test builds its values with every_kind and reads back what it wrote.
 */
#include <gtest/gtest.h>

#include <servicemanager/requests.hpp>
#include <servicemanager/service_type.hpp>

#include "test_read.hpp"

namespace service_manager {
namespace {

using testing::read_brief;

struct Case {
    const char* text;
    std::string read;  // debug form, or "path: message"
};

// Shared by both reading tests: on its own the kind puts "type: " in front, inside a request the
// message stands without a path. The list follows the order of the enum, so a new kind changes
// this text.
const std::string kUnknownRedis =
    "unknown variant `redis`, expected one of `WasmEdge`, `Redis`, `Postgres`, `Qdrant`, `PackedWasmEdge`, "
    "`KelAgent`, `PipelineJob`, `LocalSync`, `PackedTessary`, `Tessary`, `Quenda`, `PackedQuenda`";

// The rows pair inputs that differ in one respect, such as "config" before or after "type". With
// PackedTessary and a repeated `path`, the first order reports "duplicate field `path`" and the
// second puts "config: " before it, because a kept configuration is read after its key has been
// left.
TEST(ServiceType, ObjectAndArrayForms) {
    const Case cases[] = {
        {R"({"type":"Redis"})", "Redis"},
        {R"({"type":"Redis","config":null})", "Redis"},
        {R"({"config":null,"type":"Redis"})", "Redis"},
        {R"({"type":"Redis","config":{}})",
         "config: invalid type: map, expected unit variant ServiceType::Redis"},
        {R"({"type":"KelAgent"})", "missing field `config`"},
        {R"({"type":"KelAgent","config":{}})", "KelAgent { sock: None }"},
        {R"({"type":"KelAgent","config":null})",
         "config: invalid type: null, expected struct variant ServiceType::KelAgent"},
        {R"({"type":"KelAgent","config":{"path":"/ignored","sock":"/s"}})",
         R"(KelAgent { sock: Some("/s") })"},
        {R"({"config":{"path":"/w"},"type":"PackedWasmEdge"})", R"(PackedWasmEdge { path: "/w" })"},
        {R"({"type":"PackedWasmEdge","config":{"path":"/w"}})", R"(PackedWasmEdge { path: "/w" })"},
        {R"({"config":{},"type":"PackedWasmEdge"})", "missing field `path`"},
        {R"({"type":"PackedTessary","config":{"path":"/p","sock":null,"extra":[1]}})",
         R"(PackedTessary { sock: None, path: "/p" })"},
        {R"({"type":"PackedTessary","config":{"path":"/p","path":"/q"}})", "config: duplicate field `path`"},
        // A kept "config" keeps its repeated keys, so the fault is found as in the ordered object.
        {R"({"config":{"path":"/p","path":"/q"},"type":"PackedTessary"})", "duplicate field `path`"},
        {R"({"type":"PackedQuenda","config":{"path":5}})",
         "config.path: invalid type: integer `5`, expected a string"},
        {R"({"type":"PackedQuenda","config":["/q"]})",
         "config: invalid type: sequence, expected struct variant ServiceType::PackedQuenda"},
        {R"({"type":"Tessary","config":{"sock":1}})",
         "config.sock: invalid type: integer `1`, expected a string"},
        {R"({"type":"redis"})", "type: " + kUnknownRedis},
        {R"({"type":"wasmedge"})",
         "type: unknown variant `wasmedge`, expected one of `WasmEdge`, `Redis`, "
         "`Postgres`, `Qdrant`, `PackedWasmEdge`, `KelAgent`, `PipelineJob`, "
         "`LocalSync`, `PackedTessary`, `Tessary`, `Quenda`, `PackedQuenda`"},
        {R"({"type":{"Qdrant":null}})", "Qdrant"},
        {R"({"type":{"Qdrant":{}}})", "type.Qdrant: invalid type: map, expected unit"},
        {R"({"type":{"Qdrant":null,"Redis":null}})", "type: expected value"},
        {R"({"type":5})", "type: expected value"},
        {R"({"type":"Redis","type":"Redis"})", "duplicate field `type`"},
        {R"({"config":null,"config":null,"type":"Redis"})", "duplicate field `config`"},
        {R"({"type":"Redis","config":null,"config":null})", "duplicate field `config`"},
        {R"({"type":"Qdrant","other":[[{"a":1}]]})", "Qdrant"},
        {R"({"config":null})", "missing field `type`"},
        {R"({})", "missing field `type`"},
        {R"(["Postgres",null])", "Postgres"},
        {R"(["PackedQuenda",{"path":"/q"}])", R"(PackedQuenda { path: "/q" })"},
        {R"(["Postgres"])", "invalid length 1, expected adjacently tagged enum ServiceType"},
        {R"([])", "invalid length 0, expected adjacently tagged enum ServiceType"},
        {R"(["Postgres",null,1])", "trailing characters"},
        {R"([{"Postgres":null},null])", "[0]: invalid type: map, expected variant identifier"},
        {R"("Redis")", R"(invalid type: string "Redis", expected adjacently tagged enum ServiceType)"},
        {R"(null)", "invalid type: null, expected adjacently tagged enum ServiceType"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the printed input tells which row
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(read_brief<ServiceType>(c.text), c.read) << c.text;
}

// The kind's keys stand in the service request beside "models"; faults of the kind have no path.
TEST(ServiceType, FlattenedForm) {
    // Some inputs give another result than in the test above: {"type":{"Qdrant":{}}} is an error
    // there and reads as Qdrant here, and 5 as the type is reported as an integer instead of
    // "expected value". Errors in "models" and broken JSON under an unknown key do keep their
    // path, as in models[1] for the second model.
    const Case cases[] = {
        {R"({"type":"Redis"})", "ServiceRequest { service_type: Redis, models: None }"},
        {R"({"type":"Redis","models":null})", "ServiceRequest { service_type: Redis, models: None }"},
        {R"({"config":{"path":"/w"},"x":1,"type":"PackedWasmEdge"})",
         R"(ServiceRequest { service_type: PackedWasmEdge { path: "/w" }, models: None })"},
        {R"({"type":{"Qdrant":{}}})", "ServiceRequest { service_type: Qdrant, models: None }"},
        {R"({"type":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":{"Qdrant":null,"Redis":null}})", "invalid value: map, expected map with a single key"},
        {R"({"type":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"type":"PackedWasmEdge","config":{}})", "missing field `path`"},
        {R"({"type":"Redis","config":{}})", "invalid type: map, expected unit variant ServiceType::Redis"},
        {R"({"type":"Redis","type":"Qdrant"})", "duplicate field `type`"},
        {R"({"models":[]})", "missing field `type`"},
        {R"({"type":"redis"})", kUnknownRedis},
        {R"(["Redis",null])", "invalid type: sequence, expected struct ServiceRequest"},
        {R"({"type":"Redis","models":[],"models":[]})", "duplicate field `models`"},
        {R"({"type":"Redis","models":[{"name":"a","type":"llm"},{"name":"b"}]})",
         "models[1]: missing field `type`"},
        {R"({"type":"Redis","bad":[1,}])", "bad[1]: expected value"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_brief<ServiceRequest>(c.text), c.read) << c.text;
}

// One value for each enumerator, with the sock left empty, then two more that have a sock set.
std::vector<ServiceType> every_kind() {
    std::vector<ServiceType> kinds;
    // Relies on the enumerators running from 0 without gaps up to kServiceKindCount.
    for (std::size_t i = 0; i < kServiceKindCount; ++i) {
        ServiceType t = ServiceType::plain(static_cast<ServiceKind>(i));
        // The quote and the backslash make the round trip depend on correct escaping; for
        // PackedWasmEdge, value 4, the path is /opt/"pkg"\4.
        if (has_path(t.kind))
            t.path = "/opt/\"pkg\"\\" + std::to_string(i);
        kinds.push_back(t);
    }
    // The loop never sets a sock, so without these two only null would be written and read back.
    kinds.push_back(ServiceType::tessary("/run/t.sock"));
    kinds.push_back(ServiceType::packed_tessary("/run/p.sock", "/opt/p"));
    return kinds;
}

// Reading back proves that the two directions agree, but not what the text looks like; the literal
// strings at the end fix that.
TEST(ServiceType, WrittenFormReadsBack) {
    for (const ServiceType& kind : every_kind()) {
        const std::string text = common::json::to_string_pretty(to_json(kind));
        const auto back = common::json::from_str<ServiceType>(text);
        // ASSERT rather than EXPECT, since the next line dereferences the result.
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, kind) << text;
    }
    // The "config" key is left out altogether, not written as null.
    EXPECT_EQ(common::json::to_string(to_json(ServiceType::plain(ServiceKind::Redis))),
              R"({"type":"Redis"})");
    // Here "config" has to appear although its only field is empty, because reading a KelAgent
    // without it fails.
    EXPECT_EQ(common::json::to_string(to_json(ServiceType::kel_agent(std::nullopt))),
              R"({"type":"KelAgent","config":{"sock":null}})");
    // Fixes the order of the keys, sock before path, and the indentation of two spaces.
    EXPECT_EQ(common::json::to_string_pretty(to_json(ServiceType::packed_tessary(std::nullopt, "/p"))),
              "{\n  \"type\": \"PackedTessary\",\n  \"config\": {\n    \"sock\": null,\n    \"path\": "
              "\"/p\"\n  }\n}");
}

// The names are spelled out again in enum order instead of being taken from the code under test,
// so a swapped or renamed entry there shows up as a mismatch at its index.
TEST(ServiceType, ServiceNamesIgnoreTheConfiguration) {
    const char* const names[] = {"wasmedge",        "redis",    "postgres",     "qdrant",
                                 "packed-wasmedge", "kelagent", "pipeline-job", "local-sync",
                                 "packed-tessary",  "tessary",  "quenda",       "packed-quenda"};
    for (std::size_t i = 0; i < kServiceKindCount; ++i)
        EXPECT_EQ(service_name(static_cast<ServiceKind>(i)), names[i]);
    // Given a whole ServiceType, the name depends on the kind alone: a sock or a path makes no
    // difference.
    EXPECT_EQ(service_name(ServiceType::tessary("/s")), "tessary");
    EXPECT_EQ(service_name(ServiceType::packed_wasm_edge("/any")), "packed-wasmedge");
}

}  // namespace
}  // namespace service_manager
