/*
 * Runs parse_pdf on fixture files and on PDFs built in memory, and checks which pages are read,
 * when OCR takes over, what the engine is given and how failures are worded. Each test builds its
 * context around a FakeEngine, whose recorded calls show whether OCR ran and on which image.
 * LogCapture checks the outcomes that only the log tells, such as an early stop or a page that was
 * not drawn.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "parsers.hpp"
#include "test_support.hpp"
#include "test_support/pdf.hpp"

namespace carrisk {
namespace {

using namespace carrisk::testing;

// Colour type byte of a PNG file's IHDR chunk (2: RGB, 6: RGBA) and its width.
struct PngHeader {
    int colour_type;
    std::uint32_t width;
};
// Reads at fixed offsets: the 8-byte signature and the chunk's length and type take bytes 0 to 15,
// so the width is at 16 to 19, highest byte first, and the colour type at 25. A width of 612 is
// stored as 0, 0, 2, 100: 2 * 256 + 100. The file must hold at least 26 bytes, as nothing here
// checks it.
PngHeader png_header(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    const std::uint32_t width = (std::uint32_t{bytes[16]} << 24) | (std::uint32_t{bytes[17]} << 16) |
                                (std::uint32_t{bytes[18]} << 8) | bytes[19];
    return {bytes[25], width};
}

// One blank page of the given size in points, with a correct cross-reference table.
std::vector<std::uint8_t> blank_page_pdf(int width, int height) {
    // References count from 1 in the order of this list: "2 0 R" is the page tree and "3 0 R" the
    // page. The page has no /Contents, so its text layer is empty and parse_pdf goes to OCR.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] >>", width, height)};
    return bytes_of(test_support::pdf_of_objects(objects));
}

TEST(PdfParser, ReadsTenPagesAtMostJoinedWithNothingBetween) {
    TempDir root;
    FakeEngine engine;
    auto text = parse_pdf(read_bytes(fixture("text15.pdf")), testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    for (int i = 0; i < 15; ++i) {
        // Markers count from 00, so the tenth and last page read carries 09.
        const std::string marker = fmt::format("MARKER-PAGE-{:02}", i);
        if (i < 10) {
            EXPECT_THAT(*text, HasSubstr(marker));
        } else {
            EXPECT_THAT(*text, Not(HasSubstr(marker)));
        }
    }
    // Below the text limit, so it is the page limit and not the length that ended the reading.
    EXPECT_LT(text->size(), 2000u);
    // Ten markers of 14 characters make 140 bytes, enough to keep the text layer without OCR.
    EXPECT_TRUE(engine.calls.empty());
}

TEST(PdfParser, StopsAfterThePageThatPassesTheLimit) {
    TempDir root;
    FakeEngine engine;
    LogCapture logs(log::Level::info);
    auto text =
        parse_pdf(read_bytes(fixture("long_first_page.pdf")), testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    // The first page alone passes the limit of 1999 bytes, so the loop ends before the second is
    // loaded.
    EXPECT_GT(text->size(), 1999u);
    EXPECT_THAT(*text, Not(HasSubstr("SECOND-PAGE-MARKER")));
    // The logged page number counts from 0, and the logged length is that of the returned text:
    // nothing is cut off at the limit.
    EXPECT_TRUE(
        logs.has(log::Level::info, fmt::format("Got enough text until page_no: 0, len: {}", text->size())));
}

// TeX's default encoding draws each accent as a glyph of its own over the letter (testdata/accents.tex).
TEST(PdfParser, AccentsDrawnOverLettersBecomeAccentedLetters) {
    TempDir root;
    FakeEngine engine;
    auto text = parse_pdf(read_bytes(testdata("accents.pdf")), testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_THAT(*text, HasSubstr("München ist für Größe bekannt."));
    // No single code point exists for q with a caron, so there the combining mark stays behind its
    // letter.
    EXPECT_THAT(*text, HasSubstr("Café crème, fête, señor, garçon, Čapek, Ångström, ā, naïve, q\u030C."));
    // An accent beside a character rather than over a letter stays as it is.
    EXPECT_THAT(*text, HasSubstr("code xˆ2 stay."));
    // In small type the accent ends a line of its own before its letter's.
    EXPECT_THAT(*text, HasSubstr("In small type the accent stands apart: Österreich, Ärger, École."));
}

// A page whose lines were drawn from the last one up reads from its first line down.
TEST(PdfParser, LinesDrawnBottomUpAreReadTopDown) {
    std::string content;
    // Together over 100 bytes, so the text layer is the answer and OCR stays out of it.
    const std::vector<std::string> lines = {
        "The first line of the page begins a paragraph,", "the second line goes on with it for a while,",
        "and the third line ends the paragraph here.", "A new paragraph stands far below the first one."};
    // PDF's y axis points up, so 700 is the top line. Steps of 14 points keep the first three
    // lines in one paragraph; the gap of 72 sets the last one apart.
    const int ys[] = {700, 686, 672, 600};
    // Writes the line at y = 600 first and the one at 700 last, the reverse of the reading order.
    for (int i = 3; i >= 0; --i) {
        content += fmt::format("BT /F1 11 Tf 72 {} Td ({}) Tj ET\n", ys[i], lines[i]);
    }
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content)};
    TempDir root;
    FakeEngine engine;
    auto text = parse_pdf(bytes_of(test_support::pdf_of_objects(objects)),
                          testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    // Each search starts where the line before was found, so a line that comes too early in the
    // text is not found and fails the test.
    std::size_t cursor = 0;
    for (const auto& line : lines) {
        const auto at = text->find(line, cursor);
        ASSERT_NE(at, std::string::npos) << line << " in " << *text;
        cursor = at;
    }
}

TEST(PdfParser, BytesThatAreNoPdfFailWithMuPdfsError) {
    TempDir root;
    FakeEngine engine;
    LogCapture logs(log::Level::error);
    auto text =
        parse_pdf(testing::read_bytes(fixture("mixed.docx")), testing::fake_context(engine, root.path()));
    ASSERT_FALSE(text.has_value());
    // The number after "code: " and the message itself are left open; only the wording around them
    // is fixed.
    EXPECT_THAT(text.error().to_string(),
                StartsWith("Parse error: Load binary to pdf doc failed: MuPDF error, code: "));
    EXPECT_THAT(text.error().text, HasSubstr(", message: "));
    EXPECT_TRUE(logs.has(log::Level::error, "Load binary to pdf doc failed: MuPDF error, code: "));
}

TEST(PdfParser, ScannedPagesGoToOcrRenderedOnWhiteAtTheirPresetScale) {
    struct Case {
        Preset preset;
        int ppi;
        std::uint32_t width;
    };
    // The resolution is 72 times the page scale: 216 is three times 72, and a page 612 points wide
    // becomes 3 * 612 = 1836 pixels. At scale 1 it stays 72 and 612.
    for (const Case c : {Case{Preset::command_line(), 216, 1836}, Case{Preset::desktop(), 72, 612}}) {
        TempDir root;
        FakeEngine engine;
        engine.fallback = "recognised words";
        std::vector<PngHeader> headers;
        // The header has to be read during the call, because the pass deletes its images and their
        // directory before parse_pdf returns.
        engine.on_call = [&](const std::filesystem::path& png) { headers.push_back(png_header(png)); };
        LogCapture logs(log::Level::info);

        auto text = parse_pdf(read_bytes(fixture("scanned.pdf")),
                              testing::fake_context(engine, root.path(), c.preset));

        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, "recognised words");
        ASSERT_EQ(engine.calls.size(), 1u);
        EXPECT_EQ(engine.calls[0].path.filename(), "page_0.png");
        EXPECT_EQ(engine.calls[0].ppi, c.ppi);
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers[0].colour_type, 2);  // RGB, no alpha
        EXPECT_EQ(headers[0].width, c.width);
        EXPECT_TRUE(logs.has(log::Level::info, "Some pages can't be read from pdf object, need OCR"));
    }
}

TEST(PdfParser, APageTooLargeToReadIsNotDrawn) {
    // The small page is the control: 612 * 612 * 3 = 1123632 bytes fit the limit, so it is drawn
    // and read once. The large one needs 14400 * 14400 * 3 = 622080000 bytes and never reaches the
    // engine.
    struct Case {
        int side;
        std::size_t engine_calls;
    };
    // At the desktop's scale a 14400 pt square is 14400 x 14400 RGB pixels, past the picture limit.
    for (const Case c : {Case{612, 1}, Case{14400, 0}}) {
        TempDir root;
        FakeEngine engine;
        LogCapture logs(log::Level::error);
        auto text = parse_pdf(blank_page_pdf(c.side, c.side),
                              testing::fake_context(engine, root.path(), Preset::desktop()));
        // A page that is not drawn is no error: the pass goes on without an image for it and ends
        // with an empty text.
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, "");
        EXPECT_EQ(engine.calls.size(), c.engine_calls) << c.side;
        // Compares the log with the case, so the small page must also leave this message out.
        EXPECT_EQ(
            logs.has(log::Level::error,
                     "Failed to convert page 0 to pixmap: the page of 14400x14400 pixels needs 622080000 "
                     "bytes, more than the limit of 536870912 bytes"),
            c.engine_calls == 0);
    }
}

TEST(PdfParser, OcrTextReplacesAShortTextLayerEvenWhenEmpty) {
    TempDir root;
    FakeEngine engine;
    auto text = parse_pdf(read_bytes(fixture("short_text.pdf")), testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value());
    // The engine has no answer set and reads nothing; the few words of the text layer are not
    // brought back.
    EXPECT_EQ(*text, "");
    EXPECT_EQ(engine.calls.size(), 1u);
}

TEST(PdfParser, ADocumentWithoutPagesRunsAnEmptyOcrPass) {
    TempDir root;
    FakeEngine engine;
    // With a count of 0 the page loop does not run, the empty text falls below the OCR threshold,
    // and the pass finds no image to read.
    auto text = parse_pdf(read_bytes(fixture("no_pages.pdf")), testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(engine.calls.empty());
}

// Their pages would render blank and OCR would make up a text from them.
TEST(PdfParser, LockedAndDamagedFilesFailWithTheirReasonAndNeverReachOcr) {
    // One file for each check: the password query, a repaired file with no pages, and the
    // missing-page test, where index 0 is reported as page 1.
    const std::pair<const char*, const char*> cases[] = {
        {"locked.pdf", "password required"},
        {"cut_page_tree.pdf", "damaged PDF: no pages found"},
        {"lost_pages.pdf", "damaged PDF: page 1 is missing"},
    };
    for (const auto& [name, reason] : cases) {
        for (const Preset& preset : {Preset::command_line(), Preset::desktop()}) {
            TempDir root;
            FakeEngine engine;
            // If OCR were reached, parse_pdf would succeed with this text and the assertion below
            // would fail.
            engine.fallback = "made-up text";
            auto text =
                parse_pdf(read_bytes(fixture(name)), testing::fake_context(engine, root.path(), preset));
            ASSERT_FALSE(text.has_value()) << name;
            EXPECT_EQ(text.error(), DocParseError::parse(reason)) << name;
            EXPECT_TRUE(engine.calls.empty()) << name;
        }
    }
}

// An owner password only restricts what may be done with a file; opening it takes no password, so
// the text layer is read as usual.
TEST(PdfParser, AnOwnerPasswordAloneDoesNotStopReading) {
    TempDir root;
    FakeEngine engine;
    auto text =
        parse_pdf(read_bytes(fixture("owner_locked.pdf")), testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_THAT(*text, HasSubstr("MARKER-PAGE-00"));
    EXPECT_TRUE(engine.calls.empty());
}

TEST(PdfParser, AFailedOcrPassIsLoggedAndReturnedWithoutPrefix) {
    FakeEngine engine;
    Context context = testing::fake_context(engine, "/");
    // Without a root the pass fails before it makes a directory, so the "/" above is not written
    // to.
    context.ocr_root.reset();
    LogCapture logs(log::Level::error);
    auto text = parse_pdf(read_bytes(fixture("scanned.pdf")), context);
    ASSERT_FALSE(text.has_value());
    // The returned error carries the pass's own message; "Failed to extract text by ocr" goes to
    // the log alone.
    EXPECT_EQ(text.error(), DocParseError::parse("Failed to get cache directory"));
    EXPECT_TRUE(logs.has(log::Level::error, "Failed to extract text by ocr : Failed to get cache directory"));
}

TEST(PdfParser, ThreadsExtractAtTheSameTime) {
    TempDir root;
    const auto bytes = read_bytes(fixture("text15.pdf"));
    // Sized before the threads start, so the elements stay in place while each thread writes to
    // its own.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&] {
            // An engine for each thread, so that the threads share only the input bytes, the
            // directory and the parser's own state.
            FakeEngine engine;
            for (int i = 0; i < 5; ++i)
                r = parse_pdf(bytes, testing::fake_context(engine, root.path())).value_or("failed");
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, results[0]);
    // Equal results alone would also hold if every call had failed, so the last page read is
    // looked for as well.
    EXPECT_THAT(results[0], HasSubstr("MARKER-PAGE-09"));
}

}  // namespace
}  // namespace carrisk
