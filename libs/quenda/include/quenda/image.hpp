// 8-bit RGB images for the layout model: decoding, PNG encoding, cropping and a Lanczos3 resizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quenda::image {

// Interleaved R, G, B bytes, rows top to bottom.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 3 × width × height

    bool empty() const { return width == 0 || height == 0; }
};

// Largest picture the decoder accepts, in bytes of its decoded form.
inline constexpr std::size_t kDecodeLimit = 512ull * 1024 * 1024;

// A PNG or JPEG (found from its bytes) as 8-bit RGB.
[[nodiscard]] tl::expected<RgbImage, std::string> decode(std::span<const std::uint8_t> bytes);

// The image as PNG bytes.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbImage& image);

// The part of the image at (left, top) of the given size, clamped to the image.
RgbImage crop(const RgbImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width,
              std::uint32_t height);

// Resized to exactly width × height with a separable Lanczos3 convolution.
[[nodiscard]] tl::expected<RgbImage, std::string> resize_lanczos3(const RgbImage& image, std::uint32_t width,
                                                                  std::uint32_t height);

// Copies `src` into `dst` with its top-left pixel at (x, y); fails when it does not fit.
[[nodiscard]] tl::expected<void, std::string> overlay(RgbImage& dst, const RgbImage& src, std::uint32_t x,
                                                      std::uint32_t y);

// Standard Base64 with "=" padding, and back (nothing for text that is not Base64).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Width and height from a PNG's header, or nothing when the bytes are no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png);

}  // namespace quenda::image
