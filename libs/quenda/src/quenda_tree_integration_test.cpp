/*
 * Tests the path from a PDF to its document tree, on fixture files and with the real programs.
 * Some tests start the quenda-tree program and read its output, its log and its exit code; others
 * call the pipeline or single stages inside the test process, where the number of threads can be
 * set. mutool, pdftotext and nm are run through the same helper and serve as independent
 * references for line boxes, words and exported symbols. The outputs are mostly compared exactly,
 * so a change in the order of stages, in number formatting or in error texts shows up here.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <common/json.hpp>
#include <common/log.hpp>

#include "quenda/merge_tools.hpp"
#include "quenda/pipeline.hpp"
#include "stages/stages.hpp"
#include "test_support/matchers.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace quenda {
namespace {

using test_support::IsOk;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The path comes from the build as a macro, like the program and library paths used below.
const std::filesystem::path kFixtures = QUENDA_FIXTURES;

// Runs a program, quenda-tree unless another is named, with a controlled environment. If it cannot
// be run at all, the test is marked as failed and an empty result is returned, so callers can go
// on to read its fields.
test_support::ProgramResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                std::filesystem::path program = QUENDA_TREE_EXE) {
    test_support::ProgramRun r(std::move(program), std::move(args));
    r.env = std::move(env);
    // Values from the developer's shell must not choose the library or change the log. HOLLIN_LIB
    // comes off the list when the caller passes one, so that a single name is not both set and
    // removed.
    r.env_remove = {"HOLLIN_LIB", "QUENDA_LOG"};
    if (r.env.count("HOLLIN_LIB") != 0)
        r.env_remove = {"QUENDA_LOG"};
    auto result = test_support::run_program(r);
    EXPECT_THAT(result, IsOk());
    return result.value_or(test_support::ProgramResult{});
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty vector and no
// error, so a wrong fixture name shows up only in the pipeline.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the log lines of the pipeline's own target and cuts off everything up to the message,
// which is where time and level would stand. Other lines on the error stream are passed over.
std::vector<std::string> stage_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("quenda::pipeline::pipeline_impl: ");
        // 33 is the length of the target with its colon and space; the two have to change
        // together.
        if (at != std::string::npos)
            out.push_back(line.substr(at + 33));
    }
    return out;
}

// The twelve messages of a complete run, in the order the stages run. The names are those the
// stages log, which is why two styles are mixed.
std::vector<std::string> six_pairs() {
    std::vector<std::string> out;
    for (const char* name : {"ExtractParagraphStage", "detect_layout", "SanitizeTextStage",
                             "MergeParagraphStage", "rectification_attr", "build_output"}) {
        out.push_back(std::string("Starting stage: ") + name);
        out.push_back(std::string("Completed stage: ") + name);
    }
    return out;
}

// The line boxes of `mutool draw -F stext`, page by page.
std::vector<std::pair<int, std::array<float, 4>>> mutool_lines(const std::filesystem::path& pdf) {
    const auto r = run({"draw", "-q", "-F", "stext", "-o", "-", pdf.string()}, {}, "/usr/bin/mutool");
    std::vector<std::pair<int, std::array<float, 4>>> out;
    // Each page tag raises the number before its lines are read, so the first page is 0, as in the
    // parser's records.
    int page = -1;
    std::istringstream in(r.out);
    // Takes the four numbers of a line's box from the opening tag. The text is read line by line,
    // so the tag has to begin and end its box on one line of output.
    const std::regex box(R"re(<line bbox="([^ ]+) ([^ ]+) ([^ ]+) ([^ "]+)")re");
    for (std::string line; std::getline(in, line);) {
        if (line.find("<page ") != std::string::npos)
            ++page;
        std::smatch m;
        if (std::regex_search(line, m, box))
            out.push_back({page, {std::stof(m[1]), std::stof(m[2]), std::stof(m[3]), std::stof(m[4])}});
    }
    return out;
}

TEST(QuendaTreePipeline, NodesCarryMutoolsLineBoxesAndTheirPages) {
    // The parser's records are MuPDF's lines: each box equals `mutool draw -F stext`'s line box.
    const auto parsed = run({"parse", (kFixtures / "lines.pdf").string()});
    ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
    const auto expected = mutool_lines(kFixtures / "lines.pdf");
    std::vector<common::json::Json> records;
    std::istringstream lines(parsed.out);
    std::string header;
    // The first line of the parser's output is a header and not a record, so it is read and
    // dropped.
    std::getline(lines, header);
    for (std::string line; std::getline(lines, line);) {
        auto record = common::json::parse(line);
        ASSERT_THAT(record, IsOk());
        records.push_back(std::move(*record));
    }
    // The records are compared by position, so the counts must agree before the loop indexes both
    // lists.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["pageNo"], expected[i].first) << i;
        const char* keys[] = {"x0", "y0", "x1", "y1"};
        // Both values are read as float and must be equal, with no tolerance: the parser passes on
        // MuPDF's numbers without rounding them again.
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(records[i][keys[k]].get<float>(), expected[i].second[k]) << i << " " << k;
    }

    // The pipeline merges them into paragraphs in reading order, each starting at its first line's box.
    const auto r = run({"pipeline", (kFixtures / "lines.pdf").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(stage_lines(r.err), ElementsAreArray(six_pairs()));
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const auto value = common::json::parse(r.out);
    ASSERT_THAT(value, IsOk());
    EXPECT_TRUE((*value)["citation_blocks"].is_null());
    const auto& nodes = (*value)["tree"];
    // The bold line and the 16 pt one stand out from the 12 pt text: titles of their own.
    struct Text {
        std::string text;
        // The index into mutool's lines of the line this node starts with; its page and box are
        // expected from there.
        std::size_t line;
        std::string type;
    };
    const std::vector<Text> texts = {{"First line of the letter page", 0, "SECTION-TEXT"},
                                     {"A bold line", 1, "SECTION-TITLE"},
                                     {"A centred title line", 2, "SECTION-TITLE"},
                                     {"Rotated margin note", 3, "SECTION-TEXT"},
                                     {"Second page is A4", 4, "SECTION-TEXT"},
                                     {"中文段落", 5, "SECTION-TEXT"}};
    ASSERT_EQ(nodes.size(), texts.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& node = nodes[i];
        const auto& first_line = expected[texts[i].line];
        EXPECT_EQ(node["text"], texts[i].text);
        EXPECT_EQ(node["stage"], "unknown");
        EXPECT_EQ(node["type"], texts[i].type);
        EXPECT_EQ(node["page_no"], first_line.first);
        // The first page is US Letter, 612 by 792 points, and the second is A4, rounded to 595 by
        // 842.
        const float width = first_line.first == 0 ? 612.0f : 595.0f;
        const float height = first_line.first == 0 ? 792.0f : 842.0f;
        EXPECT_EQ(node["display"]["page_width"].get<float>(), width);
        EXPECT_EQ(node["positions"]["page_height"].get<float>(), height);
        // Only the left and top edges of the first box are compared, where the paragraph starts.
        EXPECT_EQ(node["positions"]["bbox"][0][0].get<float>(), first_line.second[0]) << i;
        EXPECT_EQ(node["positions"]["bbox"][0][1].get<float>(), first_line.second[1]) << i;
    }
}

TEST(QuendaTreePipeline, ZeroPagesGiveTheEmptyTree) {
    // A document without pages is a success and not an error: exit code 0 and a tree with no
    // nodes, with citation_blocks still written as null.
    const auto r = run({"pipeline", (kFixtures / "zero-pages.pdf").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"citation_blocks\": null,\n  \"tree\": []\n}\n");
}

TEST(QuendaTreePipeline, UnreadableDocumentsFailInTheFirstStageWithTheirReason) {
    // Each fixture fails for a reason of its own. The one for empty.pdf is given only up to the
    // colon, which leaves the rest of its text open.
    const std::pair<const char*, const char*> cases[] = {
        {"junk.pdf", "damaged PDF: no objects found"},
        {"empty.pdf", "damaged PDF: "},
        {"locked.pdf", "password required"},
        {"truncated.pdf", "damaged PDF: no pages found"},
        {"lost-pages.pdf", "damaged PDF: page 1 is missing"},
    };
    for (const auto& [name, reason] : cases) {
        const auto r = run({"pipeline", (kFixtures / name).string()});
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        const std::string failure =
            std::string("Failed to parse document: parse_file returned null: ") + reason;
        const auto lines = stage_lines(r.err);
        // Exactly two lines, a start and a failure, show that no later stage was begun after the
        // first one failed.
        ASSERT_EQ(lines.size(), 2u) << name << "\n" << r.err;
        EXPECT_EQ(lines[0], "Starting stage: ExtractParagraphStage");
        EXPECT_THAT(lines[1], ::testing::StartsWith("Stage 'ExtractParagraphStage' failed: " + failure));
        // The same reason appears a second time as the program's closing error; the line break in
        // front requires it to start a line of its own.
        EXPECT_THAT(r.err, HasSubstr("\nDoc parse error: No doc tree found: " + failure)) << name;
    }
}

TEST(QuendaTreePipeline, AnOwnerPasswordAloneDoesNotStopReading) {
    // In a PDF the owner password guards permissions, while the user password is the one needed to
    // open the file. This document has only the first, so it must be read without asking, unlike
    // locked.pdf above.
    const auto r = run({"pipeline", (kFixtures / "owner-locked.pdf").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"text\": \"Only line\""));
}

TEST(QuendaTreePipeline, TwoDocumentsShareOnePipeline) {
    // The capture has to exist before the runs, since it supplies the messages compared at the
    // end. Its filter lets through the pipeline's messages from info up.
    common::log::Capture capture("quenda::pipeline=info");
    const Pipeline* first = &shared_pipeline();
    ASSERT_THAT(execute_pipeline(bytes_of(kFixtures / "lines.pdf"), hollin_sys::DocType::Pdf), IsOk());
    ASSERT_THAT(execute_pipeline(bytes_of(kFixtures / "simple.pdf"), hollin_sys::DocType::Pdf), IsOk());
    // The same address before and after means that the second document did not cause a new
    // pipeline to be built.
    EXPECT_EQ(first, &shared_pipeline());
    std::vector<std::string> messages;
    for (const auto& record : capture.records())
        messages.push_back(record.message);
    // Two runs one after the other must log 24 messages, the second twelve a plain repeat of the
    // first. A stage that kept state and skipped work the second time would break this.
    auto expected = six_pairs();
    const auto again = six_pairs();
    expected.insert(expected.end(), again.begin(), again.end());
    EXPECT_THAT(messages, ElementsAreArray(expected));
}

// The pages of one document are read on several threads and joined in page order: the tree of a paper
// of 50 pages read by up to eight readers is the one a single thread reads.
TEST(QuendaTreePipeline, PagesReadOnSeveralThreadsGiveTheOneThreadTree) {
    const auto bytes = bytes_of(kFixtures / "paper.pdf");
    const auto tree_on = [&](int threads) {
        // The arena limits how many threads may join the parallel work started inside execute, so
        // the same call can be run with one thread and then with eight.
        tbb::task_arena arena(threads);
        auto tree = arena.execute([&] { return execute_pipeline(bytes, hollin_sys::DocType::Pdf); });
        EXPECT_THAT(tree, IsOk());
        // A failed run gives an empty string, which the search for the last page below then
        // refuses.
        return tree ? common::json::to_string(DocTree_to_value(std::move(*tree))) : std::string();
    };
    const std::string one = tree_on(1);
    // Pages count from 0, so 49 is the last of the 50. Finding it shows that the single thread got
    // through the whole paper, and two trees cut short in the same way cannot pass as equal.
    EXPECT_THAT(one, HasSubstr("\"page_no\":49,"));
    EXPECT_EQ(tree_on(8), one);
}

// The merge stage builds and splices the blocks of several pages at once and joins across page breaks
// after them: on the paragraphs of the 50-page paper it gives with eight threads what it gives with one.
TEST(QuendaTreePipeline, PagesMergedOnSeveralThreadsGiveTheOneThreadParagraphs) {
    PipelineContext context;
    context.content = bytes_of(kFixtures / "paper.pdf");
    context.doc_type = hollin_sys::DocType::Pdf;
    // The three stages before the merge are run by hand and in their usual order, so the merge
    // gets the paragraphs it would get in the pipeline. Each stage works on what the one before it
    // left in the context.
    ASSERT_TRUE(stages::make_extract_paragraph_stage()->run(context));
    ASSERT_TRUE(stages::make_detect_layout_stage()->run(context));
    ASSERT_TRUE(stages::make_sanitize_text_stage()->run(context));
    // The paragraphs are copied out as plain values. Each merge below wraps them afresh, so what
    // the first run does to its paragraphs cannot reach the second.
    std::vector<Paragraph> read;
    for (const auto& p : context.paragraphs)
        read.push_back(*p.read());
    const auto merged_on = [&](int threads) {
        std::vector<ParagraphRef> paragraphs;
        wrap_paragraph_copies(read, paragraphs);
        tbb::task_arena arena(threads);
        auto lines = arena.execute([&] { return merge_tools::merge_lines(std::move(paragraphs)); });
        EXPECT_THAT(lines, IsOk());
        return lines.value_or(std::string());
    };
    const std::string one = merged_on(1);
    // A line starting with 49 and a tab must be there, so that two empty results cannot count as
    // agreement.
    EXPECT_THAT(one, HasSubstr("\n49\t"));
    EXPECT_EQ(merged_on(8), one);
}

// Counts words split at white space only. Punctuation stays on its word and case matters, so
// "End." and "end" are two words.
std::map<std::string, int> words_of(const std::string& text) {
    std::map<std::string, int> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        ++out[w];
    return out;
}

// The share of `a`'s words (with their counts) that `b` has as well.
double agreement(const std::map<std::string, int>& a, const std::map<std::string, int>& b) {
    long total = 0;
    long common = 0;
    for (const auto& [w, n] : a) {
        total += n;
        const auto it = b.find(w);
        // A word counts as often as both sides have it. With a = {the: 3, cat: 1} and b = {the: 2}
        // the share is 2 of 4, or 0.5. Extra words in b do not lower it, which is why the caller
        // asks in both directions.
        common += it == b.end() ? 0 : std::min(n, it->second);
    }
    // No words at all count as no agreement, so an empty text fails the check and there is no
    // division by zero.
    return total == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(total);
}

TEST(QuendaTreePipeline, PaperWordsAgreeWithPdftotext) {
    const auto tree = execute_pipeline(bytes_of(kFixtures / "paper.pdf"), hollin_sys::DocType::Pdf);
    ASSERT_THAT(tree, IsOk());
    std::string ours;
    for (const auto& node : tree->tree)
        ours += node.text + "\n";
    // The "-" sends pdftotext's text to standard output, where run collects it.
    const auto reference = run({(kFixtures / "paper.pdf").string(), "-"}, {}, "/usr/bin/pdftotext");
    const auto a = words_of(ours);
    const auto b = words_of(reference.out);
    // The first check fails when the tree has words the page does not, such as text read twice;
    // the second fails when the tree has lost words. The 5 per cent leaves room for words the two
    // programs split differently.
    EXPECT_GE(agreement(a, b), 0.95);
    EXPECT_GE(agreement(b, a), 0.95);
    // Merging joins the paper's lines into paragraphs: far fewer nodes than its more than 2000 lines.
    EXPECT_GT(tree->tree.size(), 300u);

    // MuPDF gives a heading's number and its title as two lines; the parser joins them, so no heading
    // loses its number to the noise filter.
    std::map<std::string, int> headings;
    const std::regex heading(R"re((\d+) Section number (\d+))re");
    for (const auto& node : tree->tree) {
        std::smatch m;
        // The whole node must be the heading, with the same number in front and inside, as in "12
        // Section number 12". A node that took in body text, or got the number of another heading,
        // is not counted.
        if (std::regex_match(node.text, m, heading) && m[1] == m[2])
            ++headings[m[1]];
        // rfind with position 0 looks only at the start of the text, so this refuses a node that
        // begins with the title and has no number before it.
        EXPECT_NE(node.text.rfind("Section number ", 0), 0u) << node.text;
    }
    // The keys are the numbers themselves, so a heading that appears twice counts once.
    EXPECT_GT(headings.size(), 100u);
}

TEST(QuendaTreeLibrary, ExportsTheFourEntryPointsAndTheFailureReason) {
    // nm lists the dynamic symbols the library defines, one to a line with the name last. The list
    // must match in full, so a helper symbol that slips out fails the test just as a lost entry
    // point does.
    const auto r = run({"-D", "--defined-only", HOLLIN_LIBRARY}, {}, "/usr/bin/nm");
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        names.push_back(line.substr(line.rfind(' ') + 1));
    // Sorted so that the comparison does not depend on nm's order; the expected names below have
    // to stay in alphabetical order.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAreArray({"graal_attach_thread", "graal_create_isolate", "graal_detach_thread",
                                         "hollin_last_error", "parse_file"}));
}

TEST(QuendaTreeLibrary, FoundBesideTheProgramOrNamedByHollinLib) {
    const test_support::TempDir dir;
    // Program and library are copied into one fresh directory, and run removes HOLLIN_LIB from the
    // environment, so the library has to be found by its place beside the program.
    std::filesystem::copy_file(QUENDA_TREE_EXE, dir / "quenda-tree");
    std::filesystem::copy_file(HOLLIN_LIBRARY, dir / "libhollin.so");
    const auto copied = run({"pipeline", (kFixtures / "simple.pdf").string()}, {}, dir / "quenda-tree");
    EXPECT_EQ(copied.exit_code, 0) << copied.err;
    EXPECT_THAT(copied.out, HasSubstr("\"Only line\""));

    // A HOLLIN_LIB that names nothing must fail in the first stage with the loading error. The
    // expected texts stop after the colon, where the reason begins.
    const auto missing = run({"pipeline", (kFixtures / "simple.pdf").string()},
                             {{"HOLLIN_LIB", (dir / "nothing-here").string()}});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.err,
                HasSubstr("Stage 'ExtractParagraphStage' failed: Failed to parse document: Failed to "
                          "load libhollin: "));
    EXPECT_THAT(missing.err, HasSubstr("Doc parse error: No doc tree found: Failed to parse document: Failed "
                                       "to load libhollin: "));
}

TEST(QuendaTreeViews, TreeAndMarkdownOutputs) {
    const test_support::TempDir dir;
    // The input has no citation_blocks, yet the output writes it as null: the view prints the
    // parsed tree and not the text it was given.
    const auto empty = run({"tree", dir.write("e.json", R"({"tree":[]})").string()});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "{\n  \"citation_blocks\": null,\n  \"tree\": []\n}\n");

    // The numbers show what storing them as float does: 0.1 is written back as 0.10000000149011612
    // and 612 as 612.0. The unknown field score is dropped, the absent base64 becomes null and the
    // keys come out in alphabetical order. The box has three numbers and keeps them, so its length
    // is not forced to four.
    const auto node_file =
        dir.write("n.json", R"({"tree":[{"type":"T","text":"hi","stage":"s","score":9,"page_no":2,
        "positions":{"page_width":612,"page_no":[2],"bbox":[[0.1,1e16,0.00001]],"page_height":792},
        "display":{"top":1,"left":0.1,"right":2,"bottom":3,"page_width":612,"page_height":792}}]})");
    const auto written = run({"tree", node_file.string()});
    EXPECT_EQ(written.exit_code, 0);
    EXPECT_EQ(written.out, R"({
  "citation_blocks": null,
  "tree": [
    {
      "base64": null,
      "display": {
        "bottom": 3.0,
        "left": 0.10000000149011612,
        "page_height": 792.0,
        "page_width": 612.0,
        "right": 2.0,
        "top": 1.0
      },
      "page_no": 2,
      "positions": {
        "bbox": [
          [
            0.10000000149011612,
            1.0000000272564224e16,
            9.999999747378752e-6
          ]
        ],
        "page_height": 792.0,
        "page_no": [
          2
        ],
        "page_width": 612.0
      },
      "stage": "s",
      "text": "hi",
      "type": "T"
    }
  ]
}
)");

    // The first missing field is reported alone on the error stream, and nothing goes to standard
    // output, so a reader of that output never gets half a tree.
    const auto bad = run({"tree", dir.write("b.json", R"({"tree":[{"page_no":1}]})").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "missing field `display`\n");

    const std::string node =
        R"({"display":{"left":0,"top":0,"right":0,"bottom":0,"page_width":0,"page_height":0},
        "positions":{"page_no":[],"bbox":[],"page_width":0,"page_height":0},"stage":"s","text":"%s","type":"%s",
        "page_no":%d})";
    // Fills the template from left to right: each replace takes the first placeholder still there,
    // so text must come before type. A text that itself held "%s" would catch the type.
    const auto make = [&](const char* text, const char* type, int page) {
        std::string out = node;
        out.replace(out.find("%s"), 2, text);
        out.replace(out.find("%s"), 2, type);
        out.replace(out.find("%d"), 2, std::to_string(page));
        return out;
    };
    const std::string doc = "{\"tree\":[" + make("Title", "title", 0) + "," + make("Body", "text", 1) + "," +
                            make("Later", "text", 2) + "]}";
    const auto md_file = dir.write("m.json", doc).string();
    EXPECT_EQ(run({"markdown", md_file}).out, "# Title\n\nBody\n\nLater\n\n");
    // Both minimums have to be met before the output stops. "Title" alone has more than 3
    // characters but covers one page, so "Body" from the second page is still written; then both
    // are met and "Later" is left out.
    EXPECT_EQ(run({"markdown", md_file, "--min-chars", "3", "--min-pages", "2"}).out, "# Title\n\nBody\n\n");
}

}  // namespace
}  // namespace quenda
