// The day's log of a rename run read back: hostile names and answers stay inside their records, and a
// huge answer leaves a small trace.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "invoke_support.hpp"
#include "test_support/openai_fake.hpp"

namespace {

namespace fs = std::filesystem;
using command::testing::InvokeFixture;

// Each test makes its documents and the folder flat, scripts the fake chat server, invokes one
// rename run and then looks at the logs directory under data(). The helpers throw when that
// directory is absent, so a run that logged nothing to disk fails the test.
class LogLines : public InvokeFixture {
  protected:
    // Every line of the daily log files, in file order.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        for (const auto& entry : fs::directory_iterator(data() / "logs")) {
            // A model server's log can lie in the same directory and does not follow the record
            // format, so the daily files are picked by their prefix.
            if (!entry.path().filename().string().starts_with("tessary.log.")) {
                continue;
            }
            // Lines are split at line feeds alone, so a carriage return or NUL inside a record
            // stays in the string for the tests to find.
            std::ifstream in(entry.path(), std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::uintmax_t log_size() const {
        // Counts every entry, not just the daily files, so output that went to another log would
        // show too.
        std::uintmax_t size = 0;
        for (const auto& entry : fs::directory_iterator(data() / "logs")) {
            size += entry.file_size();
        }
        return size;
    }

    nlohmann::json rename_args(const std::vector<std::string>& sources) const {
        return {{"source", sources},
                {"target", (home() / "flat").string()},
                {"onlyClassify", false},
                {"renameTags", nlohmann::json::array({{{"tag", "title"}, {"zhCn", false}}})},
                {"onEvent", "__CHANNEL__:1"}};
    }

    std::map<std::string, std::string> online(const test_support::OpenAiFake& llm) const {
        return {{"LLM_ENDPOINT", llm.url() + "/v1"}, {"LLM_API_KEY", "k"}};
    }
};

TEST_F(LogLines, ANameAndAnAnswerWithLineBreaksCannotForgeARecord) {
    // This text matches the record pattern below on its own, so the pattern cannot tell a forged
    // line; the check for a leading 1999- does.
    const std::string forged = "1999-01-01T00:00:00.000000Z  INFO tessary_lib::rename: forged";
    // Linux allows line breaks in a file name but no NUL, which is why the NUL is tried in the
    // answer alone.
    const auto doc = home() / "docs" / ("report\n" + forged + "\r.docx");
    fs::create_directories(doc.parent_path());
    command::testing::write_docx(doc, {"A quarterly report on sales.\n" + forged});
    dir_.mkdir("flat");
    std::string answer = "Sales\n" + forged + "\r";
    // Added as a character, since a literal appended as a C string would end at its NUL.
    answer.push_back('\0');
    answer += "x";
    test_support::OpenAiFake llm;
    llm.answer_chat({test_support::Reply(200, test_support::OpenAiFake::completion_body(answer))});

    const auto run = invoke({"rename_and_classify", rename_args({doc.string()}).dump()}, online(llm));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(llm.raw_requests().size(), 1u);

    const auto lines = log_lines();
    ASSERT_GT(lines.size(), 5u);
    const std::regex record(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) .*)");
    bool named = false;
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("1999-")) << line;
        // The doubled backslashes look for the two characters backslash and n where the name has a
        // real line feed.
        named = named || line.find("report\\n" + forged + "\\r.docx") != std::string::npos;
    }
    EXPECT_TRUE(named) << "the document's name is logged, escaped";
}

TEST_F(LogLines, TenRenamesAgainstAHugeAnswerKeepTheLogSmall) {
    std::vector<std::string> sources;
    for (int i = 0; i < 10; ++i) {
        const auto path = home() / "docs" / ("doc-" + std::to_string(i) + ".docx");
        fs::create_directories(path.parent_path());
        command::testing::write_docx(path, {"This is document number " + std::to_string(i) + "."});
        sources.push_back(path.string());
    }
    dir_.mkdir("flat");
    test_support::OpenAiFake llm;
    // 20 << 20 is 20,971,520 bytes, so one logged copy of a single answer would pass the 1,048,576
    // byte limit about twentyfold.
    const std::string answer(20 << 20, 'n');
    llm.answer_chat({test_support::Reply(200, test_support::OpenAiFake::completion_body(answer))});

    const auto run =
        invoke({"rename_and_classify", rename_args(sources).dump()}, online(llm), std::chrono::seconds(120));
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 4000);
    EXPECT_EQ(llm.raw_requests().size(), 10u);
    // Each answer was taken whole (and refused as a name), yet the log stays far below one answer's size.
    EXPECT_THAT(run.out, ::testing::HasSubstr("Can Not Generate A New Name"));
    EXPECT_LT(log_size(), 1u << 20);
    EXPECT_LT(run.err.size(), std::size_t(1) << 20);
}

}  // namespace
