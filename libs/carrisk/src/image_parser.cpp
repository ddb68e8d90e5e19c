/*
 * Turns the bytes of a picture into text in two steps, image::decode for the pixels, charged to
 * the context's byte budget, then ocr::recognize_image for the words, and gives a failure of
 * either step a prefix that tells which one it was.
 */
#include "image_codec.hpp"
#include "log.hpp"
#include "parsers.hpp"
#include "recognize.hpp"

namespace carrisk {
namespace {
constexpr std::string_view kTarget = "carrisk::file_parser::image";
}

std::string_view image_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "Png";
        case ImageFormat::Jpeg:
            return "Jpeg";
        case ImageFormat::Gif:
            return "Gif";
        case ImageFormat::Bmp:
            return "Bmp";
    }
    return "Png";
}

tl::expected<std::string, DocParseError> parse_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                                     const Context& context) {
    // Lives until the function returns, so events logged on this thread during decoding and
    // recognition carry the format.
    log::Span span(kTarget, "parse_image", {{"format", std::string(image_format_name(format))}});
    auto picture = image::decode(bytes, format, image::kAllocationLimit, context.budget);
    if (!picture)
        return tl::unexpected(DocParseError::parse("Failed to parse image: " + picture.error()));
    auto text = ocr::recognize_image(std::move(*picture), context);
    if (!text)
        return tl::unexpected(DocParseError::parse("OCR failed: " + text.error().message));
    return std::move(*text);
}

}  // namespace carrisk
