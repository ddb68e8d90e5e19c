// The quenda program as a user runs it, against the job-service fake on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <common/json.hpp>

#include "test_support/files.hpp"
#include "test_support/job_service_fake.hpp"
#include "test_support/matchers.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::IsOk;
using test_support::JobStep;
using test_support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// The service's answer to a result request, built to show what the program changes: it carries an
// unknown field "extra", whole numbers for coordinates and one citation block. Tests that script
// it as the reply compare what comes out with this input.
const std::string kTree =
    R"({"tree":[{"display":{"left":0.1,"top":1,"right":612,"bottom":20,"page_width":612,"page_height":792},)"
    R"("positions":{"page_no":[0],"bbox":[[0.1,1,612,20]],"page_height":792,"page_width":612},"page_no":0,)"
    R"("text":"Hello","base64":null,"type":"paragraph","stage":"unknown","extra":1}],)"
    R"("citation_blocks":[{"bbox":[1,2,3,4],"page_no":0,"dest_page_no":1,"text":"t","citation_text":"c",)"
    R"("reference_text":"r","page_size":{"page_width":612,"page_height":792}}]})";

// The exact bytes expected for a PDF when the service answers with kTree. The citation block and
// "extra" are gone, keys are sorted, and coordinates are written as floating point, so 20 becomes
// 20.0. The 0.1 becomes 0.10000000149011612 because it passes through single precision before it
// is printed as a double. The literal ends at the closing brace, so a final line feed in the file
// would fail the comparison.
const std::string kPrettyTree = R"({
  "citation_blocks": [],
  "tree": [
    {
      "base64": null,
      "display": {
        "bottom": 20.0,
        "left": 0.10000000149011612,
        "page_height": 792.0,
        "page_width": 612.0,
        "right": 612.0,
        "top": 1.0
      },
      "page_no": 0,
      "positions": {
        "bbox": [
          [
            0.10000000149011612,
            1.0,
            612.0,
            20.0
          ]
        ],
        "page_height": 792.0,
        "page_no": [
          0
        ],
        "page_width": 612.0
      },
      "stage": "unknown",
      "text": "Hello",
      "type": "paragraph"
    }
  ]
})";

// GoogleTest builds a new fixture object for each test, so scripted replies, recorded requests and
// files never carry over from one test to the next.
class QuendaProgram : public ::testing::Test {
  protected:
    // A non-zero exit code still comes back as a value, not as an error. Tests therefore assert
    // IsOk first, which also makes it valid to dereference the result, and check exit_code
    // separately.
    tl::expected<test_support::ProgramResult, std::string> quenda(
        std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        // The working directory is the test's own, so relative arguments such as "in" resolve
        // there and error_list.csv can be read back from there.
        test_support::ProgramRun run(QUENDA_BIN, std::move(args));
        run.cwd = work.path();
        // Defaults for a run: no colour codes that would break the text matches, the fake as the
        // service, and a poll interval of 20 milliseconds to keep the tests short. They must be
        // set before the loop below so that a test's own values replace them.
        run.env = {{"NO_COLOR", "1"}, {"QUENDA_URL", service.url()}, {"QUENDA_POLL_INTERVAL", "20"}};
        for (auto& [k, v] : env) {
            run.env[k] = v;
        }
        // These two may be set in the shell that starts the tests and would change mode or
        // retries, so they are removed from the child's environment. One that the test passes
        // itself is taken off the list again: with QUENDA_MODE=LOCAL in env, only
        // QUENDA_MAX_RETRIES stays on it.
        run.env_remove = {"QUENDA_MODE", "QUENDA_MAX_RETRIES"};
        for (const auto& [k, v] : env) {
            std::erase(run.env_remove, k);
        }
        // Well above the 5 and 20 seconds that some tests measure themselves, so a slow run is
        // still judged by those tighter bounds.
        run.limit = std::chrono::seconds(60);
        return test_support::run_program(run);
    }

    test_support::TempDir work{"quenda-run-"};
    test_support::JobServiceFake service;
};

