/*
 * Pins the JSON form of the file records: which request bodies are read, how a fault names its
 * place, how responses are written and which schemas a record brings along. Written output is
 * compared as whole text, so key order and number form count. Reader errors are compared by how
 * they start, which leaves the rest of the message open.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "server/file_records.hpp"

namespace json = common::json;
using server::RenameFileRequest;

TEST(FileRecords, RenameRequestReaderCases) {
    // An empty error selects the reading branch, where old_name has to be "a.txt" and content has
    // to match. With an error set, the body has to be refused and content is not looked at.
    struct Case {
        std::string body;
        std::optional<std::string> content;  // expected when read
        std::string error;                   // expected message start when refused
    };
    // Unknown members are skipped and a repeated one is refused. In the array form ["a.txt"] may
    // stop before content, which has a default, but [] lacks the required first element.
    const std::vector<Case> cases = {
        {R"({"old_name":"a.txt"})", std::nullopt, ""},
        {R"({"old_name":"a.txt","content":null})", std::nullopt, ""},
        {R"({"extra":[1,{"x":2}],"old_name":"a.txt","content":"c"})", "c", ""},
        {R"(["a.txt"])", std::nullopt, ""},
        {R"({"content":"c"})", std::nullopt, "missing field `old_name`"},
        {R"({"old_name":"a","old_name":"b"})", std::nullopt, "duplicate field `old_name`"},
        {R"([])", std::nullopt, "invalid length 0, expected struct RenameFileRequest with 2 elements"},
        {R"({"old_name":5})", std::nullopt, "old_name: invalid type"},
    };
    for (const Case& c : cases) {
        auto read = json::from_prefix<RenameFileRequest>(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.body << ": " << read.error();
            EXPECT_EQ(read->old_name, "a.txt") << c.body;
            EXPECT_EQ(read->content, c.content) << c.body;
        } else {
            ASSERT_FALSE(read) << c.body;
            EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error();
            // The refused bodies are valid JSON of the wrong shape, so the fault has to count as
            // one of data.
            EXPECT_TRUE(read.error().is_data()) << c.body;
        }
    }
}

TEST(FileRecords, NestedFaultsNameTheirPath) {
    // The null sits inside a file of a directory, and the path has to give both indexes on the way
    // to it.
    auto read = json::from_prefix<server::CategorizeFileRequest>(
        R"({"files":[{"name":"a","content":"x"}],"directories":[{"name":"d","files":[{"name":"f","content":null}]}]})");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().to_string().starts_with("directories[0].files[0].content: invalid type: null"))
        << read.error();
    // A missing field is reported at the object that lacks it, so the path stops at files[0].
    auto no_content =
        json::from_prefix<server::CategorizeFileRequest>(R"({"files":[{"name":"a"}],"directories":[]})");
    ASSERT_FALSE(no_content);
    EXPECT_TRUE(no_content.error().to_string().starts_with("files[0]: missing field `content`"))
        << no_content.error();
    // An empty batch is valid input.
    auto batch = json::from_prefix<server::BatchRenameFileRequest>(R"({"files":[]})");
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->files.empty());
}

TEST(FileRecords, WritersKeepFieldOrderAndNumberForms) {
    const auto write = [](double score, std::int64_t index) {
        server::CategorizeFileResponse response{"f.txt", {"other", index, score}};
        return json::to_string(json::OrderedJson(response));
    };
    EXPECT_EQ(write(0.5, 2),
              R"({"file_name":"f.txt","categorization_results":{"name":"other","index":2,"score":0.5}})");
    // A whole score keeps its decimal part, while the index is written as an integer.
    EXPECT_EQ(write(1.0, -1),
              R"({"file_name":"f.txt","categorization_results":{"name":"other","index":-1,"score":1.0}})");
    EXPECT_EQ(write(std::numeric_limits<double>::quiet_NaN(), -1),
              R"({"file_name":"f.txt","categorization_results":{"name":"other","index":-1,"score":null}})");
    // 0.7F widened to double is not 0.7, and the writer shows the double's own digits. This is
    // what a score computed in float looks like to a client.
    EXPECT_EQ(
        write(static_cast<double>(0.7F), 0),
        R"({"file_name":"f.txt","categorization_results":{"name":"other","index":0,"score":0.699999988079071}})");
    EXPECT_EQ(json::to_string(json::OrderedJson(server::RenameFileResponse{"a\"b", "n", ""})),
              R"({"old_name":"a\"b","new_name":"n","debug_info":""})");
}

TEST(FileRecords, SchemasBringInWhatTheyNameOnce) {
    // Gathers the names in output order and checks along the way that each schema describes an
    // object.
    const auto names = [](const server::NamedSchemas& schemas) {
        std::vector<std::string> out;
        for (const auto& [name, schema] : schemas) {
            out.push_back(name);
            EXPECT_EQ(schema["type"], "object") << name;
        }
        return out;
    };
    // FileInfo is reached directly and again through DirectoryInfo, yet it appears once, at its
    // first place. The second record's schemas follow those of the first.
    EXPECT_EQ(names(server::schemas_of({"CategorizeFileRequest", "CategorizeFileResponse"})),
              (std::vector<std::string>{"CategorizeFileRequest", "FileInfo", "DirectoryInfo",
                                        "CategorizeFileResponse", "DirectoryCategorization"}));
    const auto rename = server::schemas_of({"RenameFileRequest"});
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(
        rename[0].second.dump(),
        R"({"type":"object","description":"Request payload for file rename operation","required":["old_name"],)"
        R"("properties":{"old_name":{"type":"string","description":"Current file path"},)"
        R"x("content":{"type":["string","null"],"description":"File content (optional)"}}})x");
    const auto classify = server::schemas_of({"ClassifyFileRequest"});
    // An empty description has to leave the key out, not write an empty string.
    EXPECT_FALSE(classify[0].second.contains("description"));
    EXPECT_EQ(server::schemas_of({"CategorizeFileResponse"})[0]
                  .second["properties"]["categorization_results"]["$ref"],
              "#/components/schemas/DirectoryCategorization");
}
