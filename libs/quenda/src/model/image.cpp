/*
 * Decodes, encodes, crops, resizes and pastes 8-bit RGB images, and converts bytes to and from
 * base64. Pixels are stored row by row without padding, three bytes each, so pixel (x, y) starts
 * at (y * width + x) * 3; every routine that touches pixels relies on this. Resizing first builds
 * a table of weights per axis, then filters the columns into floats and the rows into bytes.
 * Functions that can fail return an error text or an empty optional, while cropping clamps its
 * arguments instead.
 */
#include "quenda/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

// stb is compiled here with internal linkage so that no other copy in the program can clash with it.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace quenda::image {
namespace {

// Half-width of the kernel in samples, and also the factor in the lanczos3 formula; make_taps
// derives its radius from it.
constexpr double kSupport = 3.0;

// sinc(x) * sinc(x / 3), written as one fraction. It is 1 at zero, 0 at the other whole numbers
// and negative in places, for example between 1 and 2.
double lanczos3(double x) {
    x = std::abs(x);
    // The fraction below would be 0/0 at zero, so the limit value is returned directly.
    if (x < 1e-12) {
        return 1.0;
    }
    if (x >= kSupport) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return kSupport * std::sin(px) * std::sin(px / kSupport) / (px * px);
}

// Per output position: the first source index and the normalised weights of the taps from there.
struct Taps {
    // Counted in pixels, not in floats; resize_lanczos3 multiplies by 3 or by the row length.
    std::vector<std::uint32_t> first;
    // make_taps sets each entry to `stride`.
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per output position
    std::uint32_t stride = 0;
};

// Every output position gets `stride` taps from `first` on (weights beyond the kernel are zero), so the
// inner loops have one fixed length.
Taps make_taps(std::uint32_t src, std::uint32_t dst) {
    // Source pixels per output pixel: 256 to 64 gives scale 4, radius 12 and stride 25; enlarging
    // keeps radius 3 and stride 7.
    const double scale = static_cast<double>(src) / dst;
    const double filter_scale = std::max(scale, 1.0);  // widen the kernel when shrinking
    const double radius = kSupport * filter_scale;
    Taps t;
    // The span from floor(center - radius) to ceil(center + radius) never holds more than 2 *
    // ceil(radius) + 1 pixels, so no tap is lost. The cap at src keeps `first` from going negative
    // on small images.
    t.stride = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(radius)) * 2 + 1, src);
    t.first.resize(dst);
    t.count.assign(dst, t.stride);
    t.weights.assign(static_cast<std::size_t>(dst) * t.stride, 0.0f);
    std::vector<double> w(t.stride);
    for (std::uint32_t i = 0; i < dst; ++i) {
        // Pixel centres lie at index + 0.5 on both sides. With scale 4, output 32 has its centre
        // at 130, so lo is 118 and hi, which is exclusive, is 142.
        const double center = (i + 0.5) * scale;
        const auto lo = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(center - radius)), 0);
        const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + radius)), src);
        // Near the far edge the window moves left so that all `stride` taps stay inside the
        // source. For 256 to 64, output 63 has lo 242 but first 231; taps 231 to 241 get weight
        // zero.
        const auto first = std::min<std::int64_t>(lo, static_cast<std::int64_t>(src) - t.stride);
        double sum = 0.0;
        for (std::uint32_t k = 0; k < t.stride; ++k) {
            const std::int64_t j = first + k;
            // Dividing by filter_scale stretches the kernel when shrinking, so that every source
            // pixel in the wider window contributes.
            w[k] = (j >= lo && j < hi) ? lanczos3((j + 0.5 - center) / filter_scale) : 0.0;
            sum += w[k];
        }
        t.first[i] = static_cast<std::uint32_t>(first);
        // Dividing by the sum makes the weights add up to 1. Without it, windows cut off at an
        // edge would change the brightness, and a solid colour would not stay solid.
        for (std::uint32_t k = 0; k < t.stride; ++k) {
            t.weights[static_cast<std::size_t>(i) * t.stride + k] =
                static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
        }
    }
    return t;
}

