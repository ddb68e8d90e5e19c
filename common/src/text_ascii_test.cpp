#include <gtest/gtest.h>

#include "common/text.hpp"

namespace common::text {
namespace {

TEST(TextAscii, IequalsFoldsAsciiLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"INF", "inf", true},
        {"", "", true},
        {"abc", "abcd", false},
        // '@' and '`' sit next to the letters; only A-Z fold.
        {"@", "`", false},
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: bytes beyond ASCII are compared as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace common::text
