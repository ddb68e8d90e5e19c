/*
 * Reads whole files through the common file reader and turns its failures into IoError. A system
 * failure keeps its errno code, from which the text is made when printed; other failures have code
 * 0 and bring their own message.
 */
#include "carrisk/file_io.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fs.hpp"

namespace carrisk {
namespace {

// Codes without a case here print as Uncategorized.
std::string_view kind(int code) {
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EISDIR:
            return "IsADirectory";
        case ENOTDIR:
            return "NotADirectory";
        case EEXIST:
            return "AlreadyExists";
        case EINTR:
            return "Interrupted";
        case ENOMEM:
            return "OutOfMemory";
        case EINVAL:
            return "InvalidInput";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case ELOOP:
            return "FilesystemLoop";
        case EFBIG:
            return "FileTooLarge";
        default:
            return "Uncategorized";
    }
}

// Returned as a string because a later strerror call may overwrite the buffer it points to.
std::string message(int code) {
    return std::strerror(code);
}

}  // namespace

std::string IoError::to_string() const {
    if (code == 0)
        return message;
    // The qualified name is needed because the message field hides the function. ENOENT gives "No
    // such file or directory (os error 2)".
    return fmt::format("{} (os error {})", carrisk::message(code), code);
}

std::string IoError::debug() const {
    if (code == 0)
        return fmt::format("Custom {{ kind: InvalidInput, error: \"{}\" }}", message);
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code, kind(code),
                       carrisk::message(code));
}

tl::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = common::fs::read_file(path, max_bytes);
    if (!bytes) {
        // Only system errors have an errno code to keep.
        if (bytes.error().kind == common::fs::ReadError::Kind::system)
            return tl::unexpected(IoError{bytes.error().code.value(), {}});
        return tl::unexpected(IoError{0, common::fs::to_string(bytes.error())});
    }
    return std::move(*bytes);
}

}  // namespace carrisk
