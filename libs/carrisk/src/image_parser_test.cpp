/*
 * Checks image::decode on its own and parse_image with a fake OCR engine in place of a real one.
 * The decoder tests feed it fixture files and headers built in memory by huge_png_header and bmp,
 * which announce sizes no fixture could hold. The parser tests follow a picture into the engine
 * and look at the returned text, the log spans and the error prefixes. One of them runs ten
 * threads against a shared byte budget to see that reservations are held through OCR and given
 * back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "image_codec.hpp"
#include "parsers.hpp"
#include "test_support.hpp"

namespace carrisk {
namespace {

using namespace carrisk::testing;

TEST(ImageCodec, KeepsTheSourcesChannelsAndDepth) {
    struct Case {
        std::string file;
        ImageFormat format;
        int channels;
        int depth;
    };
    const std::vector<Case> cases = {
        {"english.png", ImageFormat::Png, 3, 8},     {"grey16.png", ImageFormat::Png, 1, 16},
        {"transparent.png", ImageFormat::Png, 4, 8}, {"english.jpg", ImageFormat::Jpeg, 3, 8},
        {"english.gif", ImageFormat::Gif, 4, 8},     {"english.bmp", ImageFormat::Bmp, 3, 8},
    };
    for (const auto& c : cases) {
        auto picture = image::decode(read_bytes(fixture(c.file)), c.format);
        ASSERT_TRUE(picture.has_value()) << c.file << ": " << picture.error();
        EXPECT_EQ(picture->channels, c.channels) << c.file;
        EXPECT_EQ(picture->depth, c.depth) << c.file;
        // Bytes per pixel are channels times depth over 8: 1 * 16 / 8 = 2 for the 16-bit grey
        // picture, 4 * 8 / 8 = 4 for the transparent one. The width is widened to size_t first, so
        // the product is not computed in a narrower type.
        EXPECT_EQ(picture->pixels.size(), std::size_t{picture->width} * picture->height *
                                              static_cast<std::size_t>(c.channels * c.depth / 8));
    }
}

TEST(ImageCodec, DecodesOnlyTheFormatItIsGiven) {
    auto picture = image::decode(read_bytes(fixture("png_named.jpg")), ImageFormat::Jpeg);
    ASSERT_FALSE(picture.has_value());
    // Only the start is compared; what follows the parenthesis is left open.
    EXPECT_THAT(picture.error(), StartsWith("the content is not a valid Jpeg image ("));
}

// Tables and chunks whose sizes the decoder would trust: writes past its arrays, or a 2 GB buffer for a
// file of a few hundred bytes.
TEST(ImageCodec, RefusesTablesAndChunksOfImpossibleSizes) {
    struct Case {
        std::string file;
        ImageFormat format;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"huffman_counts_past_256.jpg", ImageFormat::Jpeg, "Jpeg decoding failed: bad DHT header"},
        {"huffman_counts_past_256_after_junk.jpg", ImageFormat::Jpeg, "Jpeg decoding failed: bad DHT header"},
        {"huffman_counts_past_256_after_fill.jpg", ImageFormat::Jpeg, "Jpeg decoding failed: bad DHT header"},
        {"chunk_longer_than_file.png", ImageFormat::Png, "Png decoding failed: chunk longer than the file"},
    };
    for (const auto& c : cases) {
        auto picture = image::decode(read_bytes(testdata(c.file)), c.format);
        ASSERT_FALSE(picture.has_value()) << c.file;
        // The whole message is compared, so a file refused for some other reason fails the test.
        EXPECT_EQ(picture.error(), c.error) << c.file;
    }
}

// A PNG header announcing WIDTH x HEIGHT RGBA pixels and no pixel data at all.
std::vector<std::uint8_t> huge_png_header(std::uint32_t width = 15000, std::uint32_t height = 10000) {
    // The 8-byte PNG signature, then the length (13) and type of the IHDR chunk. The 13 bytes are
    // 4 of width, 4 of height and the 5 single-byte fields added below.
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                   0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // PNG integers are big-endian, so the highest byte goes first: 15000 is 0x3A98 and is written
    // as 00 00 3A 98.
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // Bit depth 8 and colour type 6 (RGBA), which makes 4 bytes per pixel; then compression,
    // filter and interlace methods, all 0.
    for (std::uint8_t v : {8, 6, 0, 0, 0})
        b.push_back(v);
    for (int i = 0; i < 4; ++i)
        b.push_back(0);  // CRC, not checked
    return b;
}

TEST(ImageCodec, RefusesPicturesLargerThanTheLimitBeforeDecoding) {
    // 15000 * 10000 * 4 = 600000000 bytes, above the default limit of 512 MiB. As no pixel data
    // follows the header, an attempt to decode first would give a different error than the one
    // expected here.
    auto picture = image::decode(huge_png_header(), ImageFormat::Png);
    ASSERT_FALSE(picture.has_value());
    EXPECT_EQ(
        picture.error(),
        "The image of 15000x10000 pixels needs 600000000 bytes, more than the limit of 536870912 bytes");

    // A limit passed by the caller replaces the default, so even a small fixture can exceed it.
    auto small_limit = image::decode(read_bytes(fixture("english.png")), ImageFormat::Png, 1000);
    ASSERT_FALSE(small_limit.has_value());
    EXPECT_THAT(small_limit.error(), HasSubstr("more than the limit of 1000 bytes"));
}

// A BMP of WIDTH x HEIGHT pixels (a negative height: stored top-down) of BPP bits, with the rows given.
std::vector<std::uint8_t> bmp(std::int32_t width, std::int32_t height, int bpp,
                              const std::vector<std::uint8_t>& rows = {}) {
    std::vector<std::uint8_t> b = {'B', 'M'};
    // Appends the low `bytes` bytes of v, lowest first, as BMP stores its integers: le(54, 4) adds
    // 36 00 00 00.
    const auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The file header: total size, reserved bytes, and the offset of the pixels. That offset is
    // 54, the 14 bytes of this header plus the 40 of the info header that follows.
    le(static_cast<std::uint32_t>(54 + rows.size()), 4);
    le(0, 4);
    le(54, 4);
    le(40, 4);
    le(static_cast<std::uint32_t>(width), 4);
    // The cast keeps the two's complement bits, so a height of -2 is written as FE FF FF FF and
    // reads back as negative.
    le(static_cast<std::uint32_t>(height), 4);
    le(1, 2);
    le(static_cast<std::uint32_t>(bpp), 2);
    // Six zero fields fill the info header up to its 40 bytes; the first is the compression, where
    // 0 means plain uncompressed rows.
    for (int i = 0; i < 6; ++i)
        le(0, 4);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

TEST(ImageCodec, TopDownBitmapsDecodeTopRowFirst) {
    // Rows of 2 pixels in blue, green, red order, padded to 8 bytes: red and blue over green and white.
    const std::vector<std::uint8_t> rows = {0, 0, 255, 255, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0};
    auto picture = image::decode(bmp(2, -2, 24, rows), ImageFormat::Bmp);
    ASSERT_TRUE(picture.has_value()) << picture.error();
    // The sign of the stored height only gives the row order; the picture reports 2, not -2.
    EXPECT_EQ(picture->height, 2u);
    const std::vector<std::uint8_t> rgb(picture->pixels.data(),
                                        picture->pixels.data() + picture->pixels.size());
    // Twelve bytes: the two padding bytes of each row are gone and blue, green, red has become
    // red, green, blue. Rows in the wrong order would put green and white first.
    EXPECT_EQ(rgb, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255, 0, 255, 0, 255, 255, 255}));
}

// Headers the decoder does not size for us, or whose size passes 64 bits, are refused with their size.
TEST(ImageCodec, PicturesPastTheLimitAreRefusedWithTheirRealSize) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        ImageFormat format;
        std::string error;
    };
    // The sizes are 20000 * 20000 * 4, then 20000 * 10000 * 3 with the sign of the height dropped,
    // then 2^31 * 2^31 * 4 = 2^64. The last is one more than 64 bits can hold: a wrapped product
    // would be 0 and would pass the limit.
    const std::vector<Case> cases = {
        {"a PNG the decoder calls too large", huge_png_header(20000, 20000), ImageFormat::Png,
         "The image of 20000x20000 pixels needs 1600000000 bytes, more than the limit of 536870912 bytes"},
        {"a top-down BMP", bmp(20000, -10000, 24), ImageFormat::Bmp,
         "The image of 20000x10000 pixels needs 600000000 bytes, more than the limit of 536870912 bytes"},
        {"a BMP of 2^64 bytes", bmp(INT32_MIN, INT32_MIN, 32), ImageFormat::Bmp,
         "The image of 2147483648x2147483648 pixels needs 18446744073709551616 bytes, more than the limit "
         "of 536870912 bytes"},
    };
    for (const auto& c : cases) {
        auto picture = image::decode(c.bytes, c.format);
        ASSERT_FALSE(picture.has_value()) << c.name;
        EXPECT_EQ(picture.error(), c.error) << c.name;
    }
}

// While it decodes, a picture holds what the decoder holds at its peak; then only its own pixels.
TEST(ImageCodec, TheReservationCoversTheDecodeAndThenThePicture) {
    const auto png = read_bytes(fixture("english.png"));
    // 64 MiB, counted by this test alone, so its totals come from this one decode.
    common::ByteBudget budget(std::size_t{64} << 20);
    auto picture = image::decode(png, ImageFormat::Png, image::kAllocationLimit, &budget);
    ASSERT_TRUE(picture.has_value()) << picture.error();
    EXPECT_EQ(picture->reservation.bytes(), picture->pixels.size());
    // Equal to the picture's own reservation, so nothing taken for the decoding itself is still
    // held.
    EXPECT_EQ(budget.reserved(), picture->pixels.size());
    // A lower bound, not an exact figure: two copies of the pixels plus the encoded input.
    EXPECT_GE(budget.peak(), 2 * picture->pixels.size() + png.size());
}

TEST(ImageCodec, SixteenBitGreyIsWrittenBackUnchanged) {
    TempDir dir;
    auto picture = image::decode(read_bytes(fixture("grey16.png")), ImageFormat::Png);
    ASSERT_TRUE(picture.has_value());
    auto saved = ocr::save_image_png(*picture, dir.path());
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    ASSERT_EQ(saved->paths, std::vector<std::filesystem::path>{dir.path() / "image.png"});
    // The header fields are read straight from the file: signature 8, chunk length 4, type 4,
    // width 4 and height 4 put the bit depth at offset 24 and the colour type at 25.
    const auto written = read_bytes(saved->paths[0]);
    EXPECT_EQ(written[24], 16);  // bit depth
    EXPECT_EQ(written[25], 0);   // grey
    auto again = image::decode(written, ImageFormat::Png);
    ASSERT_TRUE(again.has_value());
    // Comparing every sample catches a writer that mixes up the two bytes of a 16-bit value, which
    // the header checks above would miss.
    EXPECT_EQ(again->pixels, picture->pixels);
}

TEST(ImageParser, PassesThePictureToOcrAndReturnsItsText) {
    TempDir root;
    FakeEngine engine;
    engine.fallback = "text of the picture";
    // Info level is needed: a log::Span registers itself only when info is enabled for its target.
    LogCapture logs(log::Level::info);
    auto text = parse_image(read_bytes(fixture("english.bmp")), ImageFormat::Bmp,
                            testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "text of the picture");
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].path.filename(), "image.png");
    // The comparison is exact, so the parse_image span must be the only one open on this thread
    // when the event is logged.
    bool in_span = false;
    for (const auto& l : logs.lines())
        in_span = in_span || l.spans == "parse_image{format=Bmp}";
    EXPECT_TRUE(in_span);
}

// An engine that reports an error leaves an empty text and one error line in the log; parse_image
// itself does not fail. Compare ErrorsCarryTheirPrefixes, where an output directory that cannot be
// made is an error.
TEST(ImageParser, AFailedRecognitionIsAnEmptySuccess) {
    TempDir root;
    FakeEngine engine;
    engine.answers = {
        {"image.png", tl::unexpected(std::string("Language package not installed!\n\nSee: x"))}};
    LogCapture logs(log::Level::error);
    auto text = parse_image(read_bytes(fixture("english.png")), ImageFormat::Png,
                            testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0].message, HasSubstr(": Language package not installed!"));
}

// Pictures decoded at once, and pages rendered meanwhile, hold their bytes of one budget together: a
// picture's reservation is taken before it is decoded and lasts until its OCR pass has ended.
TEST(ImageParser, PicturesAndPagesDecodedAtOnceStayWithinOneBudget) {
    const auto png = read_bytes(fixture("english.png"));
    // Decoded once without a budget, only to learn how many bytes the picture takes.
    const auto one = image::decode(png, ImageFormat::Png);
    ASSERT_TRUE(one.has_value());
    const std::size_t picture_bytes = one->pixels.size();
    common::ByteBudget budget(2 * picture_bytes + 1000);   // two pictures, not three
    const auto scan = read_bytes(fixture("scanned.pdf"));  // a page larger than the whole budget
    TempDir root;

    // Guards the two vectors below, which the worker threads fill from the engine callback and
    // after parsing.
    std::mutex mutex;
    std::vector<std::size_t> held_during_ocr;
    std::vector<std::string> results;
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&, t] {
            FakeEngine engine;
            engine.fallback = "words";
            engine.on_call = [&](const std::filesystem::path&) {
                // Runs inside the OCR call on the worker's own thread, so budget.reserved() is
                // sampled while that worker's picture must still be held.
                std::lock_guard lock(mutex);
                held_during_ocr.push_back(budget.reserved());
            };
            Context context = testing::fake_context(engine, root.path());
            context.budget = &budget;
            // Threads 4 and 9 parse the PDF, the other eight the PNG. Each has its own engine and
            // context; the budget is what they share.
            auto text = t % 5 == 4 ? parse_pdf(scan, context) : parse_image(png, ImageFormat::Png, context);
            std::lock_guard lock(mutex);
            results.push_back(text ? *text : "failed: " + text.error().to_string());
        });
    }
    // After the joins no worker is left, so the vectors are read without the mutex and every
    // reservation should have ended.
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(results, std::vector<std::string>(10, "words"));
    // Ten engine calls for ten parses: one for each picture and one for each PDF.
    ASSERT_EQ(held_during_ocr.size(), 10u);
    for (const std::size_t held : held_during_ocr)
        EXPECT_GE(held, picture_bytes);
    // The page larger than the budget was reserved as the whole of it.
    EXPECT_EQ(budget.peak(), budget.capacity());
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(ImageParser, ErrorsCarryTheirPrefixes) {
    TempDir root;
    FakeEngine engine;
    auto bad = parse_image(read_bytes(fixture("png_named.jpg")), ImageFormat::Jpeg,
                           testing::fake_context(engine, root.path()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().text, StartsWith("Failed to parse image: "));

    // A regular file stands where a parent directory is needed, so creating "file/ocr" fails
    // whatever rights the test runs with. The temporary stream closes at the end of the statement,
    // before the parse begins.
    std::ofstream(root.path() / "file") << "x";
    auto no_dir = parse_image(read_bytes(fixture("english.png")), ImageFormat::Png,
                              testing::fake_context(engine, root.path() / "file" / "ocr"));
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_THAT(no_dir.error().text, StartsWith("OCR failed: Failed to create output directory: "));
}

}  // namespace
}  // namespace carrisk