TEST_F(QuendaProgram, RemoteBatchWritesEachTreeAndKeepsToTheLimit) {
    // Four of the seven names count as documents: the first four, including the upper-case
    // extension and the one in a subdirectory. "readme" has no extension, "x.pdfx" has a different
    // one, and ".pdf" is a bare dot name without an extension.
    for (const char* name :
         {"a.pdf", "b.docx", "C.PDF", "sub/annual.report.pdf", "readme", "x.pdfx", ".pdf"}) {
        // The content holds the relative path, so an upload can later be matched to the file it
        // came from.
        work.write(fs::path("in") / name, std::string("bytes of ") + name);
    }
    // Three steps per job, which gives the three status queries that are counted for each job at
    // the end of the test.
    service.script_status({JobStep::running("processing", std::chrono::milliseconds(30)),
                           JobStep::running("processing"), JobStep::running("completed")});
    service.result([](const std::string&) { return Reply(200, kTree); });

    auto run = quenda({"-i", "in", "-o", "out/deep", "-n", "2"});
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    // The matches start at the "]" that closes a log line's prefix, so they don't depend on what
    // stands inside it.
    EXPECT_THAT(run->out, HasSubstr("] Found 4 files to process\n"));
    EXPECT_THAT(run->out, HasSubstr("] Created output directory: out/deep\n"));
    EXPECT_THAT(run->out, HasSubstr("] Starting processing with 2 concurrent tasks...\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Total files: 4\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Successful: 4\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Failed: 0\n"));

    // Results land flat in the output directory: sub/annual.report.pdf becomes annual.report.json,
    // without its folder and with only the last extension replaced.
    const fs::path out = work / "out/deep";
    // A PDF's citations are its own, whatever the case of its extension; other documents keep the service's.
    for (const char* name : {"a.json", "annual.report.json", "C.json"}) {
        EXPECT_EQ(test_support::read_file(out / name), kPrettyTree) << name;
    }
    const std::string docx = test_support::read_file(out / "b.json");
    EXPECT_THAT(docx, HasSubstr("\"citation_text\": \"c\""));
    EXPECT_FALSE(docx.ends_with("\n"));

    // Equality checks both sides of "-n 2": four files are enough to fill two slots, and a third
    // job at once would exceed the limit.
    EXPECT_EQ(service.max_in_flight(), 2);
    const auto requests = service.requests();
    std::size_t uploads = 0;
    for (const auto& r : requests) {
        if (r.method != "POST") {
            continue;
        }
        ++uploads;
        EXPECT_EQ(r.header("User-Agent"), "curl/7.68.0");
        EXPECT_FALSE(r.header("Authorization"));
        EXPECT_FALSE(r.header("Expect"));
        // An assertion, not an expectation, because the next line indexes the first part.
        ASSERT_EQ(r.parts.size(), 1u);
        const auto& part = r.parts[0];
        EXPECT_EQ(part.name, "file");
        // The upload carries the bare file name while the content has the relative path. They
        // differ just for the file in the subdirectory, which is mapped back here.
        EXPECT_EQ(part.content,
                  "bytes of " + (part.file_name == "annual.report.pdf" ? std::string("sub/annual.report.pdf")
                                                                       : part.file_name));
        if (part.file_name == "a.pdf") {
            EXPECT_EQ(part.content_type, "application/pdf");
        }
    }
    EXPECT_EQ(uploads, 4u);
    // Each job: its first status query right after its upload, the next ones at least the interval apart.
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times;
    // Collects arrival times by job. With the upload and three status queries, each job must end
    // up with four entries.
    for (const auto& a : service.arrivals()) {
        if (a.path.starts_with("/api/v2/documents")) {
            times[a.job_id].push_back(a.at);
        }
    }
    ASSERT_EQ(times.size(), 4u);
    // at[0] is the upload and at[1] to at[3] are the status queries. The 500 milliseconds are a
    // loose bound that leaves room for a busy machine, while the 20 are the poll interval set by
    // the fixture.
    for (const auto& [job, at] : times) {
        ASSERT_EQ(at.size(), 4u) << job;
        EXPECT_LT(at[1] - at[0], std::chrono::milliseconds(500)) << job;
        EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(20)) << job;
        EXPECT_GE(at[3] - at[2], std::chrono::milliseconds(20)) << job;
    }
}

