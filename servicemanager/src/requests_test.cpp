/*
 * Checks how request records are read from JSON, mostly through tables that pair an input with one
 * expected line. read_brief turns either outcome into text: the debug form of the value on
 * success, or a short error with the path to the failing element. One string comparison therefore
 * covers the reader and the debug overloads together. The last test calls from_str directly,
 * because it compares two parsed values with each other.
 */
#include <gtest/gtest.h>

#include <servicemanager/requests.hpp>

#include "test_read.hpp"

namespace service_manager {
namespace {

using testing::read_brief;

// One table row: the JSON input, then the debug text or the error expected from it.
struct Case {
    const char* text;
    std::string read;
};

// The shared result for a request with no services and no options, whether an option is missing,
// null or misspelled.
const char* const kNone = "InstallRequest { services: [], port: None, install_path: None, force: None }";

TEST(InstallRequest, ObjectAndArrayForms) {
    // Keys match by exact case, so "Port" is an unknown key and is ignored. 65536 is one past the
    // u16 maximum of 65535, and its error names the index, port[2]. The array form needs all four
    // elements, with null standing for an unset option.
    const Case cases[] = {
        {R"({"services":[]})", kNone},
        {R"({"services":[],"port":null,"install_path":null,"force":null})", kNone},
        {R"({"services":[],"Port":[1]})", kNone},
        {R"({"port":[1]})", "missing field `services`"},
        {R"({"services":[],"services":[]})", "duplicate field `services`"},
        {R"({"services":null})", "services: invalid type: null, expected a sequence"},
        {R"({"services":[],"port":[1,2,65536]})", "port[2]: invalid value: integer `65536`, expected u16"},
        {R"({"services":[],"port":[-1]})", "port[0]: invalid value: integer `-1`, expected u16"},
        {R"({"services":[],"port":[1.5]})", "port[0]: invalid type: floating point `1.5`, expected u16"},
        {R"({"services":[{"type":"Redis"},["Qdrant",null]],"port":[6379,0],"install_path":"/h","force":false})",
         R"(InstallRequest { services: [Redis, Qdrant], port: Some([6379, 0]), install_path: Some("/h"), force: Some(false) })"},
        {R"([[],null,null,null])", kNone},
        {R"([[]])", "invalid length 1, expected struct InstallRequest with 4 elements"},
        {R"([[],null,null,null,true])", "trailing characters"},
        {R"("install")", R"(invalid type: string "install", expected struct InstallRequest)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_brief<InstallRequest>(c.text), c.read) << c.text;
}

TEST(ModelRecords, DescRemoveAndLists) {
    // Both spellings of each role are listed, and matching is exact: "LLM" is neither "Llm" nor
    // "llm" and fails.
    const std::string eight =
        "expected one of `Llm`, `llm`, `Embedding`, `embedding`, `Reranker`, `reranker`, `Rename`, `rename`";
    // Objects and arrays may be mixed within one list. For an empty object the missing name is the
    // one reported, though the type is missing as well.
    const Case models[] = {
        {R"([{"name":"a","type":"llm"},["b","Reranker"],{"type":{"rename":null},"name":"c","x":0}])",
         R"([ModelDesc { name: "a", type: Llm }, ModelDesc { name: "b", type: Reranker }, )"
         R"(ModelDesc { name: "c", type: Rename }])"},
        {R"([{"type":"llm"}])", "[0]: missing field `name`"},
        {R"([{}])", "[0]: missing field `name`"},
        {R"([{"name":"a","type":"LLM"}])", "[0].type: unknown variant `LLM`, " + eight},
        {R"([{"name":"a","type":3}])", "[0].type: expected value"},
        {R"([["a"]])", "[0]: invalid length 1, expected struct ModelDesc with 2 elements"},
        {R"({})", "invalid type: map, expected a sequence"},
    };
    for (const Case& c : models)
        EXPECT_EQ(read_brief<ModelList>(c.text), c.read) << c.text;

    // A role may also be an object with the variant as its key and null as its value. Another
    // value, such as 5, fails with the variant in the path: [0].Llm.
    const Case roles[] = {
        {R"(["llm",{"rename":null},"Embedding"])", "[Llm, Rename, Embedding]"},
        {R"([{"Llm":5}])", "[0].Llm: invalid type: integer `5`, expected unit"},
        {R"([null])", "[0]: expected value"},
    };
    for (const Case& c : roles)
        EXPECT_EQ(read_brief<ModelTypeList>(c.text), c.read) << c.text;

    EXPECT_EQ(read_brief<JobIdList>("[]"), "[]");
    // The quote inside the id is escaped again on output, so the debug text equals the input.
    EXPECT_EQ(read_brief<JobIdList>(R"(["0f", "x\"y"])"), R"(["0f", "x\"y"])");
    EXPECT_EQ(read_brief<JobIdList>("[1]"), "[0]: invalid type: integer `1`, expected a string");

    // remove_cache is required, unlike the optional force of an install: leaving it out or giving
    // null is an error and does not mean false.
    const Case removes[] = {
        {R"({"models":[{"name":"a","type":"embedding"}],"remove_cache":true})",
         R"(RemoveModel { models: [ModelDesc { name: "a", type: Embedding }], remove_cache: true })"},
        {R"([[],false])", "RemoveModel { models: [], remove_cache: false }"},
        {R"({"models":[]})", "missing field `remove_cache`"},
        {R"({"models":[],"remove_cache":null})", "remove_cache: invalid type: null, expected a boolean"},
        {R"({"remove_cache":true})", "missing field `models`"},
        {R"({})", "missing field `models`"},
        {R"([[]])", "invalid length 1, expected struct RemoveModel with 2 elements"},
    };
    for (const Case& c : removes)
        EXPECT_EQ(read_brief<RemoveModel>(c.text), c.read) << c.text;
}

TEST(ServiceRequest, OrderOfKeysDoesNotMatter) {
    const auto ordered = common::json::from_str<ServiceRequest>(
        R"({"type":"PackedQuenda","config":{"path":"/q"},"models":[{"name":"m","type":"llm"}]})");
    // Differs from the first input in three ways: the model is in array form with the other
    // spelling, the kind's keys come last and reversed, and an unknown nested key sits between
    // them.
    const auto shuffled = common::json::from_str<ServiceRequest>(
        R"({"models":[["m","Llm"]],"config":{"path":"/q"},"extra":{"deep":[1]},"type":"PackedQuenda"})");
    // Must stop the test on failure, since the lines below dereference both results.
    ASSERT_TRUE(ordered && shuffled);
    EXPECT_EQ(*ordered, *shuffled);
    EXPECT_EQ(
        debug(*ordered),
        R"(ServiceRequest { service_type: PackedQuenda { path: "/q" }, models: Some([ModelDesc { name: "m", type: Llm }]) })");
}

}  // namespace
}  // namespace service_manager
