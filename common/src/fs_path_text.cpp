#include "common/fs.hpp"

namespace common::fs {
namespace {

// Length of the well-formed UTF-8 sequence at the start of S, or of its longest ill-formed prefix
// (at least 1) negated, so that each maximal ill-formed subsequence becomes one U+FFFD.
int sequence_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    int need;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) {
            return -i;
        }
        unsigned char b = byte(static_cast<std::size_t>(i));
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            return -i;
        }
    }
    return need + 1;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    std::string_view bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

}  // namespace common::fs