// A failed document does not fail the run: the exit code stays 0 and the failure shows in the log,
// the summary and error_list.csv.
TEST_F(QuendaProgram, ReplyFailuresGoToTheErrorList) {
    work.write("in/x.docx", "x");
    service.script_status({JobStep::raw(500, R"({"message":"broken, badly\nso"})")});
    auto run = quenda({"-i", "in/x.docx"});
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 0);
    // The peer's message stays on its line.
    EXPECT_THAT(run->err,
                HasSubstr("] ✗ Error processing x.docx: AI service error: Document processing API error: "
                          "broken, badly\\nso\n"));
    // The same message takes two forms. On standard error its line feed is written as a backslash
    // and an n, while the CSV field keeps the real line feed and is quoted because it holds a
    // comma and a line break.
    const std::string list = test_support::read_file(work / "error_list.csv");
    EXPECT_THAT(list, ::testing::StartsWith("timestamp,file_path,error\n"));
    EXPECT_THAT(list, HasSubstr(",in/x.docx,\"AI service error: Document processing API error: broken, "
                                "badly\nso\"\n"));
    // Without OUTPUT the trees would be printed, so the program's own lines go to standard error.
    EXPECT_THAT(run->err, HasSubstr("]   Failed: 1\n"));
    // The closing list gives the path as it was passed, while the error line above has just the
    // file name.
    EXPECT_THAT(run->err, HasSubstr("\n  - in/x.docx\n"));
    EXPECT_EQ(run->out, "");
}

TEST_F(QuendaProgram, TimeoutEndsAWaitingJob) {
    work.write("in/slow.docx", "x");
    // The step lasts 20 seconds against a limit of 1, so finishing in under 5 shows that the limit
    // interrupts the wait and is not merely checked once the step is over.
    service.script_status({JobStep::running("processing", std::chrono::seconds(20))});
    const auto start = std::chrono::steady_clock::now();
    auto run = quenda({"-i", "in/slow.docx", "-t", "1"});
    ASSERT_THAT(run, IsOk());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_THAT(run->err, HasSubstr("] ✗ Timeout processing slow.docx: Task timeout after 1 seconds\n"));
    EXPECT_THAT(run->err, HasSubstr("]   Failed: 1\n"));
}

TEST_F(QuendaProgram, APrintedTreeIsAllOfStandardOutput) {
    fs::copy_file(fs::path(QUENDA_FIXTURES) / "simple.pdf", work.mkdir("in") / "doc.pdf");
    auto run = quenda({"-i", "in/doc.pdf"}, {{"QUENDA_MODE", "LOCAL"}});
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    // Standard output is parsed as a whole, so a single stray log line in it would make this fail.
    const auto tree = common::json::parse(run->out);
    ASSERT_THAT(tree, IsOk()) << run->out;
    EXPECT_EQ((*tree)["tree"][0]["text"], "Only line");
    EXPECT_THAT(run->err, HasSubstr("] Found 1 files to process\n"));
    EXPECT_THAT(run->err, HasSubstr("] === JSON for doc.pdf ===\n"));
    EXPECT_THAT(run->err, HasSubstr(" INFO "));
    EXPECT_THAT(run->err, HasSubstr("]   Successful: 1\n"));
}

