#include "image_codec.hpp"

#include <algorithm>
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

// A header's width and height as the loader reads them: a BMP stored top-down gives its height negated.
std::uint64_t dimension(int value) {
    return value == INT_MIN ? std::uint64_t{1} << 31 : static_cast<std::uint64_t>(value < 0 ? -value : value);
}

// Sizes that may pass 64 bits: a BMP header can declare 2^31 x 2^31 pixels.
__extension__ typedef unsigned __int128 Size128;

std::string decimal(Size128 n) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return digits;
}

// The PNG header's own size, for a picture the decoder refuses to look at as too large.
std::optional<Probe> png_header(std::span<const std::uint8_t> b) {
    if (b.size() < 29 || std::memcmp(b.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
               b[at + 3];
    };
    const std::uint32_t width = be32(16);
    const std::uint32_t height = be32(20);
    const int channels = b[25] == 0   ? 1
                         : b[25] == 2 ? 3
                         : b[25] == 3 ? 3
                         : b[25] == 4 ? 2
                         : b[25] == 6 ? 4
                                      : 0;
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX || channels == 0)
        return std::nullopt;
    return Probe{true, static_cast<int>(width), static_cast<int>(height), channels, b[24] == 16 ? 16 : 8};
}

// What the decoder holds at its peak beside the picture it returns, in multiples of the picture: PNG
// inflates all its rows before it filters them into the picture; JPEG keeps each component (and, when
// progressive, its coefficients); GIF keeps the frame before and the background besides the frame. BMP
// reads straight into the picture.
Size128 decode_peak(ImageFormat format, Size128 picture, std::size_t source) {
    switch (format) {
        case ImageFormat::Png:
            return 2 * picture + source;
        case ImageFormat::Jpeg:
        case ImageFormat::Gif:
            return 3 * picture;
        case ImageFormat::Bmp:
            break;
    }
    return picture;
}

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
// more than 256 symbols is written past the end of its arrays. Every table is checked here first, walking
// the markers as the decoder does (bytes that are not a marker are skipped one by one, bytes past the end
// read as zero); the text names the first bad one. Segments whose sizes disagree are refused as well.
std::optional<std::string> jpeg_table_problem(std::span<const std::uint8_t> b) {
    // The start-of-image marker, after any number of fill bytes.
    std::size_t pos = 1;
    while (pos < b.size() && b[pos] == 0xFF)
        ++pos;
    if (b.empty() || b[0] != 0xFF || pos >= b.size() || b[pos] != 0xD8)
        return std::nullopt;  // not a JPEG: the decoder says so itself
    ++pos;
    const auto at = [&](std::size_t i) -> std::size_t { return i < b.size() ? b[i] : 0; };
    while (pos + 1 < b.size()) {
        if (b[pos] != 0xFF) {
            ++pos;
            continue;
        }
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xFF) {
            ++pos;  // fill byte
            continue;
        }
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD9) || marker == 0x01) {
            pos += 2;  // stuffed byte, restart, start or end of image, TEM: no length
            continue;
        }
        const std::size_t length = at(pos + 2) << 8 | at(pos + 3);
        if (length < 2)
            return std::string("bad segment length");
        const std::size_t body = pos + 4;
        const std::size_t end = pos + 2 + length;
        if (marker == 0xC4) {
            for (std::size_t t = body; t < end;) {
                if (end - t < 17 || (at(t) >> 4) > 1 || (at(t) & 15) > 3)
                    return std::string("bad DHT header");
                std::size_t symbols = 0;
                for (std::size_t i = 1; i <= 16; ++i)
                    symbols += at(t + i);
                if (symbols > 256 || end - t - 17 < symbols)
                    return std::string("bad DHT header");
                t += 17 + symbols;
            }
        } else if (marker == 0xDB) {
            for (std::size_t t = body; t < end;) {
                const std::size_t precision = at(t) >> 4;
                const std::size_t size = 1 + 64 * (precision + 1);
                if (precision > 1 || (at(t) & 15) > 3 || end - t < size)
                    return std::string("bad DQT table");
                t += size;
            }
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            const std::size_t components = at(body + 5);
            if (length != 8 + 3 * components)
                return std::string("bad SOF len");
            for (std::size_t c = 0; c < components; ++c) {
                const std::size_t sampling = at(body + 7 + 3 * c);
                if ((sampling >> 4) < 1 || (sampling >> 4) > 4 || (sampling & 15) < 1 ||
                    (sampling & 15) > 4 || at(body + 8 + 3 * c) > 3)
                    return std::string("bad SOF component");
            }
        } else if (marker == 0xDA) {
            const std::size_t components = at(body);
            if (length != 6 + 2 * components)
                return std::string("bad SOS len");
            for (std::size_t c = 0; c < components; ++c) {
                const std::size_t tables = at(body + 2 + 2 * c);
                if ((tables >> 4) > 3 || (tables & 15) > 3)
                    return std::string("bad SOS component");
            }
        } else if (marker == 0xDD && length != 4) {
            return std::string("bad DRI len");
        }
        pos = end;
    }
    return std::nullopt;
}

