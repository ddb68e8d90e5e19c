#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "quenda/cli.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace quenda {
namespace {

// The rows after the time stamp, as a CSV reader gives them back: fields that hold a comma, a quote or a
// line break are quoted, with their quotes doubled.
TEST(ErrorList, FieldsAreQuotedAsCsvRequires) {
    test_support::TempDir dir("quenda-error-list-");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::pair<std::string, std::string> rows[] = {
        {"in/a,b,c.pdf", "Doc parse error: broken"},
        {"in/say \"hi\".pdf", "AI service error: a \"quoted\" reply, with a comma"},
        {"in/two\nlines.pdf", "first line\r\nsecond line"},
        {"in/plain.pdf", "Task timeout after 1 seconds"},
    };
    for (const auto& [path, message] : rows) {
        ASSERT_TRUE(append_error_list(path, message).has_value());
    }
    const std::string list = test_support::read_file(dir.path() / "error_list.csv");
    std::filesystem::current_path(previous);

    const std::string expected[] = {
        R"(,"in/a,b,c.pdf",Doc parse error: broken)",
        R"(,"in/say ""hi"".pdf","AI service error: a ""quoted"" reply, with a comma")",
        ",\"in/two\nlines.pdf\",\"first line\r\nsecond line\"",
        ",in/plain.pdf,Task timeout after 1 seconds",
    };
    ASSERT_TRUE(list.starts_with("timestamp,file_path,error\n")) << list;
    std::size_t at = 0;
    for (const auto& row : expected) {
        // "YYYY-MM-DD HH:MM:SS" then the row.
        const std::size_t found = list.find(row + "\n", at);
        ASSERT_NE(found, std::string::npos) << row << "\nin:\n" << list;
        EXPECT_EQ(list[found - 20], '\n');
        at = found + row.size();
    }
    EXPECT_EQ(at + 1, list.size());
}

}  // namespace
}  // namespace quenda
