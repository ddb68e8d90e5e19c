/*
 * Turns file paths into the text keys that entries and folder profiles are filed under, so that
 * "/docs", "/docs/" and "/docs/./" meet at one key. The work is done on the text alone: nothing
 * here asks the disk, so "x/.." is folded even where x is a symlink. A path that fails the check
 * for the normal spelling is rebuilt first; the key functions then cut out the part they need and
 * decode it lossily. A missing name or parent becomes "default" with a warning.
 */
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

// Whether the text is in the one spelling already: no empty, "." or ".." component (a leading ".." of a
// relative path aside) and no trailing "/". Most paths are, and then need no new text.
bool is_normal(std::string_view text) {
    if (text.empty() || text == "/" || text == ".") {
        return true;
    }
    if (text.back() == '/') {
        return false;
    }
    const bool rooted = text.front() == '/';
    bool leading = !rooted;  // still in the ".." that may start a relative path
    std::size_t pos = rooted ? 1 : 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view part = text.substr(pos, end - pos);
        if (part.empty() || part == ".") {
            return false;
        }
        if (part == "..") {
            // A ".." after a named component or right after the root can be folded away, so "a/.."
            // and "/.." are not normal, while "../.." is.
            if (!leading) {
                return false;
            }
        } else {
            leading = false;
        }
        pos = end + 1;
    }
    return true;
}

std::string normal_text(std::string_view text) {
    if (is_normal(text)) {
        return std::string(text);
    }
    // The empty text counts as normal and has returned above, so front() has a character to read.
    const bool rooted = text.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view part = text.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." removes the component before it but never a kept "..": "a/../.." drops a,
            // keeps the second ".." and gives "..". Nothing lies above the root, so "/../docs"
            // becomes "/docs".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // above where a relative path starts: kept
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    // A relative path whose components all cancel, such as "a/..", is spelled ".".
    return out.empty() ? "." : out;
}

// Where the last component of a normal text starts; npos when there is none to drop.
std::size_t last_component(std::string_view normal) {
    if (normal.empty() || normal == "/" || normal == "." || normal == "..") {
        return std::string_view::npos;
    }
    const std::size_t slash = normal.rfind('/');
    // In "/docs/a.pdf" the last slash is at 5, so the result is 6; a bare "a.pdf" gives 0.
    return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

bool is_normal_spelling(std::string_view text) {
    return is_normal(text);
}

// Rewrites the path in place and returns true when its text had to change.
bool normalise(std::filesystem::path& path) {
    if (is_normal(path.native())) {
        return false;
    }
    path = normal_text(path.native());
    return true;
}

std::filesystem::path normal_path(const std::filesystem::path& path) {
    if (is_normal(path.native())) {
        return path;
    }
    return normal_text(path.native());
}

std::string path_key(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::string key =
        is_normal(text) ? common::text::decode_lossy(text) : common::text::decode_lossy(normal_text(text));
    common::log::trace(kTarget, "Path string result: {}", key);
    return key;
}

std::string file_name_key(const std::filesystem::path& path) {
    const std::string text = normal_text(path.native());
    const std::size_t start = last_component(text);
    std::string key;
    // The last component of "../.." is itself "..", which names no file, so it counts as missing
    // too.
    if (start == std::string::npos || std::string_view(text).substr(start) == "..") {
        common::log::warn(kTarget, "No filename found, using default key");
        key = kDefaultKey;
    } else {
        key = common::text::decode_lossy(std::string_view(text).substr(start));
    }
    common::log::trace(kTarget, "Filename string result: {}", key);
    return key;
}

std::string parent_key(const std::filesystem::path& path) {
    const std::string text = normal_text(path.native());
    const std::size_t start = last_component(text);
    std::string key;
    if (start == std::string::npos) {
        common::log::warn(kTarget, "No parent path found, using default key");
        key = kDefaultKey;
    } else if (start == 1 && text.front() == '/') {
        // Cutting before the slash at 0 would leave an empty key, which is what a bare relative
        // name gets, so a child of the root needs its own case.
        key = "/";
    } else if (start > 0) {
        // Leaves out the separating slash. With start 0, as for "a.pdf", no branch runs and the
        // key stays empty without a warning.
        key = common::text::decode_lossy(std::string_view(text).substr(0, start - 1));
    }
    common::log::trace(kTarget, "Parent string result: {}", key);
    return key;
}

}  // namespace profile_sync
