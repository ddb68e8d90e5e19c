/*
 * Checks the exact text of quoted strings, records, optionals and lists, including their empty
 * forms.
 */
#include <gtest/gtest.h>

#include <common/debug_text.hpp>

namespace {

namespace dt = common::debug_text;

TEST(DebugText, QuotesWithBackslashEscapes) {
    // The control byte row passes its length, since a plain literal would end at the leading NUL.
    // Valid UTF-8 passes unchanged, while the stray byte 0xff becomes the three-byte replacement
    // character.
    const struct {
        std::string_view text;
        const char* quoted;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"l\nr\rt\t", R"("l\nr\rt\t")"},
        {std::string_view("\0\x1b\x7f", 3), R"("\0\u{1b}\u{7f}")"},
        {"caf\xc3\xa9 'q'", "\"caf\xc3\xa9 'q'\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dt::quoted(c.text), c.quoted) << c.quoted;
}

TEST(DebugText, RecordsOptionsAndLists) {
    EXPECT_EQ(dt::Record("Unit").finish(), "Unit");
    EXPECT_EQ(dt::Record("P").field("a", "1").field("b", dt::quoted("x")).finish(), R"(P { a: 1, b: "x" })");
    EXPECT_EQ(dt::quoted_option(std::nullopt), "None");
    EXPECT_EQ(dt::quoted_option("s"), R"(Some("s"))");
    EXPECT_EQ(dt::list({}), "[]");
    EXPECT_EQ(dt::list({"A", "B"}), "[A, B]");
}

}  // namespace
