#include "image_codec.hpp"

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

// stb_image is compiled here with internal linkage, so its per-format loaders can be called directly.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace carrisk::image {
namespace {

struct Probe {
    bool matches = false;
    int width = 0;
    int height = 0;
    int channels = 0;
    int depth = 8;
};

void start(stbi__context& s, std::span<const std::uint8_t> bytes) {
    stbi__start_mem(&s, bytes.data(), static_cast<int>(bytes.size()));
}

Probe probe(std::span<const std::uint8_t> bytes, ImageFormat format) {
    Probe p;
    stbi__context s;
    start(s, bytes);
    switch (format) {
        case ImageFormat::Png:
            p.matches = stbi__png_info(&s, &p.width, &p.height, &p.channels) != 0;
            if (p.matches) {
                start(s, bytes);
                p.depth = stbi__png_is16(&s) ? 16 : 8;
            }
            break;
        case ImageFormat::Jpeg:
            p.matches = stbi__jpeg_info(&s, &p.width, &p.height, &p.channels) != 0;
            break;
        case ImageFormat::Gif:
            p.matches = stbi__gif_info(&s, &p.width, &p.height, &p.channels) != 0;
            p.channels = 4;  // every GIF frame decodes to RGBA
            break;
        case ImageFormat::Bmp:
            p.matches = stbi__bmp_info(&s, &p.width, &p.height, &p.channels) != 0;
            break;
    }
    return p;
}

// The decoder trusts the sizes in a JPEG's table segments: a Huffman table whose code counts add up to
// more than 256 symbols is written past the end of its arrays. Every table is checked here first; the
// text names the first bad one.
std::optional<std::string> jpeg_table_problem(std::span<const std::uint8_t> b) {
    if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8)
        return std::nullopt;  // not a JPEG: the decoder says so itself
    std::size_t pos = 2;
    bool in_scan = false;
    while (pos + 1 < b.size()) {
        if (b[pos] != 0xFF) {
            if (!in_scan)
                return std::nullopt;  // not where a marker must be: the decoder refuses it
            ++pos;
            continue;
        }
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xFF) {
            ++pos;  // fill byte
            continue;
        }
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += 2;  // stuffed byte, restart marker or TEM: no length
            continue;
        }
        if (marker == 0xD9)
            return std::nullopt;
        if (pos + 4 > b.size())
            return std::nullopt;  // cut short: the decoder reports it
        const std::size_t length = static_cast<std::size_t>(b[pos + 2]) << 8 | b[pos + 3];
        if (length < 2)
            return std::string("bad segment length");
        const std::size_t body = pos + 4;
        const std::size_t end = pos + 2 + length;
        if (end > b.size())
            return std::nullopt;
        if (marker == 0xC4) {
            for (std::size_t at = body; at < end;) {
                if (end - at < 17)
                    return std::string("bad DHT header");
                if ((b[at] >> 4) > 1 || (b[at] & 15) > 3)
                    return std::string("bad DHT header");
                std::size_t symbols = 0;
                for (std::size_t i = 1; i <= 16; ++i)
                    symbols += b[at + i];
                if (symbols > 256 || end - at - 17 < symbols)
                    return std::string("bad DHT header");
                at += 17 + symbols;
            }
        } else if (marker == 0xDB) {
            for (std::size_t at = body; at < end;) {
                const int precision = b[at] >> 4;
                if (precision > 1 || (b[at] & 15) > 3)
                    return std::string("bad DQT table");
                const std::size_t size = 1 + 64 * static_cast<std::size_t>(precision + 1);
                if (end - at < size)
                    return std::string("bad DQT table");
                at += size;
            }
        } else if ((marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (length < 8 || length != 8 + 3 * static_cast<std::size_t>(b[body + 5]))
                return std::string("bad SOF len");
            for (std::size_t c = 0; c < b[body + 5]; ++c) {
                const std::uint8_t sampling = b[body + 7 + 3 * c];
                const std::uint8_t table = b[body + 8 + 3 * c];
                if ((sampling >> 4) < 1 || (sampling >> 4) > 4 || (sampling & 15) < 1 ||
                    (sampling & 15) > 4 || table > 3)
                    return std::string("bad SOF component");
            }
        } else if (marker == 0xDA) {
            if (length < 3 || length != 6 + 2 * static_cast<std::size_t>(b[body]))
                return std::string("bad SOS len");
            for (std::size_t c = 0; c < b[body]; ++c) {
                const std::uint8_t tables = b[body + 2 + 2 * c];
                if ((tables >> 4) > 3 || (tables & 15) > 3)
                    return std::string("bad SOS component");
            }
            in_scan = true;
        } else if (marker == 0xDD && length != 4) {
            return std::string("bad DRI len");
        }
        pos = end;
    }
    return std::nullopt;
}

