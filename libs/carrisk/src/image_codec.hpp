// Picture decoding through stb_image with a forced format and an allocation limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "parsers.hpp"
#include "recognize.hpp"

namespace carrisk::image {

inline constexpr std::size_t kAllocationLimit = 512ull * 1024 * 1024;

// Decodes the bytes as `format` only (no sniffing), keeping the channels and depth the source has (16 bits
// for 16-bit PNG). The decoded size is checked against `limit` before any pixel is decoded and, with a
// budget, reserved from it (waiting for room); the picture holds that reservation.
[[nodiscard]] tl::expected<ocr::Picture, std::string> decode(std::span<const std::uint8_t> bytes,
                                                             ImageFormat format,
                                                             std::size_t limit = kAllocationLimit,
                                                             common::ByteBudget* budget = nullptr);

// A PNG file as 8-bit samples, for the OCR engine.
[[nodiscard]] tl::expected<ocr::Picture, std::string> load_png_8bit(const std::filesystem::path& path);

}  // namespace carrisk::image
