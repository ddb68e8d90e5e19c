/*
 * Passes header arguments through an argv builder to route_cli::parse and compares the outcome
 * with a table row.
 */
#include "server/route_cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace route_cli = server::route_cli;

// Takes args by value to get writable strings; the pointers in argv stay valid because args lives
// until the function returns. No null pointer follows the last one, so the parser must rely on the
// count.
tl::expected<route_cli::Options, route_cli::ParseError> parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    return route_cli::parse(static_cast<int>(argv.size()), argv.data());
}

TEST(RouteCli, HeaderNamesMustBeTokens) {
    const struct {
        std::string header;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"X-Trace: a b", ""},
        {"X-Inj\nHost: x", R"(invalid header name "X-Inj\nHost")"},
        {"Bad Name: 1", R"(invalid header name "Bad Name")"},
        {": 1", R"(invalid header name "")"},
    };
    for (const auto& c : cases) {
        auto options = parse({"GET", "/api/health", "-H", c.header});
        if (c.refusal.empty()) {
            ASSERT_TRUE(options) << c.header;
            // The blank after the colon is dropped, the one inside the value stays.
            EXPECT_EQ(options->request.headers.get("x-trace"), "a b");
            continue;
        }
        ASSERT_FALSE(options) << c.header;
        EXPECT_FALSE(options.error().usage);
        EXPECT_EQ(options.error().text, c.refusal);
    }
}

}  // namespace
