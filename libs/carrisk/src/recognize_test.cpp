/*
 * Drives the OCR pass with producers that write placeholder files and with a FakeEngine that
 * answers by file name. The engine's on_call hook runs in the middle of a pass, which is how the
 * tests see what is on disk between two images. Two tests fork: one to obtain the id of an ended
 * process, the other to keep a poisoned lock out of this process.
 */
#include "recognize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace carrisk::ocr {
namespace {

using carrisk::testing::FakeEngine;
using carrisk::testing::LogCapture;
using carrisk::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A producer that writes empty files page_0.png ... page_{n-1}.png, as a PDF render would.
Producer pages(int n) {
    // `n` is captured by value, since the producer is called after pages() has returned.
    return [n](const std::filesystem::path& dir) -> tl::expected<Images, PassError> {
        Images images;
        images.ppi = 216;
        for (int i = 0; i < n; ++i) {
            auto path = dir / ("page_" + std::to_string(i) + ".png");
            std::ofstream(path) << "png";
            images.paths.push_back(path);
        }
        return images;
    };
}

TEST(OcrPass, StopsOnceTheTextPassesTheLimitAndDeletesOnlyTheImagesRead) {
    TempDir root;
    FakeEngine engine;
    // 1500 bytes stay under the limit of 1999 and 1500 + 800 = 2300 pass it, so page_2.png is
    // never read.
    engine.answers = {{"page_0.png", std::string(1500, 'a')},
                      {"page_1.png", std::string(800, 'b')},
                      {"page_2.png", std::string(900, 'c')}};
    std::vector<bool> earlier_page_present;
    engine.on_call = [&](const std::filesystem::path& png) {
        // Looked up while the second page is being read: the first must be gone by then, not just
        // at the end of the pass.
        if (png.filename() == "page_1.png")
            earlier_page_present.push_back(std::filesystem::exists(png.parent_path() / "page_0.png"));
    };
    LogCapture logs(log::Level::info);

    auto text = run_pass(pages(3), testing::fake_context(engine, root.path()));

    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(text->size(), 2300u);
    EXPECT_EQ(*text, std::string(1500, 'a') + std::string(800, 'b'));
    ASSERT_EQ(engine.calls.size(), 2u);
    EXPECT_EQ(engine.calls[0].language, "auto");
    EXPECT_EQ(engine.calls[0].ppi, 216);
    EXPECT_EQ(earlier_page_present, std::vector<bool>{false});
    EXPECT_TRUE(logs.has(log::Level::info, "Got enough text by ocr until image: "));
}

TEST(OcrPass, ExactlyTheLimitDoesNotStopButOneByteMoreDoes) {
    struct Case {
        std::size_t first;
        std::size_t expected_calls;
    };
    // The limit is 1999 bytes and the test is "greater than": 1999 lets the second image be read,
    // 2000 stops after the first.
    for (const Case c : {Case{1999, 2}, Case{2000, 1}}) {
        TempDir root;
        FakeEngine engine;
        engine.answers = {{"page_0.png", std::string(c.first, 'x')}, {"page_1.png", std::string("y")}};
        auto text = run_pass(pages(2), testing::fake_context(engine, root.path()));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(engine.calls.size(), c.expected_calls) << c.first;
    }
}

TEST(OcrPass, FailedImagesAreLoggedSkippedAndDeletedAndTextsJoinWithNothingBetween) {
    TempDir root;
    FakeEngine engine;
    engine.answers = {{"page_0.png", std::string("first")},
                      {"page_1.png", tl::unexpected(std::string("engine broke"))},
                      {"page_2.png", std::string("third")}};
    std::vector<bool> failed_image_present;
    engine.on_call = [&](const std::filesystem::path& png) {
        // The next call is the first chance to see that the failed image was deleted as well.
        if (png.filename() == "page_2.png")
            failed_image_present.push_back(std::filesystem::exists(png.parent_path() / "page_1.png"));
    };
    LogCapture logs(log::Level::error);

    auto text = run_pass(pages(3), testing::fake_context(engine, root.path()));

    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "firstthird");
    EXPECT_EQ(engine.calls.size(), 3u);
    EXPECT_EQ(failed_image_present, std::vector<bool>{false});
    // Exactly one line at error level: the failure is reported once, and the pages around it
    // report none.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0].message, StartsWith("Failed to OCR image "));
    EXPECT_THAT(logs.lines()[0].message, HasSubstr("page_1.png: engine broke"));
}