TEST_F(QuendaProgram, UnreadableDocumentsAreFailuresWithTheirRows) {
    const fs::path in = work.mkdir("in");
    for (const char* name : {"locked.pdf", "truncated.pdf"}) {
        fs::copy_file(fs::path(QUENDA_FIXTURES) / name, in / name);
    }
    {
        // Sparse: refused by its size before a byte is read.
        std::ofstream(in / "huge.pdf").close();
        // 2200 shifted by 20 is 2306867200 bytes, just over the limit of 2147483647. The shift is
        // done in uintmax_t because the result doesn't fit a 32-bit int.
        fs::resize_file(in / "huge.pdf", std::uintmax_t{2200} << 20);
    }
    const auto start = std::chrono::steady_clock::now();
    auto run = quenda({"-i", "in", "-o", "out"}, {{"QUENDA_MODE", "LOCAL"}});
    ASSERT_THAT(run, IsOk());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run->exit_code, 0) << run->err;
    // The list's field is quoted where the text holds a comma.
    const std::pair<const char*, std::string> cases[] = {
        {"huge.pdf", "IO error: file too large: "},
        {"locked.pdf",
         "Doc parse error: No doc tree found: Failed to parse document: parse_file returned "
         "null: password required"},
        {"truncated.pdf",
         "Doc parse error: No doc tree found: Failed to parse document: parse_file returned "
         "null: damaged PDF: no pages found"},
    };
    const std::string list = test_support::read_file(work / "error_list.csv");
    // The expected texts are beginnings of messages. The one for huge.pdf goes on to contain a
    // comma, so its CSV field must open with a quote; the closing quote is checked after the loop.
    for (const auto& [name, text] : cases) {
        EXPECT_THAT(run->err, HasSubstr("] ✗ Error processing " + std::string(name) + ": " + text)) << name;
        const std::string field = std::string(name) == "huge.pdf" ? "\"" + text : text;
        EXPECT_THAT(list, HasSubstr(",in/" + std::string(name) + "," + field)) << name;
        EXPECT_FALSE(fs::exists(work / "out" / (fs::path(name).stem().string() + ".json"))) << name;
    }
    EXPECT_THAT(list, HasSubstr("huge.pdf has 2306867200 bytes, the limit is 2147483647\"\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Successful: 0\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Failed: 3\n"));
}

TEST_F(QuendaProgram, AnOutputThatCannotBeWrittenIsAFailure) {
    work.write("in/a.docx", "x");
    service.result([](const std::string&) { return Reply(200, kTree); });
    // The reply is good, so writing is the step that fails. Unlike an output directory for a
    // batch, the missing parents of an output file are not created.
    auto run = quenda({"-i", "in/a.docx", "-o", "missing/dir/out.json"});
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_THAT(run->err, HasSubstr("] ✗ Error processing a.docx: create temporary file for "
                                    "missing/dir/out.json: No such file or directory"));
    // This message has no comma, quote or line break, so its field stands unquoted.
    EXPECT_THAT(
        test_support::read_file(work / "error_list.csv"),
        HasSubstr(",in/a.docx,create temporary file for missing/dir/out.json: No such file or directory\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Successful: 0\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Failed: 1\n"));
    EXPECT_THAT(run->out, HasSubstr("\n  - in/a.docx\n"));
    EXPECT_FALSE(fs::exists(work / "missing"));
}

// Any byte but a line feed below 0x20, DEL included, that the program wrote itself.
std::string raw_controls(const std::string& out) {
    std::string found;
    // The bytes must be unsigned: where char is signed, the UTF-8 bytes of "✓" would be negative
    // and would count as below 0x20.
    for (unsigned char c : out) {
        if ((c < 0x20 && c != '\n') || c == 0x7f) {
            found += fmt::format("\\x{:02x}", c);
        }
    }
    return found;
}

