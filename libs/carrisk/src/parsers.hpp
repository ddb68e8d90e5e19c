// The parsers behind the front door, one per document kind.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "carrisk/carrisk.hpp"
#include "context.hpp"

namespace carrisk {

enum class ImageFormat { Png, Jpeg, Gif, Bmp };
std::string_view image_format_name(ImageFormat format);

[[nodiscard]] tl::expected<std::string, DocParseError> parse_pdf(std::span<const std::uint8_t> bytes,
                                                                 const Context& context);
[[nodiscard]] tl::expected<std::string, DocParseError> parse_docx(std::span<const std::uint8_t> bytes);
[[nodiscard]] tl::expected<std::string, DocParseError> parse_image(std::span<const std::uint8_t> bytes,
                                                                   ImageFormat format,
                                                                   const Context& context);

}  // namespace carrisk
