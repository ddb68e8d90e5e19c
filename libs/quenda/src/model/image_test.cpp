/*
 * Checks the image routines on small synthetic pictures whose correct result is known without
 * reference files. Resizing is tested with solid colours and a ramp, the codecs by round trips,
 * and crop and overlay at the borders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quenda/image.hpp"

namespace quenda::image {
namespace {

// Gives every pixel the same colour, so any expected value follows from the arguments.
RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
    }
    return img;
}

// Holds only if the weights add up to 1 at every output position, including the edges. The sizes
// cover enlarging, shrinking, a single pixel, and a wider but lower target.
TEST(Lanczos3, KeepsASolidColourAtEverySize) {
    for (auto [w, h] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1131, 1600}, {7, 3}, {1, 1}, {400, 90}}) {
        auto out = resize_lanczos3(solid(301, 97, 200, 100, 50), w, h);
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->width, w);
        ASSERT_EQ(out->height, h);
        for (std::size_t i = 0; i < out->pixels.size(); i += 3) {
            ASSERT_EQ(out->pixels[i], 200) << w << "x" << h << " at " << i;
            ASSERT_EQ(out->pixels[i + 1], 100);
            ASSERT_EQ(out->pixels[i + 2], 50);
        }
    }
}

// Red rises and blue falls along x while green stays 0, so swapped or mixed channels would show up
// at once.
TEST(Lanczos3, ShrinkingKeepsAHorizontalRampInOrderAndChannelsApart) {
    RgbImage ramp{256, 4, std::vector<std::uint8_t>(256 * 4 * 3)};
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            auto* p = ramp.pixels.data() + (y * 256 + x) * 3;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = 0;
            p[2] = static_cast<std::uint8_t>(255 - x);
        }
    }
    auto out = resize_lanczos3(ramp, 64, 2);
    ASSERT_TRUE(out);
    // At scale 4 neighbouring outputs differ by about 4 levels, enough for strict comparisons
    // despite rounding. The last column is left out of the comparison.
    for (std::uint32_t x = 1; x + 1 < 64; ++x) {
        EXPECT_LT(out->pixels[(x - 1) * 3], out->pixels[x * 3]) << x;
        EXPECT_GT(out->pixels[(x - 1) * 3 + 2], out->pixels[x * 3 + 2]) << x;
        EXPECT_EQ(out->pixels[x * 3 + 1], 0);
    }
    // Coordinate 130 is the border between source columns 129 and 130, so the ideal value is
    // 129.5; the tolerance absorbs the rounding.
    EXPECT_NEAR(out->pixels[32 * 3], 130, 2);  // the centre of output pixel 32 is source x 130
}

TEST(Lanczos3, RefusesEmptySizes) {
    EXPECT_FALSE(resize_lanczos3(RgbImage{}, 10, 10));
    EXPECT_FALSE(resize_lanczos3(solid(2, 2, 0, 0, 0), 0, 10));
}

TEST(ImageCodec, PngRoundTripAndHeaderSize) {
    auto img = solid(5, 3, 1, 2, 3);
    // One differing byte makes the picture non-uniform, so the comparison also notices shifted
    // pixels.
    img.pixels[0] = 250;
    auto png = encode_png(img);
    ASSERT_TRUE(png);
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{5, 3}));
    auto back = decode(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->pixels, img.pixels);
    // Too short for the 24-byte header that png_size needs, and no known format for decode.
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    EXPECT_FALSE(decode(junk));
    EXPECT_FALSE(png_size(junk));
}

TEST(ImageCodec, Base64BothWays) {
    // The lengths cover empty input and remainders of one, two and zero bytes; the last pair
    // covers bytes above 0x7F and the '/' character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
    for (const auto& [plain, coded] : cases) {
        const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64_encode(bytes), coded);
        EXPECT_EQ(base64_decode(coded), bytes);
    }
    // In turn: a length that is not a multiple of four, padding in the second place, and a
    // character after padding.
    EXPECT_FALSE(base64_decode("Zg="));
    EXPECT_FALSE(base64_decode("Z==="));
    EXPECT_FALSE(base64_decode("Zg=a"));
}

TEST(ImageCrop, ClampsToTheImage) {
    const auto img = solid(10, 8, 9, 9, 9);
    // Only 10 - 6 = 4 columns and 8 - 5 = 3 rows remain from that corner.
    const auto c = crop(img, 6, 5, 100, 100);
    EXPECT_EQ(c.width, 4u);
    EXPECT_EQ(c.height, 3u);
    EXPECT_TRUE(crop(img, 20, 20, 5, 5).empty());
    auto canvas = solid(4, 4, 0, 0, 0);
    // The 2x2 image ends exactly at the canvas corner, the last position that fits.
    EXPECT_TRUE(overlay(canvas, solid(2, 2, 1, 1, 1), 2, 2));
    EXPECT_FALSE(overlay(canvas, solid(2, 2, 1, 1, 1), 3, 0));
}

}  // namespace
}  // namespace quenda::image