TEST_F(QuendaProgram, HostileNamesAreEscapedInEveryLine) {
    // The literal is split because a hex escape takes in every hex digit that follows: "\x07e"
    // would be the single character 0x7e instead of a bell and an "e".
    const std::string hostile =
        "a\nb\rc\x1b[2Jd\x07"
        "e";
    work.write("in/" + hostile + ".docx", "x");
    (void)work.mkdir("out");
    service.result([](const std::string&) { return Reply(200, kTree); });

    auto saved = quenda({"-i", "in", "-o", "out"});
    ASSERT_THAT(saved, IsOk());
    EXPECT_EQ(saved->exit_code, 0) << saved->err;
    // Escaping is for display alone; the file on disk keeps the raw name.
    EXPECT_TRUE(fs::exists(work / "out" / (hostile + ".json")));
    const std::string shown = "a\\nb\\rc\\x1b[2Jd\\x07e";
    EXPECT_THAT(saved->out, HasSubstr("] Processing: " + shown + ".docx (1/1)\n"));
    EXPECT_THAT(saved->out, HasSubstr("] ✓ JSON saved: out/" + shown + ".json\n"));

    // A second run that must fail, since the error line and the closing list of failed files also
    // print the name.
    auto failed = quenda({"-i", "in/" + hostile + ".docx", "-o", "missing/dir/out.json"});
    ASSERT_THAT(failed, IsOk());
    EXPECT_THAT(failed->err, HasSubstr("] ✗ Error processing " + shown + ".docx: "));
    EXPECT_THAT(failed->out, HasSubstr("\n  - in/" + shown + ".docx\n"));

    // Scans both streams of both runs in full, which also covers lines that no match above names.
    for (const auto* run : {&*saved, &*failed}) {
        EXPECT_EQ(raw_controls(run->out), "") << run->out;
        EXPECT_EQ(raw_controls(run->err), "") << run->err;
    }
}

TEST_F(QuendaProgram, SettingsAndCommandLineErrors) {
    work.write("in/a.pdf", "x");
    // The setting is rejected even in local mode, so the configuration is checked there too.
    auto bad = quenda({"-i", "in/a.pdf"}, {{"QUENDA_POLL_INTERVAL", "x"}, {"QUENDA_MODE", "LOCAL"}});
    ASSERT_THAT(bad, IsOk());
    EXPECT_THAT(bad->err,
                HasSubstr("AI service error: Failed to load configuration: invalid digit found in string"));
    auto empty = quenda({"-i", "in/a.pdf"}, {{"QUENDA_POLL_INTERVAL", ""}});
    ASSERT_THAT(empty, IsOk());
    EXPECT_THAT(empty->err,
                HasSubstr("Failed to load configuration: cannot parse integer from empty string"));

    auto none = quenda({});
    ASSERT_THAT(none, IsOk());
    EXPECT_EQ(none->exit_code, 2);
    EXPECT_THAT(none->err, HasSubstr("--input <INPUT>"));
    auto version = quenda({"-V"});
    ASSERT_THAT(version, IsOk());
    EXPECT_EQ(version->out, "quenda 0.1.0\n");
    // Malformed arguments end with exit code 2. 18446744073709551616 is 2 to the power of 64, one
    // more than an unsigned 64-bit number can hold, and the last case gives the same flag twice.
    // Each list has four entries, so args[3] names the failing case.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-i", "a", "-c", "3x"},
                                                 {"-i", "a", "-c", ""},
                                                 {"-i", "a", "-c", "18446744073709551616"},
                                                 {"-i", "a", "-m", "-m"}}) {
        auto r = quenda(args);
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->exit_code, 2) << args[3];
    }
    // Zero is a well-formed number, so it passes the parser and is refused afterwards, with exit
    // code 1 instead of 2.
    auto zero = quenda({"-i", "in", "-n", "0"});
    ASSERT_THAT(zero, IsOk());
    EXPECT_EQ(zero->exit_code, 1);
    EXPECT_EQ(zero->err, "Error: --max-concurrent must be at least 1\n");

    // ".env.local" in a parent directory is read; the environment wins over it.
    work.write(".env.local", "QUENDA_MAX_RETRIES=0\nQUENDA_URL=http://127.0.0.1:1\n");
    work.write("deeper/in/b.docx", "x");
    // Built by hand because the run must start in "deeper", below the directory that holds the
    // settings file.
    test_support::ProgramRun run(QUENDA_BIN, {"-i", "in/b.docx"});
    run.cwd = work / "deeper";
    run.env = {{"NO_COLOR", "1"}, {"QUENDA_URL", service.url()}};
    // With QUENDA_MAX_RETRIES out of the environment, the 0 can come from the settings file alone.
    // The URL is set in both places, and the environment's must win for the job to reach the fake.
    run.env_remove = {"QUENDA_MAX_RETRIES", "QUENDA_MODE"};
    auto env_local = test_support::run_program(run);
    ASSERT_THAT(env_local, IsOk());
    EXPECT_THAT(env_local->err, HasSubstr("Document processing timed out after maximum retries"));
}

