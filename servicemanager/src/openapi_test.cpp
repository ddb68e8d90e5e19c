/*
 * Checks the OpenAPI fragments that the service manager builds as JSON: the schema of the service
 * kinds first, then the operations and request schemas that refer to it. Nothing is served or
 * sent; the builder functions are called directly and their return values inspected. Some checks
 * compare dumped text, so the order of keys counts there as well as their values.
 */
#include <gtest/gtest.h>

#include <servicemanager/openapi.hpp>

namespace service_manager::openapi {
namespace {

TEST(OpenApi, ServiceTypeSchemaMirrorsTheKinds) {
    const Json schema = service_type_schema();
    EXPECT_EQ(schema.size(), 2U);
    // Comparing the length pins the long description without copying it here; an edit that changes
    // its length has to change this number too.
    EXPECT_EQ(schema["description"].get<std::string>().size(), 163U);
    // ASSERT rather than EXPECT, because the lines below index the array up to position 8.
    ASSERT_EQ(schema["oneOf"].size(), 12U);

    const Json& redis = schema["oneOf"][1];
    EXPECT_EQ(redis["description"], "Redis service, used for async job processing");
    EXPECT_EQ(redis["required"], Json::array({"type"}));
    EXPECT_FALSE(redis["properties"].contains("config"));
    EXPECT_EQ(redis["properties"]["type"], (Json{{"type", "string"}, {"enum", Json::array({"Redis"})}}));

    const Json& packed_tessary = schema["oneOf"][8];
    EXPECT_EQ(packed_tessary["required"], Json::array({"config", "type"}));
    const Json& config = packed_tessary["properties"]["config"];
    EXPECT_EQ(config["description"], packed_tessary["description"]);
    EXPECT_EQ(config["required"], Json::array({"path"}));
    // An optional setting shows in two ways: sock also accepts null, and it is missing from the
    // required list above.
    EXPECT_EQ(config["properties"].dump(), R"({"path":{"type":"string"},"sock":{"type":["string","null"]}})");
    EXPECT_EQ(packed_tessary["properties"].begin().key(), "config");

    const Json& kel_agent = schema["oneOf"][5]["properties"]["config"];
    // When no setting is mandatory the key is left out, not written as an empty array.
    EXPECT_FALSE(kel_agent.contains("required"));
}

TEST(OpenApi, ServiceOperations) {
    const Json start = start_operation();
    EXPECT_EQ(start["operationId"], "start");
    EXPECT_EQ(start["summary"], "start the specified service");
    EXPECT_EQ(
        start["requestBody"].dump(),
        R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/ServiceRequest"}}},"required":true})");
    EXPECT_EQ(start["responses"].dump(),
              R"({"200":{"description":"Success","content":{"text/plain":{"schema":{"type":"string"}}}}})");
    EXPECT_EQ(alive_operation()["requestBody"]["required"], true);
    EXPECT_EQ(stop_operation()["summary"], "Stop the specified service");

    const Json shutdown = shutdown_operation();
    EXPECT_FALSE(shutdown.contains("summary"));
    EXPECT_EQ(shutdown["requestBody"]["content"]["application/json"]["schema"].dump(), R"({"default":null})");

    const Schemas schemas = service_request_schemas();
    // Stops the test here on a wrong count, since elements 0 and 2 are read next.
    ASSERT_EQ(schemas.size(), 3U);
    EXPECT_EQ(schemas[0].first, "ServiceRequest");
    EXPECT_EQ(schemas[0].second["allOf"][0]["$ref"], "#/components/schemas/ServiceType");
    EXPECT_EQ(schemas[2].second["description"].get<std::string>().size(), 135U);
    EXPECT_EQ(model_type_schema()["description"].get<std::string>().size(), 179U);
    EXPECT_EQ(install_request_schema()["required"], Json::array({"services"}));
}

}  // namespace
}  // namespace service_manager::openapi
