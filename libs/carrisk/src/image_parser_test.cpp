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
        EXPECT_EQ(picture->pixels.size(), std::size_t{picture->width} * picture->height *
                                              static_cast<std::size_t>(c.channels * c.depth / 8));
    }
}

TEST(ImageCodec, DecodesOnlyTheFormatItIsGiven) {
    auto picture = image::decode(read_bytes(fixture("png_named.jpg")), ImageFormat::Jpeg);
    ASSERT_FALSE(picture.has_value());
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
        EXPECT_EQ(picture.error(), c.error) << c.file;
    }
}

// A PNG header announcing 15000 x 10000 RGBA pixels (600 MB) and no pixel data at all.
std::vector<std::uint8_t> huge_png_header() {
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                   0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (std::uint32_t v : {15000u, 10000u}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    for (std::uint8_t v : {8, 6, 0, 0, 0})
        b.push_back(v);
    for (int i = 0; i < 4; ++i)
        b.push_back(0);  // CRC, not checked
    return b;
}

TEST(ImageCodec, RefusesPicturesLargerThanTheLimitBeforeDecoding) {
    auto picture = image::decode(huge_png_header(), ImageFormat::Png);
    ASSERT_FALSE(picture.has_value());
    EXPECT_EQ(
        picture.error(),
        "The image of 15000x10000 pixels needs 600000000 bytes, more than the limit of 536870912 bytes");

    auto small_limit = image::decode(read_bytes(fixture("english.png")), ImageFormat::Png, 1000);
    ASSERT_FALSE(small_limit.has_value());
    EXPECT_THAT(small_limit.error(), HasSubstr("more than the limit of 1000 bytes"));
}

TEST(ImageCodec, SixteenBitGreyIsWrittenBackUnchanged) {
    TempDir dir;
    auto picture = image::decode(read_bytes(fixture("grey16.png")), ImageFormat::Png);
    ASSERT_TRUE(picture.has_value());
    auto saved = ocr::save_image_png(*picture, dir.path());
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    ASSERT_EQ(saved->paths, std::vector<std::filesystem::path>{dir.path() / "image.png"});
    const auto written = read_bytes(saved->paths[0]);
    EXPECT_EQ(written[24], 16);  // bit depth
    EXPECT_EQ(written[25], 0);   // grey
    auto again = image::decode(written, ImageFormat::Png);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pixels, picture->pixels);
}

TEST(ImageParser, PassesThePictureToOcrAndReturnsItsText) {
    TempDir root;
    FakeEngine engine;
    engine.fallback = "text of the picture";
    LogCapture logs(log::Level::info);
    auto text = parse_image(read_bytes(fixture("english.bmp")), ImageFormat::Bmp,
                            testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "text of the picture");
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].path.filename(), "image.png");
    bool in_span = false;
    for (const auto& l : logs.lines())
        in_span = in_span || l.spans == "parse_image{format=Bmp}";
    EXPECT_TRUE(in_span);
}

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
    const auto one = image::decode(png, ImageFormat::Png);
    ASSERT_TRUE(one.has_value());
    const std::size_t picture_bytes = one->pixels.size();
    common::ByteBudget budget(2 * picture_bytes + 1000);   // two pictures, not three
    const auto scan = read_bytes(fixture("scanned.pdf"));  // a page larger than the whole budget
    TempDir root;

    std::mutex mutex;
    std::vector<std::size_t> held_during_ocr;
    std::vector<std::string> results;
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&, t] {
            FakeEngine engine;
            engine.fallback = "words";
            engine.on_call = [&](const std::filesystem::path&) {
                std::lock_guard lock(mutex);
                held_during_ocr.push_back(budget.reserved());
            };
            Context context = testing::fake_context(engine, root.path());
            context.budget = &budget;
            auto text = t % 5 == 4 ? parse_pdf(scan, context) : parse_image(png, ImageFormat::Png, context);
            std::lock_guard lock(mutex);
            results.push_back(text ? *text : "failed: " + text.error().to_string());
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(results, std::vector<std::string>(10, "words"));
    ASSERT_EQ(held_during_ocr.size(), 10u);
    for (const std::size_t held : held_during_ocr) {
        EXPECT_GE(held, picture_bytes);
        EXPECT_LE(held, budget.capacity());
    }
    EXPECT_LE(budget.peak(), budget.capacity());
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(ImageParser, ErrorsCarryTheirPrefixes) {
    TempDir root;
    FakeEngine engine;
    auto bad = parse_image(read_bytes(fixture("png_named.jpg")), ImageFormat::Jpeg,
                           testing::fake_context(engine, root.path()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().text, StartsWith("Failed to parse image: "));

    std::ofstream(root.path() / "file") << "x";
    auto no_dir = parse_image(read_bytes(fixture("english.png")), ImageFormat::Png,
                              testing::fake_context(engine, root.path() / "file" / "ocr"));
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_THAT(no_dir.error().text, StartsWith("OCR failed: Failed to create output directory: "));
}

}  // namespace
}  // namespace carrisk