// The negative parts of the kernel can push a sum below 0 or above 255 next to sharp edges;
// clamping before the cast prevents wrap-around.
std::uint8_t to_byte(float v) {
    v = std::round(v);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Write callback for stb, with the target vector as context. It appends, so the output may arrive
// in several pieces.
void write_to_vector(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

// Accepts PNG and JPEG only, as set by the stb macros above. The result has three channels
// whatever the file holds: grey is expanded and alpha is dropped.
tl::expected<RgbImage, std::string> decode(std::span<const std::uint8_t> bytes) {
    // stb takes the length as an int, so a longer input cannot be passed on.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        return tl::unexpected(std::string("image too large"));
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    const auto len = static_cast<int>(bytes.size());
    // Reads the header alone, so the size limit is applied before memory for the pixels is
    // allocated.
    if (stbi_info_from_memory(bytes.data(), len, &w, &h, &channels) == 0) {
        return tl::unexpected(std::string("not a PNG or JPEG image: ") + stbi_failure_reason());
    }
    // The limit is compared with the decoded size in bytes, three per pixel, and not with the file
    // size.
    if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 > kDecodeLimit) {
        return tl::unexpected("image of " + std::to_string(w) + "x" + std::to_string(h) +
                              " pixels is too large");
    }
    stbi_uc* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 3);
    if (data == nullptr) {
        return tl::unexpected(std::string("failed to decode image: ") + stbi_failure_reason());
    }
    RgbImage img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    // The pixels are copied because the buffer belongs to stb and must go back through
    // stbi_image_free.
    img.pixels.assign(data, data + static_cast<std::size_t>(w) * h * 3);
    stbi_image_free(data);
    return img;
}

// The pixel buffer must hold width * height * 3 bytes, since stb reads it through a bare pointer.
tl::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbImage& image) {
    if (image.empty()) {
        return tl::unexpected(std::string("cannot encode an empty image"));
    }
    // The row length, width * 3, is also passed as an int, hence the tighter limit on the width.
    if (image.width > static_cast<std::uint32_t>(INT32_MAX / 3) ||
        image.height > static_cast<std::uint32_t>(INT32_MAX)) {
        return tl::unexpected(std::string("image too large to encode"));
    }
    std::vector<std::uint8_t> out;
    const int ok = stbi_write_png_to_func(write_to_vector, &out, static_cast<int>(image.width),
                                          static_cast<int>(image.height), 3, image.pixels.data(),
                                          static_cast<int>(image.width * 3));
    if (ok == 0) {
        return tl::unexpected(std::string("PNG encoding failed"));
    }
    return out;
}

RgbImage crop(const RgbImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width,
              std::uint32_t height) {
    // The corner is clamped before the size, so the subtractions below cannot wrap. On a 10x8
    // image, corner (6, 5) with size 100x100 gives 4x3; corner (20, 20) becomes (10, 8) and gives
    // an empty image.
    left = std::min(left, image.width);
    top = std::min(top, image.height);
    width = std::min(width, image.width - left);
    height = std::min(height, image.height - top);
    RgbImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* src = image.pixels.data() + (static_cast<std::size_t>(top + y) * image.width + left) * 3;
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * width * 3, src,
                    static_cast<std::size_t>(width) * 3);
    }
    return out;
}

