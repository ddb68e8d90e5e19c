/*
 * Checks lookup by exact name over two embedded tables, one in the test program and one in a
 * static library.
 */
#include <algorithm>

#include <gtest/gtest.h>
#include <tessary_resources/common_fixture.hpp>

#include "common/resources.hpp"

namespace common::resources {
namespace {

TEST(Resources, FindsTheBytesOfTablesInTheProgramAndInAStaticLibrary) {
    // The static library's table is linked because this test refers to it.
    auto fixture = tessary_resources::common_fixture();
    ASSERT_EQ(fixture.size(), 2u);

    EXPECT_EQ(find_text("test/hello.txt"), "Hello, carried world.\n");
    auto bytes = find("fixture/bytes.bin");
    ASSERT_TRUE(bytes);
    // The zero byte, 0xff and 0xfe would not survive handling as a C string or as UTF-8 text.
    const std::uint8_t expected[] = {0x00, 0x01, 0xff, 0xfe, ' ', '"', 'q', '"', ' ', '\\', '\n'};
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), std::begin(expected), std::end(expected)));
    EXPECT_EQ(find_text("fixture/a \"quoted\" name"), "Hello, carried world.\n");
}

TEST(Resources, UnknownNamesFindNothing) {
    // Near misses: a prefix of a real name, a real name with a slash added, and the empty name.
    EXPECT_FALSE(find("test/hello"));
    EXPECT_FALSE(find("test/hello.txt/"));
    EXPECT_FALSE(find(""));
    EXPECT_FALSE(find_text("missing"));
}

TEST(Resources, AllListsEveryEntrySortedByName) {
    tessary_resources::common_fixture();
    std::vector<std::string_view> names;
    for (const auto& e : all()) {
        names.push_back(e.name);
    }
    // Entries of both tables come in one order by name, whichever table registered first.
    EXPECT_EQ(names, (std::vector<std::string_view>{"fixture/a \"quoted\" name", "fixture/bytes.bin",
                                                    "test/hello.txt"}));
}

}  // namespace
}  // namespace common::resources
