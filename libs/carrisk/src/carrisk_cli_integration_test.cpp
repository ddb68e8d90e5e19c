// Runs the carrisk program on the generated fixtures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "test_support.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

// Starts the built program as a child process, feeds it fixtures or files made on the spot, and
// checks exit status, standard output and standard error. The tests go through run_carrisk, which
// fixes the environment and drains both pipes into an Outcome, except for the last one, which runs
// ldd on the program. Where extraction was reached, text_of cuts off the timing line and leaves
// the text with any log lines before it. Status 1 stands for a file or document that failed and 2
// for wrong usage.
extern char** environ;

namespace carrisk {
namespace {

using ::testing::EndsWith;
using testing::fixture;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using testing::testdata;

struct Outcome {
    // Stays -1 when the child did not exit by itself, for example when a signal ended it, so it
    // cannot be mistaken for a real exit code.
    int status = -1;
    std::string out;
    std::string err;
};

// The program with `args` and the given variables set (an empty value unsets one).
Outcome run_carrisk(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& vars = {}) {
    // One directory serves all runs of this test process and keeps the program's OCR work
    // directories out of the user's own cache.
    static TempDir cache;
    // Defaults that make the output independent of the machine. LANGUAGE and LC_ALL are removed
    // because they would take precedence over LANG, which the language tests set.
    std::map<std::string, std::string> env = {{"NO_COLOR", "1"},   {"XDG_CACHE_HOME", cache.path().string()},
                                              {"LANG", "C.UTF-8"}, {"LANGUAGE", ""},
                                              {"LC_ALL", ""},      {"CARRISK_LOG", ""}};
    for (const auto& [k, v] : vars)
        env[k] = v;
    std::vector<std::string> env_strings;
    // Inherited variables named in the map are dropped here, set or not. This is what lets an
    // empty value unset one, and it keeps a name from appearing twice in the child's environment.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.contains(entry.substr(0, entry.find('='))))
            env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env)
        if (!v.empty())
            env_strings.push_back(k + "=" + v);
    // The pointers refer into env_strings, which must not grow from here on, since a reallocation
    // would leave them dangling. The same holds for argv and argv_strings. Both arrays need the
    // closing null pointer that posix_spawn looks for.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {CARRISK_EXE};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptors 1 and 2 become the write ends. It closes the read ends, which only
    // the parent uses.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, CARRISK_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends before reading. While it held them, read would never
    // report end of file and the loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);

