/*
 * Starts the layout program as a child process and compares its exit code, standard output and log
 * text with what each subcommand should print. The layout helper starts it with a controlled
 * environment and an optional working directory. Input comes from model and fixture directories
 * that the build passes in as macros, or from pictures and JSON written to a temporary directory.
 * Many cases match printed text literally, tabs and line ends included, so a change of output
 * format has to be made here as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "quenda/image.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace quenda {
namespace {

using ::testing::HasSubstr;

const std::string kModels = QUENDA_TEST_MODELS;
const std::string kFixtures = QUENDA_LAYOUT_FIXTURES;

// Removes the logging variable, and the model path unless the caller sets one, so that settings on
// the machine running the tests do not leak in. If the program cannot be run, the test is marked
// failed and a default result comes back, so callers need no check of their own.
test_support::ProgramResult layout(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                   std::optional<std::filesystem::path> cwd = std::nullopt) {
    test_support::ProgramRun run(QUENDA_LAYOUT_EXE, std::move(args));
    run.env_remove = {"QUENDA_LOG"};
    // This has to be looked up before env is moved into the run below.
    if (!env.count("LAYOUT_MODEL_PATH")) {
        run.env_remove.push_back("LAYOUT_MODEL_PATH");
    }
    run.env = std::move(env);
    run.cwd = std::move(cwd);
    auto result = test_support::run_program(run);
    // The error is read only when the check fails, because the streamed part is skipped on
    // success.
    EXPECT_TRUE(result) << result.error();
    return result ? *result : test_support::ProgramResult{};
}

TEST(QuendaLayoutCli, DetectLetterboxesAnA4Picture) {
    test_support::TempDir dir("quenda-layout-");
    // A white picture with three bytes per pixel.
    image::RgbImage page{1786, 2526, std::vector<std::uint8_t>(1786ull * 2526 * 3, 255)};
    auto png = image::encode_png(page);
    ASSERT_TRUE(png);
    auto file = dir.write("a4.png", std::string(png->begin(), png->end()));
    // The height decides the scale: 1600 / 2526 = 0.6334125. The width becomes 1786 * 0.6334125,
    // about 1131, and half of the remaining 1600 - 1131 = 469 is 234.5, printed as a padding of
    // 234.
    auto r = layout({"detect", file.string(), "--model", kModels + "/contract.onnx"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("model " + kModels +
                                 "/contract.onnx\nimage 1786x2526\n"
                                 "letterbox scale 0.6334125 size 1131x1600 pad 234 0\n"));
}

TEST(QuendaLayoutCli, DetectReportsAFailedPage) {
    auto r = layout({"detect", kFixtures + "/pages3.pdf", "2", "--model", kModels + "/no_output0.onnx"});
    EXPECT_EQ(r.exit_code, 1);
    // The image size is still printed although the model's output is refused, and the error goes
    // to standard output as well.
    EXPECT_THAT(r.out, HasSubstr("image 1800x2400\n"));
    EXPECT_THAT(r.out,
                HasSubstr("error: Failed to process output: the model has no output named \"output0\"\n"));
}

TEST(QuendaLayoutCli, StageKeepsEveryClassAndCutsPictures) {
    auto r = layout({"stage", kFixtures + "/pages3.pdf", "--model", kModels + "/picture.onnx"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The three pages give the same boxes. The cut picture has the measures of its box: 200 - 100
    // = 100 wide and 150 - 100 = 50 high.
    for (int page = 0; page < 3; ++page) {
        EXPECT_THAT(r.out, HasSubstr("page " + std::to_string(page) +
                                     " size 600 800 boxes 2\n100 100 200 150 0.9 6\n50 400 550 600 0.8 1\n"));
        EXPECT_THAT(r.out,
                    HasSubstr("image page " + std::to_string(page) + " box 100 100 200 150 png 100x50\n"));
    }
    // The range 0-2 shows that the three pages went through as one batch.
    EXPECT_THAT(r.err, HasSubstr("Processing batch of pages 0-2"));
}

TEST(QuendaLayoutCli, StageWithoutAModelSaysSoOnceAndRendersNothing) {
    test_support::TempDir dir("quenda-layout-");
    // Nothing is created at this path, so the model cannot be loaded; the stage must still end
    // with exit code 0.
    auto r = layout({"stage", kFixtures + "/pages3.pdf", "--model", (dir / "none").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Failed to load the layout model "));
    // First and last occurrence at the same position means that the message appears once, not once
    // for each page.
    EXPECT_EQ(r.err.find("Failed to load the layout model "),
              r.err.rfind("Failed to load the layout model "));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Failed to process page")));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Processing batch of pages")));
    EXPECT_EQ(r.out, "");
}

TEST(QuendaLayoutCli, CitationsJoinAuthorAndYearLinks) {
    auto apa = layout({"citations", kFixtures + "/citations.pdf", "--join", "apa"});
    EXPECT_EQ(apa.exit_code, 0) << apa.err;
    // The pattern leaves the box coordinates open but fixes the other fields. The last two numbers
    // fit the text as an inclusive range: 3 to 14 covers the 12 characters of the author part, 17
    // to 20 the 4 of the year.
    EXPECT_THAT(apa.out, ::testing::MatchesRegex("layer\tSmith et al., 2019\t1\n"
                                                 "block\tSmith et al.\t0\t[0-9. ]+\t3\t14\n"
                                                 "block\t2019\t0\t[0-9. ]+\t17\t20\n"));
    // Without joining, the same document is no error but prints nothing.
    auto none = layout({"citations", kFixtures + "/citations.pdf", "--join", "none"});
    EXPECT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

TEST(QuendaLayoutCli, ModelFromDotEnvUnlessTheEnvironmentSetsOne) {
    test_support::TempDir dir("quenda-layout-");
    const auto from_file = dir.mkdir("from-file");
    const auto from_env = dir.mkdir("from-env");
    // The different file names let the printed model path show which setting won. Both settings
    // name a directory, and the program finds the model inside it.
    std::filesystem::copy_file(kModels + "/contract.onnx", from_file / "a.onnx");
    std::filesystem::copy_file(kModels + "/contract.onnx", from_env / "b.onnx");
    dir.write(".env", "LAYOUT_MODEL_PATH=" + from_file.string() + "\n");
    // The .env file lies two levels above this working directory, so the program has to search
    // upwards to find it.
    const auto cwd = dir.mkdir("work/deeper");
    const auto png = image::encode_png(image::RgbImage{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 200)});
    ASSERT_TRUE(png);
    const auto picture = dir.write("p.png", std::string(png->begin(), png->end()));

    // The helper removes LAYOUT_MODEL_PATH here, so the model can come only from the .env file.
    auto file = layout({"detect", picture.string()}, {}, cwd);
    EXPECT_EQ(file.exit_code, 0) << file.err;
    EXPECT_THAT(file.out, HasSubstr("model " + (from_file / "a.onnx").string() + "\n"));
    // The .env file is still within reach from the same directory, so this shows that the variable
    // takes precedence.
    auto env = layout({"detect", picture.string()}, {{"LAYOUT_MODEL_PATH", from_env.string()}}, cwd);
    EXPECT_EQ(env.exit_code, 0) << env.err;
    EXPECT_THAT(env.out, HasSubstr("model " + (from_env / "b.onnx").string() + "\n"));
}

TEST(QuendaLayoutCli, SanitizeAndRevisePrintKeptParagraphs) {
    auto revise = layout({"revise", std::string(QUENDA_SOURCE_DIR) + "/testdata/revise-pages.json"});
    EXPECT_EQ(revise.exit_code, 0) << revise.err;
    // Only some of the output lines are pinned here, whereas the sanitize output below is compared
    // whole.
    EXPECT_THAT(revise.out,
                HasSubstr("0\tHEADER\t\tAnnual Report 2023\n1\tSECTION-TEXT\t\tQuarterly Notes\n"));
    EXPECT_THAT(revise.out, HasSubstr("3\tFOOTNOTE\t\t†Corresponding author\n"));
    test_support::TempDir dir("quenda-layout-");
    const auto json = dir.write("s.json", R"({"paragraphs": [
        {"text": "Body \uF06C text", "fontName": "Arial", "x0": 10, "y0": 100, "x1": 500, "y1": 110},
        {"text": "x", "fontName": "Arial", "x0": 10, "y0": 120, "x1": 500, "y1": 130},
        {"text": "1。 概述", "fontName": "Arial", "x0": 10, "y0": 140, "x1": 500, "y1": 150},
        {"text": "12", "fontName": "Arial", "x0": 10, "y0": 700, "x1": 30, "y1": 710},
        {"text": "Body", "fontName": "Arial", "pageNo": 1, "x0": 10, "y0": 100, "x1": 500, "y1": 110},
        {"text": "13", "fontName": "Arial", "pageNo": 1, "x0": 10, "y0": 700, "x1": 30, "y1": 710}]})");
    auto sanitize = layout({"sanitize", json.string()});
    EXPECT_EQ(sanitize.exit_code, 0) << sanitize.err;
    // The first column keeps the input positions, so the three paragraphs left out show as gaps:
    // 0, 2, 4.
    EXPECT_EQ(sanitize.out,
              "0\tSECTION-TEXT\t\tBody ◼ text\n2\tSECTION-TEXT\t\t1。 概述\n4\tSECTION-TEXT\t\tBody\n");
}

// The arguments follow the program name, and out is the complete standard output expected.
struct TextCase {
    std::vector<std::string> args;
    std::string out;
};

TEST(QuendaLayoutCli, TextCommands) {
    // The number after a serial counts UTF-8 bytes of the input, not of the printed form: "1。" is
    // 1 + 3 = 4, and "第12条。" is 3 + 2 + 3 + 3 = 11. Where no serial is found the text is empty and
    // the number is -1.
    const std::vector<TextCase> cases = {
        {{"serial", "1。 概述"}, "1。\t4\n"},
        {{"serial", "第12条。 规定"}, "第十二条\t11\n"},
        {{"serial", "1,000。 item"}, "\t-1\n"},
        {{"serial", "1。 Results", "1。"}, "1。\t4\n"},
        {{"text", "units", "Hello world"}, "2\n"},
        {{"text", "half", "ＡＢ１"}, "AB1\n"},
        {{"text", "cjk", "第1章 总则"}, "第章总则\n"},
        {{"text", "normalize", "⼆\u3000x"}, "二  x\n"},
        {{"chinese", "12345"}, "一万二千三百四十五\n"},
        {{"pattern", "CAPTION_REGEX", "Figure 12 shows"}, "0 9\n"},
        {{"pattern", "CAPTION_REGEX", "Figure12"}, "no match\n"},
    };
    for (const auto& c : cases) {
        auto r = layout(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0];
        // The message reads a second argument, so each case needs at least two.
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    }
}

}  // namespace
}  // namespace quenda