tl::expected<RgbImage, std::string> resize_lanczos3(const RgbImage& image, std::uint32_t width,
                                                    std::uint32_t height) {
    if (image.empty()) {
        return tl::unexpected(std::string("the source image has no pixels"));
    }
    if (width == 0 || height == 0) {
        return tl::unexpected("invalid target size " + std::to_string(width) + "x" + std::to_string(height));
    }
    // The loops below index through raw pointers, so a buffer of another length is refused first.
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
        return tl::unexpected(std::string("the source buffer does not match its size"));
    }
    // An unchanged size returns a copy and skips the filter and its rounding.
    if (width == image.width && height == image.height) {
        return image;
    }
    // Horizontal pass into floats (source rows × target columns), then the vertical pass into bytes.
    const Taps hx = make_taps(image.width, width);
    const Taps vy = make_taps(image.height, height);
    // Kept as unrounded floats, so rounding and clamping happen once, after the second pass. Going
    // from 301x97 to 1131x1600 this holds 97 rows of 1131 pixels.
    std::vector<float> mid(static_cast<std::size_t>(image.height) * width * 3);
    // Each source row is converted to float once, as neighbouring outputs read many of the same
    // pixels.
    std::vector<float> row(static_cast<std::size_t>(image.width) * 3);
    const std::uint32_t taps = hx.stride;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
        for (std::size_t i = 0; i < row.size(); ++i) {
            row[i] = src[i];
        }
        float* out = mid.data() + static_cast<std::size_t>(y) * width * 3;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = hx.weights.data() + static_cast<std::size_t>(x) * taps;
            const float* s = row.data() + static_cast<std::size_t>(hx.first[x]) * 3;
            float r = 0;
            float g = 0;
            float b = 0;
            for (std::uint32_t k = 0; k < taps; ++k) {
                r += w[k] * s[3 * k];
                g += w[k] * s[3 * k + 1];
                b += w[k] * s[3 * k + 2];
            }
            out[3 * x] = r;
            out[3 * x + 1] = g;
            out[3 * x + 2] = b;
        }
    }
    RgbImage dst;
    dst.width = width;
    dst.height = height;
    dst.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    const std::size_t row_len = static_cast<std::size_t>(width) * 3;
    // The vertical pass adds whole weighted rows into this buffer, which reads `mid` in memory
    // order instead of jumping between rows for each pixel.
    std::vector<float> acc(row_len);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = vy.weights.data() + static_cast<std::size_t>(y) * vy.stride;
        for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
            const float wk = w[k];
            const float* src = mid.data() + static_cast<std::size_t>(vy.first[y] + k) * row_len;
            for (std::size_t i = 0; i < row_len; ++i) {
                acc[i] += wk * src[i];
            }
        }
        std::uint8_t* out = dst.pixels.data() + static_cast<std::size_t>(y) * row_len;
        for (std::size_t i = 0; i < row_len; ++i) {
            out[i] = to_byte(acc[i]);
        }
    }
    return dst;
}

// Replaces the covered pixels without blending. On an error dst is left unchanged.
tl::expected<void, std::string> overlay(RgbImage& dst, const RgbImage& src, std::uint32_t x,
                                        std::uint32_t y) {
    // The position is tested first, so the subtractions cannot wrap, and no sum of position and
    // size is formed that could overflow. On a 4x4 target a 2x2 image fits at (2, 2) but not at
    // (3, 0), where one column is left.
    if (x > dst.width || y > dst.height || src.width > dst.width - x || src.height > dst.height - y) {
        return tl::unexpected("an image of " + std::to_string(src.width) + "x" + std::to_string(src.height) +
                              " does not fit at " + std::to_string(x) + "," + std::to_string(y));
    }
    for (std::uint32_t r = 0; r < src.height; ++r) {
        std::memcpy(dst.pixels.data() + (static_cast<std::size_t>(y + r) * dst.width + x) * 3,
                    src.pixels.data() + static_cast<std::size_t>(r) * src.width * 3,
                    static_cast<std::size_t>(src.width) * 3);
    }
    return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output length, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte is left. For "f", 0x66, v is 0x660000, the two indices are 25 and 32, and the
    // result is "Zg==".
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict decoding: the length must be a multiple of four, and line breaks, spaces and characters
// outside the alphabet give nullopt. Empty text gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only as the third or fourth character of the last group. Elsewhere
            // '=' reaches value(), which returns -1, so "Z===" fails.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit values form 24 bits, and each '=' removes one output byte. "Zg==" gives
        // 0x660000 with pad 2, so only 0x66 is written.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// Reads width and height without decoding; nothing after the first 24 bytes is looked at.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length test comes first because the comparisons and be32 read up to byte 23. Bytes 8 to
    // 11 hold the chunk length, 12 to 15 its type, 16 to 19 the width and 20 to 23 the height.
    if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0 ||
        std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    auto be32 = [&](std::size_t at) {
        // Each byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or
        // more would be shifted into the sign bit.
        return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
               (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
    };
    return std::pair{be32(16), be32(20)};
}

}  // namespace quenda::image
