// Picture decoding, by the format the first bytes announce (PNG, JPEG, GIF, BMP), else by the size.
#include <cstdint>
#include <cstring>
#include <span>

#include "image_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using carrisk::ImageFormat;
    const auto starts = [&](const char* magic) {
        const std::size_t n = std::strlen(magic);
        return size >= n && std::memcmp(data, magic, n) == 0;
    };
    ImageFormat format = static_cast<ImageFormat>(size % 4);
    if (starts("\x89PNG")) {
        format = ImageFormat::Png;
    } else if (starts("\xff\xd8")) {
        format = ImageFormat::Jpeg;
    } else if (starts("GIF8")) {
        format = ImageFormat::Gif;
    } else if (starts("BM")) {
        format = ImageFormat::Bmp;
    }
    // A small limit keeps each input fast; the limit check itself is part of what runs.
    (void)carrisk::image::decode(std::span(data, size), format, 64u << 20);
    return 0;
}