TEST(OcrPass, EachPassWorksInADirectoryOfItsOwnThatIsGoneAfterwards) {
    TempDir root;
    FakeEngine engine;
    std::vector<std::filesystem::path> dirs;
    engine.on_call = [&](const std::filesystem::path& png) { dirs.push_back(png.parent_path()); };
    ASSERT_TRUE(run_pass(pages(1), testing::fake_context(engine, root.path())));
    ASSERT_TRUE(run_pass(pages(1), testing::fake_context(engine, root.path())));

    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_NE(dirs[0], dirs[1]);
    EXPECT_EQ(dirs[0].parent_path(), root.path());
    // The process id in front lets the sweep of another process tell that this directory is in
    // use.
    EXPECT_THAT(dirs[0].filename().string(), StartsWith(std::to_string(getpid()) + "-"));
    EXPECT_FALSE(std::filesystem::exists(dirs[0]));
    // The pass removes its own directory and leaves the shared root in place.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(OcrPass, LeftOversOfEndedProcessesAreSweptAndLivePassesKept) {
    TempDir root;
    // A process id that is certainly free: a child that has been reaped.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Until it is waited for, an ended child stays in the process table and kill would still find
    // it, so its directory would be kept.
    waitpid(child, nullptr, 0);
    const auto dead = root.path() / (std::to_string(child) + "-abcdef");
    // The parent's id rather than this process's own, which the sweep skips before it asks whether
    // the process exists.
    const auto live = root.path() / (std::to_string(getppid()) + "-abcdef");
    const auto stray = root.path() / "page_0.png";
    std::filesystem::create_directories(dead);
    std::filesystem::create_directories(live);
    std::ofstream(stray) << "old";

    FakeEngine engine;
    // The sweep runs while the work directory is being made, so a pass without images is enough.
    ASSERT_TRUE(run_pass(pages(0), testing::fake_context(engine, root.path())));

    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_TRUE(std::filesystem::exists(live));
}

TEST(OcrPass, ReportsDirectoryAndProducerFailures) {
    FakeEngine engine;
    Context no_cache = testing::fake_context(engine, "/");
    no_cache.ocr_root.reset();
    auto a = run_pass(pages(1), no_cache);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message, "Failed to get cache directory");

    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    // "file" is a regular file, so no directory can be made below it.
    auto b = run_pass(pages(1), testing::fake_context(engine, tmp.path() / "file" / "ocr"));
    ASSERT_FALSE(b.has_value());
    EXPECT_THAT(b.error().message, StartsWith("Failed to create output directory: "));

    auto c = run_pass(
        [](const std::filesystem::path&) -> tl::expected<Images, PassError> {
            return tl::unexpected(PassError{"cannot write"});
        },
        testing::fake_context(engine, tmp.path() / "ocr"));
    ASSERT_FALSE(c.has_value());
    // The producer's message comes back as it is, with no prefix from the pass.
    EXPECT_EQ(c.error().message, "cannot write");
    // Each of the three passes fails before its first image is read.
    EXPECT_TRUE(engine.calls.empty());
}

// Runs last in this binary's pass tests: poisoning lasts for the rest of the process, so it runs in a child.
TEST(OcrPass, AFaultInsideAPassPoisonsTheLockForLaterPasses) {
    // Made here: the child leaves through _exit, which runs no destructors.
    TempDir root;
    const pid_t child = fork();
    if (child == 0) {
        FakeEngine engine;
        engine.on_call = [](const std::filesystem::path&) { throw std::runtime_error("boom"); };
        auto first = run_pass(pages(1), testing::fake_context(engine, root.path()));
        // With the hook gone nothing in the second pass throws, so its failure can only come from
        // the poisoned lock.
        engine.on_call = nullptr;
        auto second = run_pass(pages(1), testing::fake_context(engine, root.path()));
        const bool ok =
            !first && first.error().message == "OCR pass failed: boom" && !second &&
            second.error().message == "Failed to acquire lock: poisoned lock: another task failed inside";
        // The result travels as the exit code, because an expectation that failed in the child
        // would not be seen by the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Fails if a signal ended the child, in which case there is no exit code to look at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OcrImageFile, RemovesSpacesFromChineseAndJapaneseOnlyAndTrims) {
    struct Case {
        std::string engine_text;
        std::string expected;
    };
    // The rows cover plain spaces removed from Japanese and Chinese, the wide U+3000 kept between
    // words, English with only its ends trimmed and its inner double space kept, and an empty
    // text.
    const std::vector<Case> cases = {
        {"今日は 良い 天気 です。", "今日は良い天気です。"},
        {"今日は\u3000良い\u3000天気", "今日は\u3000良い\u3000天気"},
        {" 我们 今天 学习 中文\n", "我们今天学习中文"},
        {"  two  words\n", "two  words"},
        {"", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        FakeEngine engine;
        engine.fallback = c.engine_text;
        // No such file is written: the fake engine answers with its fallback whatever the path.
        auto text = ocr_image_file(dir.path() / "image.png", 0, engine);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.expected) << c.engine_text;
    }
}

}  // namespace
}  // namespace carrisk::ocr
