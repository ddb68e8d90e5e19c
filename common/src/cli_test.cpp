/*
 * Runs a small command table through help and parse and compares the results with exact expected
 * text and values. The table mixes a required value option, an optional one, a bare flag and a
 * number with a default, so each kind of option is covered by one fixture. run supplies the
 * program path and returns either the parsed matches or an exit with its text and status. Screens
 * are compared whole, so a change of wording, spacing or line breaks in the parser's output fails
 * here.
 */
#include "common/cli.hpp"

#include <gtest/gtest.h>

namespace common::cli {
namespace {

constexpr Option kOptions[] = {
    Option('i', "input").value("INPUT").must().text("Input path"),
    Option('o', "output").value("OUTPUT").text("Output path (optional)"),
    Option('m', "markdown").text("Convert to markdown"),
    Option('c', "min-chars").value("MIN_CHARS").number().or_default("500").text("Minimum character count"),
};
constexpr auto kCommand = Command("tool", "0.1.0", kOptions).describe("A tool");

// Puts a program path in front, because parse expects the full argument vector. The vector is
// taken by value, so the insertion leaves the caller's case table unchanged. The expected screens
// still say "tool", not the whole path.
std::variant<Matches, ParseExit> run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/tool");
    return parse(kCommand, args);
}

// The widest entry, "-c, --min-chars <MIN_CHARS>", sets the column where all the descriptions
// start. The required option is spelled out in the usage line while the others fold into
// [OPTIONS]. The help and version rows appear although kOptions does not list them.
TEST(Cli, HelpShowsDefaultsAndFlags) {
    EXPECT_EQ(help(kCommand, "tool"),
              "A tool\n\n"
              "Usage: tool [OPTIONS] --input <INPUT>\n\n"
              "Options:\n"
              "  -i, --input <INPUT>          Input path\n"
              "  -o, --output <OUTPUT>        Output path (optional)\n"
              "  -m, --markdown               Convert to markdown\n"
              "  -c, --min-chars <MIN_CHARS>  Minimum character count [default: 500]\n"
              "  -h, --help                   Print help\n"
              "  -V, --version                Print version\n");
    auto v = run({"-V"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(v));
    EXPECT_EQ(std::get<ParseExit>(v).text, "tool 0.1.0\n");
    EXPECT_EQ(std::get<ParseExit>(v).status, 0);
}

TEST(Cli, ValuesFlagsAndDefaults) {
    struct Case {
        std::vector<std::string> args;
        bool markdown;
        std::uint64_t min_chars;
        std::optional<std::string> output;
    };
    // The spellings reach the same values: "-mc300" is the flag m followed by c with the attached
    // value 300, and "--input=a" equals "-i a". The last row is the largest unsigned 64-bit
    // number, which must still be accepted.
    const Case cases[] = {
        {{"-i", "a"}, false, 500, std::nullopt},
        {{"-i", "a", "-c", "+300"}, false, 300, std::nullopt},
        {{"--min-chars=300", "--input=a", "-m"}, true, 300, std::nullopt},
        {{"-mc300", "-ia", "-o", "x"}, true, 300, "x"},
        {{"-i", "a", "-c", "18446744073709551615"}, false, 18446744073709551615ULL, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = run(c.args);
        // The message is evaluated only if the assertion fails; std::get on the other alternative
        // would throw.
        ASSERT_TRUE(std::holds_alternative<Matches>(parsed)) << std::get<ParseExit>(parsed).text;
        const auto& m = std::get<Matches>(parsed);
        EXPECT_EQ(*m.value("input"), "a");
        EXPECT_EQ(m.flag("markdown"), c.markdown);
        EXPECT_EQ(m.u64("min-chars"), c.min_chars);
        EXPECT_EQ(m.value("output"), c.output);
    }
}

TEST(Cli, UsageErrorsExitTwo) {
    const std::string tail =
        "\n\nUsage: tool [OPTIONS] --input <INPUT>\n\nFor more information, try '--help'.\n";
    // A value that fails to convert gets no usage line, unlike the other usage errors.
    const std::string invalid_tail = "\n\nFor more information, try '--help'.\n";
    struct Case {
        std::vector<std::string> args;
        std::string screen;
    };
    const Case cases[] = {
        {{}, "error: the following required arguments were not provided:\n  --input <INPUT>" + tail},
        {{"-i", "a", "-c", "3x"},
         "error: invalid value '3x' for '--min-chars <MIN_CHARS>': invalid digit found in string" +
             invalid_tail},
        {{"-i", "a", "-c", ""},
         "error: invalid value '' for '--min-chars <MIN_CHARS>': cannot parse integer from empty string" +
             invalid_tail},
        {{"-i", "a", "-c", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--min-chars <MIN_CHARS>': number too large to fit "
         "in "
         "target type" +
             invalid_tail},
        {{"-i", "a", "-m", "-m"}, "error: the argument '--markdown' cannot be used multiple times" + tail},
        {{"-i", "a", "--markdown=yes"},
         "error: unexpected value 'yes' for '--markdown' found; no more were expected" + tail},
        {{"-i", "a", "-i", "b"},
         "error: the argument '--input <INPUT>' cannot be used multiple times" + tail},
        {{"-i", "a", "stray"}, "error: unexpected argument 'stray' found" + tail},
        {{"-i"}, "error: a value is required for '--input <INPUT>' but none was supplied" + tail},
    };
    for (const auto& c : cases) {
        auto parsed = run(c.args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << c.screen;
        EXPECT_EQ(std::get<ParseExit>(parsed).status, 2);
        EXPECT_EQ(std::get<ParseExit>(parsed).text, c.screen);
    }
}

}  // namespace
}  // namespace common::cli
