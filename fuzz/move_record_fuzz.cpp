// A move record as the start reads it. The first line of the input is the record's id, the rest its
// text. A record that is taken names plain absolute paths and its own partial copy in the target's folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fs.hpp"

namespace {

bool plain(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!path.is_absolute() || text.find('\0') != std::string::npos) {
        return false;
    }
    for (const auto& part : path) {
        if (part == "..") {
            return false;
        }
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto end = input.find('\n');
    const std::string_view id = end == std::string_view::npos ? "0123456789abcdef" : input.substr(0, end);
    const std::string_view text = end == std::string_view::npos ? input : input.substr(end + 1);
    auto record = common::fs::read_move_record(text, id);
    if (!record) {
        return 0;
    }
    const std::string name = record->partial.filename().string();
    if (!plain(record->partial) || !name.starts_with('.') ||
        !name.ends_with("." + std::string(id) + ".part")) {
        std::abort();
    }
    if (!record->target.empty()) {
        if (!plain(record->target) || !plain(record->source) ||
            record->partial.parent_path() != record->target.parent_path() ||
            name != "." + record->target.filename().string() + "." + std::string(id) + ".part") {
            std::abort();
        }
    }
    return 0;
}
