#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessary_mupdf/locked.hpp"
#include "test_support/temp_dir.hpp"

namespace mupdf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kFixtures = QUENDA_FIXTURES;

bool lock_is_free() {
    std::unique_lock guard(lock(), std::try_to_lock);
    return guard.owns_lock();
}

TEST(LockedSteps, BytesThatAreNotAPdfFailAndLeaveTheLockFree) {
    const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'};
    for (const auto& bytes : {std::vector<std::uint8_t>{}, junk}) {
        const auto doc = mupdf_open_pdf_bytes_locked(bytes);
        ASSERT_FALSE(doc);
        EXPECT_THAT(doc.error().to_string(), StartsWith("MuPDF error, code: "));
        EXPECT_TRUE(lock_is_free());
    }
}

TEST(LockedSteps, OpenByPath) {
    struct Case {
        std::string path;
        std::string error;
    };
    const test_support::TempDir dir;
    auto lines = mupdf_open_pdf_path_locked(kFixtures + "/lines.pdf");
    ASSERT_TRUE(lines) << lines.error().to_string();
    auto page = load_page(*lines, 0);
    ASSERT_TRUE(page);
    auto pixmap = mupdf_render_page_locked(*page, Matrix::scale(0.5f), Colorspace::Rgb, false, true);
    ASSERT_TRUE(pixmap);
    const auto png = dir / "page.png";
    ASSERT_TRUE(save_png(*pixmap, png));

    for (const Case& c :
         {Case{png.string(), "invalid PDF document"},
          Case{std::string("lines\0.pdf", 10), "nul byte found in provided data at position: 5"},
          Case{(dir / "missing.pdf").string(), "MuPDF error, code: "}}) {
        const auto doc = mupdf_open_pdf_path_locked(c.path);
        ASSERT_FALSE(doc) << c.path;
        EXPECT_THAT(doc.error().to_string(), StartsWith(c.error));
        EXPECT_TRUE(lock_is_free());
    }
}

TEST(LockedSteps, PagesBoundsRenderingAndStructuredText) {
    std::ifstream in(kFixtures + "/lines.pdf", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    const auto doc = mupdf_open_pdf_bytes_locked(bytes);
    ASSERT_TRUE(doc);
    EXPECT_EQ(mupdf_page_count_locked(*doc).value_or(-1), 2);
    const auto page = load_page(*doc, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page_bounds(*page).value_or(Rect{}), (Rect{0, 0, 595, 842}));
    EXPECT_EQ(page_rotation(*page), 0);

    const auto pixmap = mupdf_render_page_locked(*page, Matrix::scale(2), Colorspace::Gray, true, false);
    ASSERT_TRUE(pixmap);
    const PixmapView view = pixmap_view(*pixmap);
    EXPECT_EQ(view.width, 1190);
    EXPECT_EQ(view.height, 1684);
    EXPECT_EQ(view.components, 2);

    const auto text = mupdf_text_page_locked(*page, 0);
    ASSERT_TRUE(text);
    const auto lines = stext_lines(*text);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[0].chars.size(), std::string("Second page is A4").size());
    EXPECT_EQ((*lines)[0].chars[0].c, U'S');
    EXPECT_EQ((*lines)[0].chars[0].font, "Helvetica");
    EXPECT_EQ((*lines)[1].chars[0].c, U'中');
    EXPECT_NE((*lines)[0].block, (*lines)[1].block);
}

TEST(LockedSteps, ThreadsRenderOneAfterTheOtherWithTheSameResult) {
    std::ifstream in(kFixtures + "/lines.pdf", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    std::vector<std::vector<unsigned char>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            auto doc = mupdf_open_pdf_bytes_locked(bytes);
            auto page = doc ? load_page(*doc, 0) : tl::unexpected(doc.error());
            auto pixmap =
                page ? mupdf_render_page_locked(*page, Matrix::scale(1), Colorspace::Rgb, false, true)
                     : tl::unexpected(page.error());
            if (!pixmap)
                return;
            const PixmapView v = pixmap_view(*pixmap);
            results[i].assign(v.samples, v.samples + v.stride * v.height);
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_FALSE(results[0].empty());
    for (const auto& r : results)
        EXPECT_EQ(r, results[0]);
    EXPECT_TRUE(lock_is_free());
}

}  // namespace
}  // namespace mupdf
