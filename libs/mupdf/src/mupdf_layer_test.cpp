/*
 * Runs the MuPDF wrapper on fixture PDFs and on page trees built in memory, from opening a
 * document through its pages to pixels, text lines and links. The handles depend on each other in
 * that order, so each test checks one step before it uses the result in the next. The threaded
 * tests share the input bytes but open a document per thread, and compare what every thread read.
 * Errors are checked by their text, and several tests also probe that the process lock has been
 * given back.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessary_mupdf/locked.hpp"
#include "test_support/pdf.hpp"
#include "test_support/temp_dir.hpp"

namespace mupdf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kFixtures = QUENDA_FIXTURES;

// Tries the mutex without waiting, and the guard gives it back on return, so the probe leaves it
// as it was. The calling thread must not hold the lock itself, since try_lock by the owner is
// undefined.
bool lock_is_free() {
    std::unique_lock guard(lock(), std::try_to_lock);
    return guard.owns_lock();
}

TEST(LockedSteps, BytesThatAreNotAPdfFailAndLeaveTheLockFree) {
    const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'};
    for (const auto& bytes : {std::vector<std::uint8_t>{}, junk}) {
        const auto doc = mupdf_open_pdf_bytes_locked(bytes);
        ASSERT_FALSE(doc);
        // The prefix shows that MuPDF itself rejected the bytes: a failure raised by the wrapper
        // has its message alone, without a code.
        EXPECT_THAT(doc.error().to_string(), StartsWith("MuPDF error, code: "));
        EXPECT_TRUE(lock_is_free());
    }
}

TEST(LockedSteps, OpenByPath) {
    struct Case {
        std::string path;
        // Compared as a prefix, so a MuPDF error may end in any code and message.
        std::string error;
    };
    const test_support::TempDir dir;
    auto lines = mupdf_open_pdf_path_locked(kFixtures + "/lines.pdf");
    ASSERT_TRUE(lines) << lines.error().to_string();
    auto page = load_page(*lines, 0);
    ASSERT_TRUE(page);
    // Rendering a page supplies a valid file of another format, which MuPDF can open but the
    // wrapper must refuse for its type.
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
    // The fallback of -1 turns an error into a failed comparison instead of an access to a value
    // that is not there.
    EXPECT_EQ(mupdf_page_count_locked(*doc).value_or(-1), 2);
    const auto page = load_page(*doc, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page_bounds(*page).value_or(Rect{}), (Rect{0, 0, 595, 842}));
    EXPECT_EQ(page_rotation(*page), 0);

    const auto pixmap = mupdf_render_page_locked(*page, Matrix::scale(2), Colorspace::Gray, true, false);
    ASSERT_TRUE(pixmap);
    const PixmapView view = pixmap_view(*pixmap);
    // Scale 2 doubles the 595 x 842 points of the page to 1190 x 1684 pixels, and gray with alpha
    // makes 2 components.
    EXPECT_EQ(view.width, 1190);
    EXPECT_EQ(view.height, 1684);
    EXPECT_EQ(view.components, 2);

    const auto text = mupdf_text_page_locked(*page, 0);
    ASSERT_TRUE(text);
    const auto lines = stext_lines(*text);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    // One entry per character, spaces included and no line end: 17 for this text.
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
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock.
    std::vector<std::vector<unsigned char>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            auto doc = mupdf_open_pdf_bytes_locked(bytes);
            // An error is handed on from step to step, so the single check on the pixmap covers
            // opening, loading and rendering.
            auto page = doc ? load_page(*doc, 0) : tl::unexpected(doc.error());
            auto pixmap =
                page ? mupdf_render_page_locked(*page, Matrix::scale(1), Colorspace::Rgb, false, true)
                     : tl::unexpected(page.error());
            // A failed thread leaves its slot empty, which the comparisons after the join report.
            if (!pixmap)
                return;
            const PixmapView v = pixmap_view(*pixmap);
            // The view only borrows the samples, so they are copied before the pixmap is released
            // at the end of the thread. The stride, not width times components, gives the bytes of
            // a row.
            results[i].assign(v.samples, v.samples + v.stride * v.height);
        });
    }
    for (auto& t : threads)
        t.join();
    // Without this, four failed threads would compare as equal.
    ASSERT_FALSE(results[0].empty());
    for (const auto& r : results)
        EXPECT_EQ(r, results[0]);
    EXPECT_TRUE(lock_is_free());
}

// The characters of every page's lines, read on the calling thread's shared context.
std::vector<std::u32string> page_texts(const Document& doc) {
    // Gives one string per line, with the pages run together and no mark between them. A page that
    // cannot be loaded or read adds nothing, so callers check the number of lines as well. Inside
    // a PrivateContext scope the same calls run on the thread's own context.
    std::vector<std::u32string> out;
    for (int n = 0; n < count_pages(doc).value_or(0); ++n) {
        auto page = load_page(doc, n);
        auto text = page ? text_page(*page, 0) : tl::unexpected(page.error());
        auto lines = text ? stext_lines(*text) : tl::unexpected(text.error());
        for (const auto& line : lines.value_or(std::vector<StextLine>{})) {
            out.emplace_back();
            for (const auto& c : line.chars)
                out.back() += c.c;
        }
    }
    return out;
}

// Threads that read copies of one document on the same bytes, each on a context of its own, read what one
// document read on the shared contexts gives; the bytes are not copied, so they stay the caller's.
TEST(PrivateContexts, CopiesOnTheSameBytesReadTheSameLinesOnManyThreads) {
    std::ifstream in(kFixtures + "/paper.pdf", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    const auto doc = open_pdf(bytes);
    ASSERT_TRUE(doc);
    const auto expected = page_texts(*doc);
    // Guards against a comparison of lists that are empty or nearly so.
    ASSERT_GT(expected.size(), 500u);
    std::vector<std::vector<std::u32string>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            // The second round opens a new private context on a thread whose first one has already
            // ended.
            for (int round = 0; round < 2; ++round) {
                // Declared before the document so that it is destroyed after it: objects made in
                // the scope must be released in it.
                const PrivateContext own;
                if (auto copy = open_pdf_borrowed(bytes))
                    results[i] = page_texts(*copy);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, expected);
    EXPECT_FALSE(open_pdf_borrowed(std::vector<std::uint8_t>{'%', 'P'}));
}

TEST(PdfObjects, LinkAnnotationsWithEveryDestinationForm) {
    const auto doc = mupdf_open_pdf_path_locked(kFixtures + "/links.pdf");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto page = load_page(*doc, 0);
    ASSERT_TRUE(page);
    const auto links = page_link_annotations(*page);
    ASSERT_TRUE(links) << links.error().to_string();
    ASSERT_EQ(links->size(), 5u);
    EXPECT_EQ((*links)[0].rect, (Rect{10, 72, 60, 92}));
    struct Expected {
        std::string uri;
        std::optional<int> page;
    };
    // Pages count from 0, so 1 is the second page. An undefined name keeps its URI but has no
    // page.
    const Expected expected[] = {{"#nameddest=sec1", 1},
                                 {"#nameddest=sec2", 1},
                                 {"#nameddest=missing", std::nullopt},
                                 {"#page=2", 1},
                                 {"https://example.org/", std::nullopt}};
    for (std::size_t i = 0; i < 5; ++i) {
        // For an explicit destination MuPDF writes the URI, which may go on after the page number,
        // so only its start is compared. That number counts from 1: "#page=2" is dest_page 1.
        if (i == 3)
            EXPECT_THAT((*links)[i].uri, StartsWith(expected[i].uri));
        else
            EXPECT_EQ((*links)[i].uri, expected[i].uri);
        EXPECT_EQ((*links)[i].dest_page, expected[i].page) << i;
    }
    const auto second = load_page(*doc, 1);
    ASSERT_TRUE(second);
    // The fallback holds one link, so a failed read is not taken for a page without links.
    EXPECT_TRUE(page_link_annotations(*second).value_or(std::vector<LinkAnnotation>{{}}).empty());
}

// A PDF of `pages` pages whose page tree hangs them from nodes of `per_node` kids below the root; page n
// shows "Page n" and links to page (7 n) mod pages.
std::vector<std::uint8_t> wide_tree_pdf(int pages, int per_node) {
    // Rounded up, so that a last node with fewer kids is still made: 150 pages at 75 per node give
    // 2 nodes, at 5 per node 30.
    const int nodes = (pages + per_node - 1) / per_node;
    // 1 catalog, 2 root, 3 font, then the nodes, then per page its page and content objects.
    const auto node_obj = [](int k) { return 4 + k; };
    // Each page takes two numbers, its content object following it. With 2 nodes, page 0 is object
    // 6 with content 7, and page 1 is object 8.
    const auto page_obj = [&](int n) { return 4 + nodes + 2 * n; };
    // Object k is stored at index k - 1, since object numbers start at 1. That is why a page goes
    // to page_obj(n) - 1 below and its content, numbered one higher, to page_obj(n).
    std::vector<std::string> objects(static_cast<std::size_t>(3 + nodes + 2 * pages));
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    std::string root_kids;
    for (int k = 0; k < nodes; ++k) {
        root_kids += std::to_string(node_obj(k)) + " 0 R ";
        std::string kids;
        const int first = k * per_node;
        const int last = std::min(pages, first + per_node);
        for (int n = first; n < last; ++n)
            kids += std::to_string(page_obj(n)) + " 0 R ";
        objects[static_cast<std::size_t>(node_obj(k) - 1)] = "<< /Type /Pages /Parent 2 0 R /Count " +
                                                             std::to_string(last - first) + " /Kids [" +
                                                             kids + "] >>";
    }
    // The count in the root is that of all pages below it, not of its direct kids.
    objects[1] = "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + root_kids + "] >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (int n = 0; n < pages; ++n) {
        const std::string content = "BT /F 12 Tf 20 20 Td (Page " + std::to_string(n) + ") Tj ET";
        // The parent must be the node that lists this page: with 75 per node, page 75 belongs to
        // node 1. The link of page 149 goes to 1043 mod 150, page 143.
        objects[static_cast<std::size_t>(page_obj(n) - 1)] =
            "<< /Type /Page /Parent " + std::to_string(node_obj(n / per_node)) +
            " 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F 3 0 R >> >> /Contents " +
            std::to_string(page_obj(n) + 1) +
            " 0 R /Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] " + "/Dest [" +
            std::to_string(page_obj(7 * n % pages)) + " 0 R /Fit] >>] >>";
        // The length covers the content alone, not the line breaks that set it off from the stream
        // keywords.
        objects[static_cast<std::size_t>(page_obj(n))] =
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
    }
    const std::string pdf = test_support::pdf_of_objects(objects);
    return {pdf.begin(), pdf.end()};
}

// Wide nodes of the page tree (a flat list of kids, as office programs write it, or wide nodes below a
// narrow root) and narrow ones alike: every page is found by its number, reads its own text, and its link
// names the page it points to, from the document and from each copy on its own context.
TEST(PdfObjects, PagesOfWideAndNarrowTreesAreFoundByNumber) {
    constexpr int kPages = 150;
    // One node with all 150 pages, two nodes of 75, and thirty nodes of 5.
    for (const int per_node : {kPages, 75, 5}) {
        const auto bytes = wide_tree_pdf(kPages, per_node);
        const auto doc = open_pdf(bytes);
        ASSERT_TRUE(doc) << doc.error().to_string();
        ASSERT_EQ(count_pages(*doc).value_or(-1), kPages);
        const auto texts = page_texts(*doc);
        // Each page shows a single line, so equal counts mean that the index of a text is its page
        // number, which the loop below relies on.
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(kPages)) << per_node;
        // The last and first pages, those on both sides of the border between two nodes of 75, and
        // one inside a node.
        for (const int n : {kPages - 1, 0, 74, 75, 76, 3}) {
            const std::string want = "Page " + std::to_string(n);
            EXPECT_EQ(texts[static_cast<std::size_t>(n)], std::u32string(want.begin(), want.end()))
                << per_node;
        }
        const auto check_links = [&](const Document& d) {
            for (const int n : {kPages - 1, 0, 74, 75, 76, 3}) {
                const auto links = page_link_annotations(d, n);
                ASSERT_TRUE(links && links->size() == 1u) << per_node << " page " << n;
                EXPECT_EQ((*links)[0].dest_page, 7 * n % kPages) << per_node << " page " << n;
            }
            // Pages count from 0, so kPages is one past the end and is reported as missing, while
            // the last page is not.
            EXPECT_TRUE(page_missing(d, kPages));
            EXPECT_FALSE(page_missing(d, kPages - 1));
        };
        check_links(*doc);
        // The thread is joined at once, so the references it captures stay valid. Meanwhile the
        // first document remains open on the same bytes.
        std::thread([&] {
            const PrivateContext own;
            const auto copy = open_pdf_borrowed(bytes);
            ASSERT_TRUE(copy);
            check_links(*copy);
        }).join();
    }
}

}  // namespace
}  // namespace mupdf
