#include "carrisk/file_io.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace carrisk {
namespace {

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

std::string message(int code) {
    return std::strerror(code);
}

}  // namespace

std::string IoError::to_string() const {
    return fmt::format("{} (os error {})", message(code), code);
}

std::string IoError::debug() const {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code, kind(code), message(code));
}

tl::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tl::unexpected(IoError{errno});
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return tl::unexpected(IoError{err});
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace carrisk
