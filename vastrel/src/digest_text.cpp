/*
 * Turns downloaded bytes into text and computes the SHA-256 text of an archive. decode_text picks
 * the encoding from a byte-order mark first, then from the charset in the Content-Type, and
 * otherwise reads UTF-8; the helpers before it parse that header and decode UTF-16.
 */
#include <algorithm>
#include <cctype>
#include <iomanip>
#include <sstream>

#include <openssl/evp.h>

#include "common/text.hpp"
#include "vastrel/github.hpp"
#include "vastrel/vastrel.hpp"

namespace vastrel {
namespace {

// Malformed input never fails: a lone surrogate or an odd last byte becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    // Reads two bytes, so the caller must make sure that i + 1 is in range.
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                // Only the high half is replaced; the unit after it is decoded on its own in the
                // next round.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        common::text::append_utf8(out, c);
    }
    if (i < bytes.size())
        common::text::append_utf8(out, 0xFFFD);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // Taking unsigned char keeps bytes above 0x7F from reaching tolower as negative values, which
    // is undefined.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Traced: 'text/plain; charset="UTF-16LE"; x=1' is lowercased, cut to '"utf-16le"; x=1', then to
// '"utf-16le"', and returned as 'utf-16le'. Without a charset the result is empty.
std::string charset_of(std::string_view content_type) {
    const std::string type = lower(content_type);
    const auto at = type.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string value = type.substr(at + 8);
    value = value.substr(0, value.find(';'));
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    return value;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    // The marks are tested before the header so that they override it, and are cut off so that
    // they do not appear in the text.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return common::text::decode_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF"))
        return decode_utf16(bytes.substr(2), false);
    const std::string charset = content_type ? charset_of(*content_type) : std::string();
    if (charset == "utf-16le")
        return decode_utf16(bytes, true);
    // Plain "utf-16" without a mark is read as big-endian.
    if (charset == "utf-16be" || charset == "utf-16")
        return decode_utf16(bytes, false);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
        charset == "windows-1252") {
        std::string out;
        // Each byte becomes the code point of the same value, so 0xE9 turns into U+00E9. The cast
        // prevents sign extension.
        for (const char c : bytes)
            common::text::append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    return common::text::decode_lossy(bytes);
}

tl::expected<std::string, ArchiveError> sha256_hasher(Bytes bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return tl::unexpected(ArchiveError::unexpected("SHA-256 digest failed"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    // High half first: the byte 0xBA is written as "ba", and 32 bytes give 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace vastrel