// The decoder grows its buffer to a chunk's declared length before it reads the chunk, so a few bytes
// declaring a 2 GB chunk take 2 GB. A chunk cannot be longer than what is left of the file.
std::optional<std::string> png_chunk_problem(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 8 || std::memcmp(b.data(), kSignature, 8) != 0)
        return std::nullopt;
    std::size_t pos = 8;
    while (b.size() - pos >= 8) {
        const std::size_t length = std::size_t{b[pos]} << 24 | std::size_t{b[pos + 1]} << 16 |
                                   std::size_t{b[pos + 2]} << 8 | b[pos + 3];
        if (length > b.size() - pos - 8)
            return std::string("chunk longer than the file");
        if (std::memcmp(b.data() + pos + 4, "IEND", 4) == 0)
            break;
        pos += 8 + length + std::min<std::size_t>(4, b.size() - pos - 8 - length);
    }
    return std::nullopt;
}

std::string reason(std::string_view fallback) {
    const char* r = stbi_failure_reason();
    return r && *r ? std::string(r) : std::string(fallback);
}

}  // namespace

tl::expected<ocr::Picture, std::string> decode(std::span<const std::uint8_t> bytes, ImageFormat format,
                                               std::size_t limit, common::ByteBudget* budget) {
    const std::string_view name = image_format_name(format);
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return tl::unexpected(fmt::format("{} data larger than the decoder accepts", name));
    const auto problem = format == ImageFormat::Jpeg  ? jpeg_table_problem(bytes)
                         : format == ImageFormat::Png ? png_chunk_problem(bytes)
                                                      : std::nullopt;
    if (problem)
        return tl::unexpected(fmt::format("{} decoding failed: {}", name, *problem));
    Probe p = probe(bytes, format);
    if (!p.matches) {
        const std::string why = reason("unknown format");
        // The decoder stops at a size it will not handle; the user is told that size, as for any other
        // picture past the limit.
        const auto header = format == ImageFormat::Png ? png_header(bytes) : std::nullopt;
        if (!header || (why != "Image too large to decode" && why != "Very large image (corrupt?)"))
            return tl::unexpected(fmt::format("the content is not a valid {} image ({})", name, why));
        p = *header;
    }
    const std::uint64_t declared_width = dimension(p.width);
    const std::uint64_t declared_height = dimension(p.height);
    const Size128 needed = static_cast<Size128>(declared_width) * declared_height *
                           static_cast<unsigned>(p.channels) * static_cast<unsigned>(p.depth / 8);
    if (needed > limit) {
        return tl::unexpected(
            fmt::format("The image of {}x{} pixels needs {} bytes, more than the limit of {} bytes",
                        declared_width, declared_height, decimal(needed), limit));
    }
    // The decode's peak is reserved while it runs; the picture keeps only its own share.
    common::ByteBudget::Reservation reservation;
    if (budget != nullptr) {
        const auto peak = decode_peak(format, needed, bytes.size());
        reservation = budget->reserve(peak > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(peak));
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
    // The decoder's buffer comes from malloc (the default STBI_MALLOC): it becomes the picture as it is.
    picture.pixels = ocr::Pixels::adopt(data, size);
    reservation.shrink_to(size);
    picture.reservation = std::move(reservation);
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
    ocr::Pixels narrow(picture->pixels.size() / 2);
    for (std::size_t i = 0; i < narrow.size(); ++i) {
        std::uint16_t v = 0;
        std::memcpy(&v, picture->pixels.data() + 2 * i, 2);
        narrow.data()[i] = static_cast<std::uint8_t>(v >> 8);
    }
    picture->pixels = std::move(narrow);
    picture->depth = 8;
    return picture;
}

}  // namespace carrisk::image
