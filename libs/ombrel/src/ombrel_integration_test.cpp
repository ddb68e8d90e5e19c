// Runs the real program over small papers.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support/run_program.hpp"

namespace {

// The status of -1 stands for a run that gave no result, so it fails comparison with the exit
// codes expected below.
struct Result {
    int status = -1;
    std::string out, err;
};

// `env` ("NAME=value" entries) replaces the environment; `close_stdout` starts the program with
// standard output closed (a shell closes it and then becomes the program).
Result run(std::vector<std::string> args, const std::vector<std::string>& env = {},
           bool close_stdout = false) {
    test_support::ProgramRun program(OMBREL_BIN, std::move(args));
    if (close_stdout) {
        // The word after the script becomes $0 and the rest become "$@". Arguments -s x thus turn
        // into: sh -c script OMBREL_BIN -s x. Because of exec, the exit status seen is the
        // program's own.
        program.args.insert(program.args.begin(), {"-c", "exec \"$0\" \"$@\" >&-", OMBREL_BIN});
        program.program = "/bin/sh";
    }
    // Without this, an OMBREL_LOG or NO_COLOR set in the developer's shell would change the
    // expected output.
    program.env_clear = true;
    for (const auto& entry : env) {
        // Splits at the first equals sign only, so "OMBREL_LOG=ombrel=debug" gives the value
        // "ombrel=debug". Each entry must contain one.
        const auto equals = entry.find('=');
        program.env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    auto result = test_support::run_program(program);
    if (!result) {
        // ADD_FAILURE marks the test as failed without leaving the function, which has to return a
        // value.
        ADD_FAILURE() << result.error();
        return {};
    }
    return {result->exit_code, std::move(result->out), std::move(result->err)};
}

std::string fixture(const char* name) {
    return std::string(OMBREL_TESTDATA) + "/" + name;
}

// The Chicago paper shows numbering by line: superscript 12 must return the twelfth line of its
// section. The AMA paper cites 2 and 5, and only the first is resolved.
TEST(OmbrelProgram, PrintsCitationAndReferenceForEachStyle) {
    struct Case {
        const char* file;
        std::string out;
    };
    const Case cases[] = {
        {"apa_paper.txt",
         "Citation: (Smith & Jones, 2020)\nReference: Smith, J., & Jones, K. (2020). A title. J, 1, 1-2.\n"},
        {"mla_paper.txt",
         "Citation: (Quill and Tarn 12)\nReference: Quill, Ann, and Bo Tarn. A Book of Rows. Press, 2003, "
         "12-30.\n"},
        {"ama_paper.txt", "Citation: 2,5\nReference: [2] Brown C. Second. J Med. 2002;2:3-4.\n"},
        {"chicago_paper.txt",
         "Citation: \u00b9\u00b2\nReference: Author 12, Title 12 (City: Press, 1912), 12.\n"},
    };
    for (const auto& c : cases) {
        // The default filter passes errors only, so the AMA warning stays out of the output.
        const Result r = run({"-s", "any", "-c", fixture(c.file), "-r", "none"});
        EXPECT_EQ(r.status, 0) << c.file;
        EXPECT_EQ(r.out, c.out) << c.file;
        EXPECT_EQ(r.err, "") << c.file;
    }
}

TEST(OmbrelProgram, TextExtractedFromTypesetPapers) {
    // The entry after a non-blank line comes back together with that line.
    const Result apa = run({"-s", "x", "-c", fixture("biblatex_apa_test_excerpt.txt"), "-r", "y"});
    EXPECT_EQ(apa.status, 0);
    EXPECT_EQ(
        apa.out,
        "Citation: (Rabbitt, 1982;\nReference: Plumber, R. (2014). Title.\nRabbitt, A. (1982). Title.\n");

    // The cited page is on the entry's next line only: the error event is the one line before the result.
    const Result mla =
        run({"-s", "x", "-c", fixture("biblatex_mla_examples_excerpt.txt"), "-r", "y"}, {"NO_COLOR=1"});
    // A citation without an entry is an ordinary outcome, so the status stays 0 and a plain
    // message replaces the result.
    EXPECT_EQ(mla.status, 0);
    const std::regex expected(
        R"(^\S+Z ERROR ombrel::mappers::mla_mapper::matcher: Can't find reference for citation: \(Haggis 7\)\nNo citation map found\n$)");
    EXPECT_TRUE(std::regex_search(mla.out, expected)) << mla.out;
}

TEST(OmbrelProgram, LogsGoToStandardOutputThroughTheFilter) {
    const Result r =
        run({"-s", "x", "-c", fixture("ama_paper.txt"), "-r", "y"}, {"OMBREL_LOG=warn", "NO_COLOR=1"});
    EXPECT_EQ(r.status, 0);
    // The level is padded to five characters, hence two spaces before WARN but one before ERROR.
    // The final `\\n` matches a backslash and the letter n: the line break inside the logged
    // citation text is printed in escaped form.
    const std::regex warn_line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z  WARN ombrel::mappers::ama_mapper::matcher: find multiple citations in the citation text: Early results \[2,5\] were mixed\.\\n)");
    EXPECT_TRUE(std::regex_search(r.out, warn_line)) << r.out;
    // Only the end is compared, since the log line before it carries a changing timestamp.
    EXPECT_TRUE(r.out.ends_with("Citation: 2,5\nReference: [2] Brown C. Second. J Med. 2002;2:3-4.\n"))
        << r.out;

    // With NO_COLOR absent, colour codes are expected even though the output is captured. The
    // directive names a target prefix, so debug events from below "ombrel" get through.
    const Result coloured =
        run({"-s", "x", "-c", fixture("ama_paper.txt"), "-r", "y"}, {"OMBREL_LOG=ombrel=debug"});
    EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.out.find("found reference for citation '2,5'"), std::string::npos);

