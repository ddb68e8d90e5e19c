#include "profile_sync/keys.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kTarget = "profile_sync";
constexpr std::string_view kDefaultKey = "default";

// One component of a path's text: where it starts and ends.
struct Span {
    std::size_t begin;
    std::size_t end;
};

struct Split {
    bool rooted = false;
    std::vector<Span> parts;  // without the root, and without "." except where it starts the path
};

// std::filesystem would name "/docs/" by an empty file name; these are the rules of the keys instead.
Split split(std::string_view text) {
    Split out;
    out.rooted = !text.empty() && text.front() == '/';
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '/') {
            ++pos;
            continue;
        }
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view part = text.substr(pos, end - pos);
        const bool at_start = !out.rooted && pos == 0;
        if (part != "." || at_start) {
            out.parts.push_back({pos, end});
        }
        pos = end;
    }
    return out;
}

}  // namespace

std::string path_key(const std::filesystem::path& path) {
    std::string key = common::text::decode_lossy(path.native());
    common::log::trace(kTarget, "Path string result: {}", key);
    return key;
}

std::string file_name_key(const std::filesystem::path& path) {
    const std::string& text = path.native();
    Split parts = split(text);
    std::string key;
    std::string_view last;
    if (!parts.parts.empty()) {
        last = std::string_view(text).substr(parts.parts.back().begin,
                                             parts.parts.back().end - parts.parts.back().begin);
    }
    if (last.empty() || last == "." || last == "..") {
        common::log::warn(kTarget, "No filename found, using default key");
        key = kDefaultKey;
    } else {
        key = common::text::decode_lossy(last);
    }
    common::log::trace(kTarget, "Filename string result: {}", key);
    return key;
}

std::string parent_key(const std::filesystem::path& path) {
    const std::string& text = path.native();
    Split parts = split(text);
    std::string key;
    if (parts.parts.empty()) {
        common::log::warn(kTarget, "No parent path found, using default key");
        key = kDefaultKey;
    } else if (parts.parts.size() >= 2) {
        key = common::text::decode_lossy(
            std::string_view(text).substr(0, parts.parts[parts.parts.size() - 2].end));
    } else if (parts.rooted) {
        key = "/";
    }
    common::log::trace(kTarget, "Parent string result: {}", key);
    return key;
}

}  // namespace profile_sync