std::string reason(std::string_view fallback) {
    const char* r = stbi_failure_reason();
    return r && *r ? std::string(r) : std::string(fallback);
}

}  // namespace

tl::expected<ocr::Picture, std::string> decode(std::span<const std::uint8_t> bytes, ImageFormat format,
                                               std::size_t limit) {
    const std::string_view name = image_format_name(format);
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return tl::unexpected(fmt::format("{} data larger than the decoder accepts", name));
    if (format == ImageFormat::Jpeg) {
        if (auto problem = jpeg_table_problem(bytes))
            return tl::unexpected(fmt::format("{} decoding failed: {}", name, *problem));
    }
    const Probe p = probe(bytes, format);
    if (!p.matches)
        return tl::unexpected(
            fmt::format("the content is not a valid {} image ({})", name, reason("unknown format")));
    const std::size_t needed = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) *
                               static_cast<std::size_t>(p.channels) * static_cast<std::size_t>(p.depth / 8);
    if (needed > limit) {
        return tl::unexpected(
            fmt::format("The image of {}x{} pixels needs {} bytes, more than the limit of {} bytes", p.width,
                        p.height, needed, limit));
    }

    stbi__context s;
    start(s, bytes);
    stbi__result_info ri;
    std::memset(&ri, 0, sizeof ri);
    ri.bits_per_channel = 8;
    int width = 0;
    int height = 0;
    int channels = 0;
    void* data = nullptr;
    switch (format) {
        case ImageFormat::Png:
            data = stbi__png_load(&s, &width, &height, &channels, 0, &ri);
            break;
        case ImageFormat::Jpeg:
            data = stbi__jpeg_load(&s, &width, &height, &channels, 0, &ri);
            break;
        case ImageFormat::Gif:
            data = stbi__gif_load(&s, &width, &height, &channels, 4, &ri);
            channels = 4;
            break;
        case ImageFormat::Bmp:
            data = stbi__bmp_load(&s, &width, &height, &channels, 0, &ri);
            break;
    }
    if (!data)
        return tl::unexpected(fmt::format("{} decoding failed: {}", name, reason("corrupt data")));
    ocr::Picture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.channels = channels;
    picture.depth = ri.bits_per_channel == 16 ? 16 : 8;
    const std::size_t size = picture.width * static_cast<std::size_t>(picture.height) *
                             static_cast<std::size_t>(channels) * static_cast<std::size_t>(picture.depth / 8);
    const auto* begin = static_cast<const std::uint8_t*>(data);
    picture.pixels.assign(begin, begin + size);
    stbi_image_free(data);
    return picture;
}

tl::expected<ocr::Picture, std::string> load_png_8bit(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tl::unexpected(fmt::format("cannot open {}", path.string()));
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto picture = decode(bytes, ImageFormat::Png);
    if (!picture || picture->depth == 8)
        return picture;
    // 16-bit samples: keep the high byte.
    std::vector<std::uint8_t> narrow(picture->pixels.size() / 2);
    for (std::size_t i = 0; i < narrow.size(); ++i) {
        std::uint16_t v = 0;
        std::memcpy(&v, picture->pixels.data() + 2 * i, 2);
        narrow[i] = static_cast<std::uint8_t>(v >> 8);
    }
    picture->pixels = std::move(narrow);
    picture->depth = 8;
    return picture;
}

}  // namespace carrisk::image
