/*
 * Turns a path's native bytes into text by lossy decoding.
 */
#include "common/fs.hpp"
#include "common/text.hpp"

namespace common::fs {

std::string path_text(const std::filesystem::path& path) {
    return text::decode_lossy(path.native());
}

}  // namespace common::fs
