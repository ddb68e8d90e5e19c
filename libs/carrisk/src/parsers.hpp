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
// The text of a DOCX package's main document part, parsed in place. `truncated`: the part was cut at the
// size cap, so its end may break off mid-element. The error is the reason alone, without the DOCX prefix.
[[nodiscard]] tl::expected<std::string, std::string> document_xml_text(std::span<char> xml, bool truncated,
                                                                       std::string_view part_name);
[[nodiscard]] tl::expected<std::string, DocParseError> parse_image(std::span<const std::uint8_t> bytes,
                                                                   ImageFormat format,
                                                                   const Context& context);

}  // namespace carrisk