TEST_F(QuendaProgram, OneOutputFileNeverTakesTwoResults) {
    work.write("in/report.pdf", "x");
    work.write("in/report.docx", "y");
    service.result([](const std::string&) { return Reply(200, kTree); });
    auto run = quenda({"-i", "in", "-o", "out"});
    ASSERT_THAT(run, IsOk());
    // Both inputs map to out/report.json. One is saved and the other fails instead of overwriting
    // it; which of them wins is left open.
    EXPECT_THAT(run->err, HasSubstr("Output file already written in this run: out/report.json"));
    EXPECT_THAT(run->out, HasSubstr("]   Successful: 1\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Failed: 1\n"));
}

TEST_F(QuendaProgram, MarkdownOfOneDocumentToANewFile) {
    work.write("in/a.docx", "x");
    service.result([](const std::string&) { return Reply(200, kTree); });
    auto run = quenda({"-i", "in/a.docx", "-m", "-o", "out.md"});
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_THAT(run->out, HasSubstr("] ✓ Markdown saved: out.md\n"));
    EXPECT_THAT(test_support::read_file(work / "out.md"), HasSubstr("Hello"));
}

TEST_F(QuendaProgram, LocalModeParsesPdfsOfAnyCaseHereAndSendsTheRestAway) {
    const fs::path in = work.mkdir("in");
    fs::copy_file(fs::path(QUENDA_FIXTURES) / "simple.pdf", in / "doc.pdf");
    fs::copy_file(fs::path(QUENDA_FIXTURES) / "simple.pdf", in / "REPORT.PDF");
    work.write("in/notes.docx", "x");
    service.result([](const std::string&) { return Reply(200, kTree); });
    auto run = quenda({"-i", "in", "-o", "out"}, {{"QUENDA_MODE", "LOCAL"}});
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    // The text tells who parsed a document: "Only line" comes from the fixture PDF, "Hello" from
    // the service's reply.
    for (const char* name : {"doc.json", "REPORT.json"}) {
        const std::string local = test_support::read_file(work / "out" / name);
        EXPECT_THAT(local, ::testing::StartsWith("{\n  \"citation_blocks\": [],\n  \"tree\": [")) << name;
        EXPECT_THAT(local, HasSubstr("\"text\": \"Only line\"")) << name;
    }
    EXPECT_THAT(test_support::read_file(work / "out/notes.json"), HasSubstr("\"text\": \"Hello\""));
    // Only the Word document went to the service.
    std::size_t uploads = 0;
    for (const auto& arrival : service.arrivals()) {
        uploads += arrival.method == "POST" ? 1 : 0;
    }
    EXPECT_EQ(uploads, 1u);
}

TEST_F(QuendaProgram, TheTimeLimitEndsALocalParseToo) {
    fs::copy_file(fs::path(QUENDA_FIXTURES) / "paper300.pdf", work.mkdir("in") / "long.pdf");
    // A limit of 0 means no time at all, not an unlimited run, so the outcome doesn't depend on
    // how fast the machine parses.
    auto run = quenda({"-i", "in/long.pdf", "-o", "out.json", "-t", "0"}, {{"QUENDA_MODE", "LOCAL"}});
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_THAT(run->err, HasSubstr("] ✗ Timeout processing long.pdf: Task timeout after 0 seconds\n"));
    EXPECT_THAT(test_support::read_file(work / "error_list.csv"),
                HasSubstr(",in/long.pdf,Task timeout after 0 seconds\n"));
    EXPECT_THAT(run->out, HasSubstr("]   Failed: 1\n"));
    // A parse that ran out of time must not leave a result behind.
    EXPECT_FALSE(fs::exists(work / "out.json"));
}

}  // namespace
