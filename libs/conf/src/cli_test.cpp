/*
 * Checks the parser and the level mapping with tables of inputs and expected results. Since
 * `parse_cli` returns help and usage errors as values instead of exiting, rows for both can run in
 * one process.
 */
#include <gtest/gtest.h>

#include <conf/cli.hpp>
#include <vector>

namespace {

TEST(Cli, CountsVerboseAndRejectsValues) {
    // Declared before the table because the row using it keeps only a view of the string. Its 300
    // letters go past the limit of 255.
    const std::string many = "-" + std::string(300, 'v');
    const struct {
        std::vector<std::string_view> args;
        int verbose;  // -1: the parser ends the process with `status`
        int status;
    } cases[] = {
        {{}, 3, 0},          {{"-v"}, 1, 0},
        {{"-vvvv"}, 4, 0},   {{"-v", "--verbose", "-vv", "-v"}, 5, 0},
        {{many}, 255, 0},    {{"--verbose=2"}, -1, 2},
        {{"-x"}, -1, 2},     {{"extra"}, -1, 2},
        {{"--help"}, -1, 0}, {{"-vh"}, -1, 0},
    };
    for (const auto& c : cases) {
        const auto cli = conf::parse_cli(c.args);
        if (c.verbose >= 0) {
            // ASSERT rather than EXPECT, because the next line reads a value that exists only on
            // success.
            ASSERT_TRUE(cli) << cli.error().text;
            EXPECT_EQ(cli->verbose, c.verbose);
        } else {
            ASSERT_FALSE(cli);
            EXPECT_EQ(cli.error().status, c.status);
        }
    }
    EXPECT_TRUE(
        conf::parse_cli(std::vector<std::string_view>{"--verbose=2"}).error().text.starts_with("error: "));
    EXPECT_NE(conf::parse_cli(std::vector<std::string_view>{"-h"}).error().text.find("-v, --verbose"),
              std::string::npos);
}

TEST(Cli, CountMapsToTheMostVerboseLevel) {
    using conf::Verbosity;
    // Covers both sides of the range 1 to 4, where 0 and 5 fall back to trace, and the largest
    // count.
    const std::pair<int, Verbosity> cases[] = {
        {0, Verbosity::trace}, {1, Verbosity::error}, {2, Verbosity::warn},   {3, Verbosity::info},
        {4, Verbosity::debug}, {5, Verbosity::trace}, {255, Verbosity::trace}};
    for (const auto& [count, level] : cases)
        EXPECT_EQ(conf::verbosity_for(static_cast<std::uint8_t>(count)), level);
}

}  // namespace