    // "loud" is no level. The program names the bad directive on standard error and carries on,
    // and the AMA warning is absent, as under the default filter.
    const Result bad =
        run({"-s", "x", "-c", fixture("ama_paper.txt"), "-r", "y"}, {"OMBREL_LOG=ombrel=loud"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.err.find("ombrel=loud"), std::string::npos);
    EXPECT_EQ(bad.out, "Citation: 2,5\nReference: [2] Brown C. Second. J Med. 2002;2:3-4.\n");
}

// Three failures have distinct statuses: 2 for a missing required option, 1 for a paper that can't
// be opened, and 101 when the result can't be written because standard output is closed.
TEST(OmbrelProgram, ExitStatuses) {
    const Result missing_option = run({"-c", fixture("apa_paper.txt"), "-r", "y"});
    EXPECT_EQ(missing_option.status, 2);
    EXPECT_TRUE(missing_option.err.starts_with("error: the following required arguments were not provided:"));

    const Result missing_file = run({"-s", "x", "-c", "/nonexistent/paper.txt", "-r", "y"});
    EXPECT_EQ(missing_file.status, 1);
    EXPECT_EQ(missing_file.out, "");
    EXPECT_EQ(missing_file.err, "Error: No such file or directory (os error 2)\n");

    const Result closed = run({"-s", "x", "-c", fixture("apa_paper.txt"), "-r", "y"}, {}, true);
    EXPECT_EQ(closed.status, 101);
    EXPECT_EQ(closed.err, "failed printing to stdout: Bad file descriptor (os error 9)\n");
}

// The fixture puts a search that could backtrack heavily to the test; it has to finish normally
// with no match.
TEST(OmbrelProgram, OpenCitationBeforeManySpacesHasNoMap) {
    // Standard output holds the result alone: a search cut short by the engine's limit would log an error.
    const Result r = run({"-s", "x", "-c", fixture("open_citation.txt"), "-r", "y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No citation map found\n");
}

}  // namespace
