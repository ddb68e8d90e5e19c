/*
 * Checks the parts of renaming and classification that can run without a model: the naming
 * pattern, the parsing of tags, the event shapes, the path checks and the counting of subfolders.
 * Expected events are compared as dumped JSON, so key order matters as much as content. Tests that
 * need files create them in a temporary folder, and the one that runs the rename coroutine drives
 * it with block_on and a fake chat call.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/commands.hpp"
#include "common/async/runtime.hpp"
#include "test_support/matchers.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using test_support::IsOk;
using test_support::IsOkAndHolds;

// A failed parse is recorded as a test failure, but the helper still returns, with an empty list,
// so the remaining cases run.
std::vector<command::RenameTemplate> tags(std::string_view json) {
    auto read = common::json::from_str<std::vector<command::RenameTemplate>>(std::string(json));
    EXPECT_THAT(read, IsOk());
    return read ? *read : std::vector<command::RenameTemplate>{};
}

TEST(RenameTemplate, TheNamingPatternJoinsTheLabelsInOrder) {
    // The cases mix the object and array forms of an element, and Chinese with English labels
    // within one pattern.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[]", "命名模式：文章标题\n文本："},
        {R"([{"tag":"title","zhCn":false}])", "命名模式：Article Title\n文本："},
        {R"([{"tag":"title","zhCn":false},{"tag":"author","zhCn":false}])",
         "命名模式：Article Title-Author\n文本："},
        {R"([["companyName",true],["date",true]])", "命名模式：公司名-时间\n文本："},
        {R"([["shortName",false],["conferenceName",true],["version",false]])",
         "命名模式：Article Short Title-会议名-Version Number\n文本："},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(command::naming_template(tags(json)), expected) << json;
    }
    // size() counts bytes, and a Chinese character takes three in UTF-8, so this is not the number
    // of characters.
    EXPECT_EQ(std::string(server::kRenamePromptHead).size(), 37u);
}

TEST(RenameTemplate, MalformedElementsAreRefused) {
    // In order: too few array items, too many, a tag in the wrong case, a missing zhCn and a
    // missing tag.
    for (std::string_view json :
         {R"([["title"]])", R"([["title",true,1]])", R"([{"tag":"Title","zhCn":true}])",
          R"([{"tag":"title"}])", R"([{"zhCn":true}])"}) {
        EXPECT_FALSE(common::json::from_str<std::vector<command::RenameTemplate>>(std::string(json))) << json;
    }
}

TEST(RenameEvents, EventsKeepTheirKeyOrderAndCountsStayNumbers) {
    EXPECT_EQ(command::rename_event("/a/b.pdf", "New  Name").dump(),
              R"({"event":"rename","data":{"src":"/a/b.pdf","target":"New  Name"}})");
    EXPECT_EQ(command::rename_error_event("/a", "Can Not Generate A New Name").dump(),
              R"({"event":"renameError","data":{"src":"/a","errMsg":"Can Not Generate A New Name"}})");
    // The inputs are plain nlohmann::json, which sorts its keys, so "errMsg" precedes "src" there.
    // The expected order can only come from classify_event.
    const std::pair<nlohmann::json, std::string_view> items[] = {
        {{{"event", "classifyProcess"}, {"data", {{"total", 10}, {"src", 3}}}},
         R"({"event":"classifyProcess","data":{"src":3,"total":10}})"},
        {{{"event", "classify"}, {"data", {{"target", "/t/x"}, {"src", "/d/a.pdf"}}}},
         R"({"event":"classify","data":{"src":"/d/a.pdf","target":"/t/x"}})"},
        {{{"event", "classifyError"}, {"data", {{"src", "/d/a.pdf"}, {"errMsg", "bad"}}}},
         R"({"event":"classifyError","data":{"src":"/d/a.pdf","errMsg":"bad"}})"},
        {{{"event", "classify"}, {"data", {{"target", ""}, {"src", "/d/a.pdf"}, {"error", "refused"}}}},
         R"({"event":"classify","data":{"src":"/d/a.pdf","target":"","error":"refused"}})"},
        {{{"event", "dirFailed"}, {"data", {{"reason", "connection refused"}, {"dir", "/t/x"}}}},
         R"({"event":"dirFailed","data":{"dir":"/t/x","reason":"connection refused"}})"},
        {{{"event", "docFailed"}, {"data", {{"reason", "invalid input"}, {"file", "/t/x/a.pdf"}}}},
         R"({"event":"docFailed","data":{"file":"/t/x/a.pdf","reason":"invalid input"}})"},
    };
    for (const auto& [item, expected] : items) {
        EXPECT_EQ(command::classify_event(item).dump(), expected);
    }
}

TEST(RenameOneFile, PathsThatAreNotAbsoluteRegularFilesFailWithTheirReasonBeforeAnyModelCall) {
    test_support::TempDir dir;
    (void)dir.write("a.docx", "x");
    // Opening a pipe that has no writer can block, so this path must be refused by its file type
    // before anything reads it.
    ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
    bool called = false;
    server::ChatCall chat =
        [&](server::ChatQuery) -> boost::asio::awaitable<tl::expected<std::string, std::string>> {
        called = true;
        co_return std::string("name");
    };
    const std::string folder = dir.path().string();
    const std::string missing = (dir / "missing.pdf").string();
    const std::string pipe = (dir / "pipe.pdf").string();
    const std::pair<std::string, std::string> cases[] = {
        {"a.docx", "path a.docx is not a absolute file path"},
        {folder, "Path \"" + folder + "\" is not a file!"},
        {missing, "Path \"" + missing + "\" does not exist or you don't have access!"},
        {pipe, "Path \"" + pipe + "\" is not a regular file!"},
    };
    for (const auto& [path, reason] : cases) {
        auto outcome = common::block_on(command::rename_one_file("t", path, true, chat, {}));
        EXPECT_EQ(outcome.src, path);
        // This must be an ASSERT: calling error() on a result that holds a value is undefined, so
        // the test has to stop here.
        ASSERT_FALSE(outcome.new_name);
        EXPECT_EQ(outcome.new_name.error(), reason);
    }
    EXPECT_FALSE(called);
}

TEST(CountSubdirectories, OnlyDirectFoldersCountLinksIncluded) {
    test_support::TempDir dir;
    dir.mkdir("t/a/nested");
    dir.mkdir("t/b");
    dir.mkdir("elsewhere");
    (void)dir.write("t/file.txt", "x");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "t/link");
    std::filesystem::create_symlink(dir / "t/file.txt", dir / "t/file-link");
    // The three are a, b and the link to a folder. The nested folder lies one level too deep, and
    // the link to file.txt is not a folder.
    EXPECT_THAT(command::count_subdirectories(dir / "t"), IsOkAndHolds(3u));
    // A regular file can't be opened as a directory, so the result is an error and not a count of
    // 0.
    EXPECT_FALSE(command::count_subdirectories(dir / "t/file.txt"));
}

}  // namespace
