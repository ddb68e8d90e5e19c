/*
 * Keeps process-wide device facts and offers helpers for ports and identifiers. Serial and version
 * sit in set-once cells: start-up fills them, the getters return references into them, and a read
 * before that ends the program. The fly mode flag is one atomic handed out by reference, so its
 * users share the same object.
 */
#include "util/device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>

#include "platform.hpp"
#include "set_once.hpp"

namespace util {

namespace {

detail::SetOnce<std::string>& device_sn_cell() {
    static detail::SetOnce<std::string> cell;
    return cell;
}

detail::SetOnce<std::string>& app_version_cell() {
    static detail::SetOnce<std::string> cell;
    return cell;
}

const std::string& read(const detail::SetOnce<std::string>& cell, std::string_view unset_message) {
    const std::string* value = cell.get();
    if (value == nullptr) {
        detail::fatal(unset_message);
    }
    return *value;
}

// Tests the port by really listening on it. Binding to the wildcard address also fails when
// another socket listens on the port at just one local address.
bool can_listen(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

void init_device_sn(std::string serial) {
    device_sn_cell().set(std::move(serial));
}

const std::string& device_sn() {
    return read(device_sn_cell(), "Device SN should be initialized");
}

void init_app_version(std::string version) {
    app_version_cell().set(std::move(version));
}

const std::string& get_app_version() {
    return read(app_version_cell(), "App version should be initialized");
}

std::atomic<bool>& fly_mode_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The probe socket is closed before the return, so the port is only known to have been free a
// moment ago; the caller must cope with losing it. The wider counter is compared with 65535, which
// is itself not tried.
std::optional<std::uint16_t> find_free_port(std::uint16_t first) {
    for (std::uint32_t port = first; port < 65535; ++port) {
        if (can_listen(static_cast<std::uint16_t>(port))) {
            return static_cast<std::uint16_t>(port);
        }
    }
    return std::nullopt;
}

std::string random_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::random_device device;
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(device());
        }
    }
    // Sets the version nibble to 4 and the two variant bits to 10: 0xff becomes 0x4f here and 0xbf
    // on the next line.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace util
