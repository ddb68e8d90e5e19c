/*
 * Opens regular files under a size limit and reads them whole, from an offset, or as the last
 * lines of a log. Both readers go through open_file, which checks the file on the open descriptor
 * and hands it to a ReadableFile that closes it. The size taken at the open bounds what is read
 * later, so a growing file yields no more than that and a shrinking one yields less. Failures come
 * back as ReadError values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace common::fs {
namespace {

// The code is passed in, so errno is read before building the error or closing a descriptor can
// change it.
tl::unexpected<ReadError> system_failure(const std::filesystem::path& path, int code) {
    return tl::make_unexpected(
        ReadError{ReadError::Kind::system, path, std::error_code(code, std::generic_category()), 0, 0});
}

// Closes the descriptor on each early return of open_file, until release hands it on.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, which the destructor skips.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

std::string to_string(const ReadError& error) {
    switch (error.kind) {
        case ReadError::Kind::not_regular_file:
            return "not a regular file: " + path_text(error.path);
        case ReadError::Kind::too_large:
            return fmt::format("file too large: {} has {} bytes, the limit is {}", path_text(error.path),
                               error.size, error.limit);
        case ReadError::Kind::system:
            break;
    }
    // The system's message alone: unlike the other two kinds, it does not name the path.
    return error.code.message();
}

std::ostream& operator<<(std::ostream& os, const ReadError& error) {
    return os << to_string(error);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    // Without this check, assigning an object to itself would close the descriptor it goes on
    // using.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        size_ = other.size_;
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

tl::expected<void, ReadError> ReadableFile::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return system_failure(path_, errno);
    }
    return {};
}

// May give fewer bytes than asked for, and 0 at the end of the file, so callers loop. A read
// interrupted by a signal is tried again.
tl::expected<std::size_t, ReadError> ReadableFile::read(std::span<std::byte> into) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return system_failure(path_, errno);
        }
    }
}

tl::expected<ReadableFile, ReadError> open_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // Non-blocking, so that opening a FIFO without a writer returns at once instead of waiting for one.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return system_failure(path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return system_failure(path, errno);
    }
    // Opening a directory for reading succeeds, so the error has to be made here.
    if (S_ISDIR(st.st_mode)) {
        return system_failure(path, EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return tl::make_unexpected(ReadError{ReadError::Kind::not_regular_file, path, {}, 0, 0});
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) {
        return tl::make_unexpected(ReadError{ReadError::Kind::too_large, path, {}, size, max_bytes});
    }
    // O_NONBLOCK only had to keep the open from waiting; the reads block as file reads do.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Clears that one flag and keeps the others.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return system_failure(path, errno);
    }
    // Ownership moves here; with get() instead, the descriptor would be closed on return.
    return ReadableFile(fd.release(), path, size);
}

tl::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = open_file(path, max_bytes);
    if (!file) {
        return tl::make_unexpected(file.error());
    }
    std::string bytes(static_cast<std::size_t>(file->size()), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = file->read(std::as_writable_bytes(std::span(bytes.data() + done, bytes.size() - done)));
        if (!n) {
            return tl::make_unexpected(n.error());
        }
        if (*n == 0) {
            break;  // cut short since the size was taken
        }
        done += *n;
    }
    bytes.resize(done);
    return bytes;
}

// Reads from the offset to the end, or just the last max_bytes if there is more, and then sets
// cut. With 10,000 bytes, from 1,000 and a limit of 2,048, 9,000 bytes follow, so reading starts
// at 7,952.
tl::expected<Tail, ReadError> read_tail(const std::filesystem::path& path, std::uint64_t from,
                                        std::size_t max_bytes) {
    auto file = open_file(path, std::numeric_limits<std::uint64_t>::max());
    if (!file) {
        return tl::make_unexpected(file.error());
    }
    Tail tail;
    // Also keeps the unsigned subtraction below from wrapping when the file is now shorter than
    // the offset.
    if (file->size() <= from) {
        return tail;
    }
    const std::uint64_t after = file->size() - from;
    tail.cut = after > max_bytes;
    const std::uint64_t start = tail.cut ? file->size() - max_bytes : from;
    if (auto moved = file->seek(start); !moved) {
        return tl::make_unexpected(moved.error());
    }
    // Only the bytes there at the open: a log keeps growing while it is read.
    tail.bytes.resize(static_cast<std::size_t>(file->size() - start));
    std::size_t done = 0;
    while (done < tail.bytes.size()) {
        auto n =
            file->read(std::as_writable_bytes(std::span(tail.bytes.data() + done, tail.bytes.size() - done)));
        if (!n) {
            return tl::make_unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        done += *n;
    }
    tail.bytes.resize(done);
    return tail;
}

// Joins the last lines with spaces: "a\nb\nc\n" with two lines gives "b c". A failed read gives an
// empty string, as does a log with nothing new.
std::string log_tail(const std::filesystem::path& path, std::uint64_t from, std::size_t lines) {
    constexpr std::size_t kTail = 2048;
    auto text = read_tail(path, from, kTail);
    if (!text || text->bytes.empty())
        return {};
    std::string_view rest = text->bytes;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.remove_suffix(1);
    std::size_t begin = rest.size();
    // Walks back to the newline before the wanted lines; the break skips the decrement, so begin
    // stays just after it. With fewer lines it reaches 0 and takes everything.
    for (std::size_t seen = 0; begin > 0 && seen < lines; --begin) {
        if (rest[begin - 1] == '\n' && ++seen == lines)
            break;
    }
    std::string tail(rest.substr(begin));
    std::replace(tail.begin(), tail.end(), '\n', ' ');
    // Decoded last, as the byte limit may have split a character at the front.
    return text::decode_lossy(tail);
}

}  // namespace common::fs
