/*
 * Runs the whole program in-process through ombrel_main, with string streams in place of the
 * standard ones, and compares status, output and error text. run puts a program path in front of
 * the arguments, so the cases list only what a user would type. The tests cover help and version,
 * command line errors with status 2, the accepted option spellings, unreadable files with status
 * 1, and a text without a citation. Input files come from the fixture directory or are made in
 * temporary directories.
 */
#include "ombrel/cli.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support/temp_dir.hpp"

namespace ombrel {
namespace {

// Expected both in the help text and after each command line error, so a change to the options
// shows up in both places.
constexpr std::string_view kUsage =
    "Usage: ombrel [OPTIONS] --style <STYLE> --citation <CITATION> --references <REFERENCES>";

struct Outcome {
    int status;
    std::string out, err;
};

// The program path has a directory part on purpose: the help test expects the plain name "ombrel",
// which shows that only the last component is used.
Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/ombrel");
    std::ostringstream out, err;
    const int status = ombrel_main(args, out, err);
    return {status, out.str(), err.str()};
}

std::string fixture(std::string_view name) {
    return std::string(OMBREL_TESTDATA) + "/" + std::string(name);
}

TEST(OmbrelCli, HelpAndVersion) {
    const std::string help = ombrel_help("ombrel");
    // The part before the option list is compared exactly; two option lines are then searched for
    // with their padding, which pins the column alignment.
    EXPECT_EQ(help.substr(0, help.find("\n\nOptions:")),
              "ombrel 0.1.0\nHalvcrest\nOmbrel analysis and management\n\n" + std::string(kUsage));
    EXPECT_NE(help.find("\n  -c, --citation <CITATION>      Citation text file path\n"), std::string::npos);
    EXPECT_NE(help.find("\n  -o, --output <OUTPUT>          Output file path (optional)\n"),
              std::string::npos);
    EXPECT_TRUE(help.ends_with("Print version\n"));

    for (const auto& flag : {"--help", "-h"}) {
        const Outcome r = run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help);  // named by the file it was started as
        EXPECT_EQ(r.err, "");
    }
    for (const auto& flag : {"--version", "-V"}) {
        // The citation and references options are missing here, yet the version is printed with
        // status 0, so the flag takes effect before required options are checked.
        const Outcome r = run({"-s", "x", flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ombrel 0.1.0\n");
    }
}

TEST(OmbrelCli, CommandLineErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Missing options are listed together in the order of their declaration. In the row with "-s"
    // directly before "-c", the second word counts as an option and not as the value of the first.
    // The byte 0xFF can't occur in UTF-8 at all.
    const Case cases[] = {
        {{"-c", "f", "-r", "g"}, "the following required arguments were not provided:\n  --style <STYLE>"},
        {{"-s", "APA", "-c", "f"},
         "the following required arguments were not provided:\n  --references <REFERENCES>"},
        {{},
         "the following required arguments were not provided:\n  --style <STYLE>\n  --citation <CITATION>\n"
         "  --references <REFERENCES>"},
        {{"-s", "a", "-c", "f", "-r", "g", "--colour", "x"}, "unexpected argument '--colour' found"},
        {{"-s", "a", "-c", "f", "-r", "g", "-x"}, "unexpected argument '-x' found"},
        {{"-s", "a", "-c", "f", "-r", "g", "extra"}, "unexpected argument 'extra' found"},
        {{"-s", "a", "-c", "f", "-r"},
         "a value is required for '--references <REFERENCES>' but none was supplied"},
        {{"-s", "-c", "f", "-r", "g"}, "a value is required for '--style <STYLE>' but none was supplied"},
        {{"-s", "a", "--style=b", "-c", "f", "-r", "g"},
         "the argument '--style <STYLE>' cannot be used multiple times"},
        {{"-s", "a\xFF", "-c", "f", "-r", "g"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--help=1"}, "unexpected value '1' for '--help' found; no more were expected"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + c.message + "\n\n" + std::string(kUsage) +
                             "\n\nFor more information, try '--help'.\n");
    }
}

TEST(OmbrelCli, AcceptsEveryOptionSpelling) {
    const std::string path = fixture("apa_paper.txt");
    // The rows cover separate values, long names, "=" after a long name and values attached to a
    // short flag. The citation path has to come out the same from each of them.
    const std::vector<std::vector<std::string>> spellings = {
        {"-s", "APA", "-c", path, "-r", "none"},
        {"--style", "x", "--citation", path, "--references", "/missing/refs.txt"},
        {"--style=x", "--citation=" + path, "--references=y", "--output=/missing/dir/out.txt"},
        {"-sx", "-c" + path, "-r=y", "-o", "/missing/dir/out.txt"},
    };
    for (const auto& args : spellings) {
        // The parser expects the program name in front. It is added to a copy, because `args` is
        // const and run adds its own name to the same list further down.
        const auto parsed = ombrel_args_from_command_line([&] {
            auto a = args;
            a.insert(a.begin(), "ombrel");
            return a;
        }());
        // Must be an ASSERT: std::get below would throw if the parse had ended in a ParseExit.
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << args[0];
        EXPECT_EQ(std::get<Args>(parsed).citation, path);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "Citation: (Smith & Jones, 2020)\nReference: Smith, J., & Jones, K. (2020). A title. J, 1, "
                  "1-2.\n");
    }
    EXPECT_FALSE(std::filesystem::exists("/missing/dir/out.txt"));
}

// The numbers 2 and 21 in the expected texts are the Linux codes for a missing path and for a
// directory.
TEST(OmbrelCli, UnreadableTextFileExitsOne) {
    test_support::TempDir tmp("ombrel-cli-");
    const auto& dir = tmp.path();
    // 0xC3 opens a two-byte sequence and "(" can't continue it, so the content isn't valid UTF-8.
    // The temporary stream closes at the end of the statement, which puts the bytes in the file
    // before the program reads it.
    std::ofstream(dir / "bad.txt") << "ok\xC3(";
    struct Case {
        std::string path, error;
    };
    const Case cases[] = {
        {(dir / "missing.txt").string(), "Error: No such file or directory (os error 2)\n"},
        {dir.string(), "Error: Is a directory (os error 21)\n"},
        {(dir / "bad.txt").string(), "Error: stream did not contain valid UTF-8\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"-s", "x", "-c", c.path, "-r", "y"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
    }
}

// A FIFO, a device and a huge sparse file are refused before anything is read.
TEST(OmbrelCli, WhatIsNotASmallRegularFileIsRefusedAtOnce) {
    test_support::TempDir dir("ombrel-");
    // A plain open for reading blocks on a FIFO that has no writer, so if the type check were lost
    // this case would hang instead of failing.
    const auto fifo = dir / "x.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir / "zero.txt";
    // The link has a harmless-looking name and an endless device behind it. The check has to
    // follow the link, while the message names the link itself.
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto sparse = dir / "s.txt";
    std::ofstream(sparse).close();
    // Sets the size to 2 GiB without writing any data. That is 2147483648 bytes, 32 times the
    // limit of 67108864.
    std::filesystem::resize_file(sparse, 2ull << 30);
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    const Case cases[] = {
        {fifo, "Error: not a regular file: " + fifo.string() + "\n"},
        {zero, "Error: not a regular file: " + zero.string() + "\n"},
        {sparse,
         "Error: file too large: " + sparse.string() + " has 2147483648 bytes, the limit is 67108864\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"-s", "x", "-c", c.path.string(), "-r", "y"});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, c.error) << c.path;
    }
}

// An empty file is readable and valid UTF-8, so it passes the file checks and ends as a lookup
// without a result, not as an error.
TEST(OmbrelCli, EmptyTextHasNoCitationMap) {
    test_support::TempDir tmp("ombrel-empty-");
    const auto path = tmp.write("empty.txt", "");
    const Outcome r = run({"-s", "x", "-c", path.string(), "-r", "y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No citation map found\n");
}

}  // namespace
}  // namespace ombrel
