/*
 * Checks the filter through its public calls. A parameterised table parses each directive list
 * with error as the fallback and compares the level found for one target; separate tests cover the
 * reported rejects, the maximum level and reading from the environment.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace common::log {
namespace {

struct LevelCase {
    std::string_view directives;
    std::string_view target;
    Level expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter,
// so it has to stay in the namespace of LevelCase.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << '"' << c.directives << "\" " << c.target;
}

class FilterLevel : public ::testing::TestWithParam<LevelCase> {};

// The fallback is error, so a row that expects another level also proves that its directives were
// applied.
TEST_P(FilterLevel, MostSpecificTargetWins) {
    const auto& c = GetParam();
    EXPECT_EQ(Filter::parse(c.directives, Level::error).level_for(c.target), c.expected)
        << "directives \"" << c.directives << "\" target " << c.target;
}

// The order of directives does not decide between different targets. For
// "server::state=trace,warn,server=debug" and "server::routers", the longer entry is tried first
// but does not cover the target, so "server" supplies debug.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterLevel,
    ::testing::Values(
        // Nothing valid: the caller's fallback for everyone.
        LevelCase{"", "server::state", Level::error}, LevelCase{"  ,, ", "x", Level::error},
        LevelCase{"bogus=loud", "x", Level::error},
        // A bare level is the default.
        LevelCase{"info", "server::state", Level::info}, LevelCase{"WARN", "x", Level::warn},
        LevelCase{"3", "x", Level::info}, LevelCase{"off", "x", Level::off},
        // Targets cover their modules, on module boundaries only.
        LevelCase{"warn,server=debug", "server", Level::debug},
        LevelCase{"warn,server=debug", "server::state", Level::debug},
        LevelCase{"warn,server=debug", "serverless", Level::warn},
        LevelCase{"warn,server=debug", "profile_sync::sync", Level::warn},
        LevelCase{"warn,server=debug,server::state=trace", "server::state::inner", Level::trace},
        LevelCase{"server::state=trace,warn,server=debug", "server::routers", Level::debug},
        // Only targeted directives: other targets are off.
        LevelCase{"server=debug", "conf", Level::off},
        // A target alone means trace.
        LevelCase{"error,quenda", "quenda::quenda_service", Level::trace},
        // The later directive for the same target wins, also for the default.
        LevelCase{"server=info,server=trace", "server", Level::trace},
        LevelCase{"info,debug", "x", Level::debug},
        // Invalid pieces are skipped, valid ones still apply.
        LevelCase{"server=loud,info", "server", Level::info},
        LevelCase{" info , server = x ", "server", Level::info},
        LevelCase{"info,pdf::document=error,parse-doc=error", "parse-doc", Level::error},
        LevelCase{"info,pdf::document=error,parse-doc=error", "pdf::object", Level::info}));

TEST(Filter, ReportsEachSkippedDirectiveWithItsReason) {
    std::vector<DirectiveError> errors;
    // Five of the six pieces are bad in different ways: an unknown level, an empty target, a
    // second '=', brackets in the target, and a blank inside a bare target.
    auto filter = Filter::parse("a=loud,info,=debug,b=c=d,x[span]=info,bad target", Level::error, &errors);
    // This has to be an ASSERT: with fewer errors, the indexing below would read past the end of
    // the vector.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0].directive, "a=loud");
    EXPECT_EQ(
        errors[0].reason,
        R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)");
    EXPECT_EQ(errors[1].directive, "=debug");
    EXPECT_EQ(errors[1].reason, "invalid filter directive");
    EXPECT_EQ(errors[2].directive, "b=c=d");
    EXPECT_EQ(errors[3].directive, "x[span]=info");
    EXPECT_EQ(errors[4].directive, "bad target");
    // The valid "info" between the rejects still becomes the default.
    EXPECT_EQ(filter.level_for("anything"), Level::info);
}

TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
    // The maximum is taken over the default and the entries together: warn, debug and error give
    // debug, and the lower "conf" entry does not pull it down.
    EXPECT_EQ(Filter::parse("warn,server=debug,conf=error", Level::error).max_level(), Level::debug);
    EXPECT_EQ(Filter::parse("", Level::error).max_level(), Level::error);
    // A filter that was not made by parse lets nothing through.
    EXPECT_EQ(Filter().max_level(), Level::off);
}

TEST(Filter, FromEnvReadsTheNamedVariable) {
    ::setenv("TESSARY_TEST_LOG", "warn,conf=trace", 1);
    // The filter holds its own copies of the targets, so later changes to the variable do not
    // affect it.
    auto filter = Filter::from_env("TESSARY_TEST_LOG", Level::error);
    EXPECT_EQ(filter.level_for("conf"), Level::trace);
    EXPECT_EQ(filter.level_for("server"), Level::warn);
    ::unsetenv("TESSARY_TEST_LOG");
    // With the variable gone, parsing sees an empty list and "conf" gets the fallback, no longer
    // trace.
    EXPECT_EQ(Filter::from_env("TESSARY_TEST_LOG", Level::error).level_for("conf"), Level::error);
}

}  // namespace
}  // namespace common::log