    Outcome r;
    // Both pipes are watched together. Reading one to its end first could deadlock: the child
    // would block on the other once that pipe was full, and never close the first.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            // A finished stream has descriptor -1, which poll ignores. POLLHUP counts as readable
            // because a closed pipe may report it without POLLIN, and the read that returns 0 is
            // still needed to end the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    // Reaped only after both streams have ended, so a child with much output is never waited for
    // while it is blocked on writing.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The text followed by the empty line and the timing line.
std::string text_of(const Outcome& r) {
    // From "Hello\n\nProcessing time: 0.12s\n" this leaves "Hello". A text that ends in a line
    // break keeps it, because the match takes just the two breaks directly before the timing line.
    const std::regex timing("\n\nProcessing time: [0-9]+\\.[0-9]{2}(s|ms|µs|ns)\n$");
    std::smatch m;
    // The whole output goes into the returned string, so a failed comparison shows what the
    // program printed.
    if (!std::regex_search(r.out, m, timing))
        return "<no timing line in: " + r.out + ">";
    return r.out.substr(0, static_cast<std::size_t>(m.position(0)));
}

TEST(CarriskCli, PrintsTheFirstTenPagesOfAPdf) {
    const Outcome r = run_carrisk({fixture("text15.pdf")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string text = text_of(r);
    EXPECT_THAT(text, HasSubstr("MARKER-PAGE-00"));
    EXPECT_THAT(text, HasSubstr("MARKER-PAGE-09"));
    // Markers count from 00, so 09 is on the tenth page and 10 would be on the eleventh.
    EXPECT_THAT(text, Not(HasSubstr("MARKER-PAGE-10")));
}

TEST(CarriskCli, PrintsExactlyTheParagraphLinesOfADocx) {
    const Outcome r = run_carrisk({fixture("mixed.docx")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(text_of(r), "Hello\nSecond paragraph\n\n\nLast line\n");
}

TEST(CarriskCli, RecognisesScansAndPictures) {
    const Outcome scan = run_carrisk({fixture("scanned.pdf")});
    ASSERT_EQ(scan.status, 0);
    EXPECT_THAT(text_of(scan), HasSubstr("Scanned invoice number 4711"));
    EXPECT_THAT(text_of(scan), HasSubstr("Total amount due 250 EUR"));

    // The four formats must give exactly the same text, so the comparison is for equality, not for
    // a substring.
    for (const std::string picture : {"english.jpg", "english.png", "english.gif", "english.bmp"}) {
        const Outcome r = run_carrisk({fixture(picture)});
        ASSERT_EQ(r.status, 0) << picture;
        EXPECT_EQ(r.err, "") << picture;
        EXPECT_EQ(text_of(r), "Quarterly report invoice 4711") << picture;
    }
}

TEST(CarriskCli, AChinesePictureForAChineseUser) {
    // Only LANG differs from the other runs; the OCR language follows from the user's locale.
    const Outcome r = run_carrisk({fixture("chinese.png")}, {{"LANG", "zh_CN.UTF-8"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(text_of(r), "我们今天学习中文");
}

TEST(CarriskCli, WithoutDataForTheUsersLanguageThePictureIsReadInEnglish) {
    for (const char* locale : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
        const Outcome r = run_carrisk({fixture("english.png")}, {{"LANG", locale}, {"CARRISK_LOG", "warn"}});
        ASSERT_EQ(r.status, 0) << locale;
        EXPECT_EQ(r.err, "") << locale;
        // The locale has a two-letter language code, while the OCR data uses three letters: de
        // becomes deu and fr becomes fra.
        const std::string language = std::string(locale).substr(0, 2) == "de" ? "deu" : "fra";
        EXPECT_THAT(r.out, MatchesRegex("[^\n]* WARN carrisk::ocr::system_ocr: No OCR data for " + language +
                                        " \\(install the Debian package tesseract-ocr-" + language +
                                        "\\); reading in eng instead\n(.|\n)*"))
            << r.out;
        EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
        // The warning is written to standard output before the text, so only the end of the output
        // is compared.
        EXPECT_THAT(text_of(r), EndsWith("\nQuarterly report invoice 4711")) << locale;
    }
}

TEST(CarriskCli, FailuresOfExtractionArePrintedWithStatusOne) {
    // The extension alone picks the parser, so this file goes to the JPEG one whatever its bytes
    // are.
    const Outcome png = run_carrisk({fixture("png_named.jpg")});
    ASSERT_EQ(png.status, 1);
    EXPECT_THAT(text_of(png), HasSubstr("Failed to parse document: Parse error: Failed to parse image: "));

    // A locked or damaged PDF says why and is never sent to OCR.
    for (const auto& [name, reason] : {std::pair{"locked.pdf", "password required"},
                                       std::pair{"lost_pages.pdf", "damaged PDF: page 1 is missing"}}) {
        // The info level is needed for the last check of the loop: with less logging, a missing
        // OCR message would prove nothing.
        const Outcome pdf = run_carrisk({fixture(name)}, {{"CARRISK_LOG", "info"}});
        EXPECT_EQ(pdf.status, 1) << name;
        EXPECT_THAT(text_of(pdf),
                    HasSubstr("\nFailed to parse document: Parse error: " + std::string(reason)))
            << name;
        EXPECT_THAT(pdf.out, Not(HasSubstr("need OCR"))) << name;
    }

    const Outcome txt = run_carrisk({fixture("notes.txt")});
    ASSERT_EQ(txt.status, 1);
    EXPECT_EQ(txt.err, "");
    // MatchesRegex has to match the entire output, so the pattern also takes in the line's prefix
    // and all that follows it. The log line comes first, then the message for the user.
    EXPECT_THAT(txt.out, MatchesRegex("[^\n]* ERROR carrisk::dispatcher: parse from txt failed: Parse error: "
                                      "Unsupported file type: txt\n(.|\n)*"));
    EXPECT_THAT(txt.out, HasSubstr("\nFailed to parse document: Parse error: Unsupported file type: txt\n\n"
                                   "Processing time: "));
}

TEST(CarriskCli, ArgumentAndFileErrors) {
    TempDir dir;
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the program runs.
    std::ofstream(dir.path() / "noext") << "x";
    std::ofstream(dir.path() / ".pdf") << "x";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The first two names have no dot or only a leading one, and the path ending in a slash has an
    // empty last component, so none of the three yields an extension.
    const std::vector<Case> cases = {
        {{(dir.path() / "noext").string()}, 1, "Error: ParseError(\"Invalid file extension\")\n"},
        {{(dir.path() / ".pdf").string()}, 1, "Error: ParseError(\"Invalid file extension\")\n"},
        {{(dir.path() / "missing.pdf").string()},
         1,
         "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n"},
        {{(dir.path()).string() + "/"}, 1, "Error: ParseError(\"Invalid file extension\")\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_carrisk(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        // Nothing may reach standard output in these cases, not even the timing line.
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    // The name passes the extension check, so the failure has to come from reading the directory.
    std::filesystem::create_directory(dir.path() / "folder.pdf");
    const Outcome folder = run_carrisk({(dir.path() / "folder.pdf").string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "Error: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n");
}

// Files that would block or exhaust memory are refused before a byte is read; hostile documents fail
// with their reason.
TEST(CarriskCli, HostileFilesFailAtOnceWithStatusOne) {
    test_support::TempDir dir("carrisk-");
    const auto fifo = dir.path() / "x.pdf";
    // Opening a FIFO for reading normally waits for a writer. None exists here, so a program that
    // simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero.pdf";
    // The link's target counts, not the link: reading /dev/zero would never come to an end.
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto sparse = dir.path() / "s.pdf";
    // The file is created empty and then stretched to 2 << 30 = 2147483648 bytes without writing
    // data, four times the limit of 512 * 1024 * 1024 = 536870912.
    std::ofstream(sparse).close();
    std::filesystem::resize_file(sparse, 2ull << 30);
    struct Case {
        std::filesystem::path file;
        std::string err;  // or, when empty, the text
        std::string text;
    };
    const std::vector<Case> cases = {
        {fifo, "Error: Custom { kind: InvalidInput, error: \"not a regular file: " + fifo.string() + "\" }\n",
         ""},
        {zero, "Error: Custom { kind: InvalidInput, error: \"not a regular file: " + zero.string() + "\" }\n",
         ""},
        {sparse,
         "Error: Custom { kind: InvalidInput, error: \"file too large: " + sparse.string() +
             " has 2147483648 bytes, the limit is 536870912\" }\n",
         ""},
        {testdata("zip_error_without_text.docx"), "",
         "Failed to parse document: Parse error: Failed to parse DOCX: invalid ZIP package: unknown error"},
        {testdata("huffman_counts_past_256.jpg"), "",
         "Failed to parse document: Parse error: Failed to parse image: Jpeg decoding failed: bad DHT "
         "header"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_carrisk({c.file.string()});
        EXPECT_EQ(r.status, 1) << c.file;
        // The filled column tells which stage failed. A refused read reports on standard error and
        // leaves standard output empty; a parser's failure is printed on standard output with the
        // timing line.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.file;
            EXPECT_THAT(text_of(r), HasSubstr(c.text)) << c.file;
        } else {
            EXPECT_EQ(r.err, c.err) << c.file;
            EXPECT_EQ(r.out, "") << c.file;
        }
    }
}

TEST(CarriskCli, UsageHelpAndVersion) {
    // No file, two files and an unknown option are all usage errors.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"a.pdf", "b.pdf"}, {"--bogus", "a.pdf"}}) {
        const Outcome r = run_carrisk(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    const Outcome version = run_carrisk({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "carrisk 0.1.0\n");
    EXPECT_EQ(run_carrisk({"-V"}).out, "carrisk 0.1.0\n");
    const Outcome help = run_carrisk({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("FILE"));
    EXPECT_THAT(help.out, HasSubstr("Path to the document file"));
    EXPECT_THAT(help.out, HasSubstr("--version"));
}

TEST(CarriskCli, LogFilterAndColour) {
    // The directive with the unknown level is reported and skipped, while the plain "info" after
    // it still takes effect, as the two log lines below show.
    const Outcome r = run_carrisk({fixture("mixed.docx")}, {{"CARRISK_LOG", "carrisk=loud,info"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_THAT(r.err, StartsWith("ignoring `carrisk=loud`: "));
    EXPECT_THAT(r.out, HasSubstr(" INFO carrisk: Processing file: " + fixture("mixed.docx").string() + "\n"));
    // The length is in bytes and agrees with the text expected of this fixture above: 6 for
    // "Hello", 17 for "Second paragraph", 2 for the empty lines and 10 for "Last line", line
    // breaks included, make 35.
    EXPECT_THAT(r.out, HasSubstr(" INFO carrisk::dispatcher: parsed from docx success, length: 35\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b[")));

    // The empty value removes the NO_COLOR default. Standard output is a pipe here, so colour does
    // not depend on a terminal.
    const Outcome coloured = run_carrisk({fixture("notes.txt")}, {{"NO_COLOR", ""}});
    EXPECT_THAT(coloured.out, HasSubstr("\x1b["));
}

TEST(CarriskCli, StartsWithoutTheOcrAndNetworkLibraries) {
    // Tesseract is loaded on the first OCR call, libarchive on the first DOCX and HarfBuzz when MuPDF shapes
    // text; a text PDF brings none of them, nor what they bring (libcurl, ICU, GLib).
    const auto ldd = test_support::run_program({"/usr/bin/ldd", {CARRISK_EXE}});
    ASSERT_TRUE(ldd.has_value()) << ldd.error();
    ASSERT_EQ(ldd->exit_code, 0) << ldd->err;
    // Shows that ldd really listed libraries; with empty output the checks below would pass
    // without testing anything.
    EXPECT_THAT(ldd->out, HasSubstr("libc.so"));
    for (const char* library : {"libtesseract", "liblept", "libcurl", "libgomp", "libarchive", "libicu",
                                "libharfbuzz", "libglib"}) {
        EXPECT_THAT(ldd->out, Not(HasSubstr(library)));
    }
}

}  // namespace
}  // namespace carrisk
