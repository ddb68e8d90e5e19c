/*
 * Turns a rejected request body into an HTTP response and makes random job ids.
 */
#include <servicemanager/body.hpp>

#include <sys/random.h>
#include <array>

namespace service_manager {

common::http::Response rejection_response(const BodyRejection& rejection) {
    return common::http::Response::with_body(rejection.status, "text/plain; charset=utf-8",
                                             rejection.message);
}

std::string remove_dashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '-')
            out += c;
    }
    return out;
}

// Formats 16 random bytes as a UUID, then drops the dashes, which leaves 32 lowercase hex digits.
std::string new_job_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so each pass requests just the remainder.
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0)
            filled += static_cast<std::size_t>(n);
    }
    // Sets the version 4 and variant bits: 0xff would become 0x4f here and 0xbf in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string uuid;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            uuid += '-';
        uuid += kHex[bytes[i] >> 4];
        uuid += kHex[bytes[i] & 0xf];
    }
    return remove_dashes(uuid);
}

}  // namespace service_manager
