/*
 * Turns errors and wait statuses into text, and carries bytes to and from a child through two
 * movable pipe ends. Each end owns one descriptor, with -1 for none, and closes it on destruction.
 * ReadPipe keeps what it read beyond a line in buffer_, and its read methods use that up before
 * reading the descriptor again, so they can be mixed without losing bytes.
 */
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/process.hpp"

namespace common::process {

std::string to_string(const Error& error) {
    return fmt::format("{}: {}", error.operation, ::strerror(error.code));
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << to_string(error);
}

// Takes the raw word from waitpid, not an exit code: on Linux `exit 3` arrives as 0x300, and
// code() extracts the 3.
ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    s.status_ = status;
    return s;
}

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(status_)) {
        return WEXITSTATUS(status_);
    }
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(status_)) {
        return WTERMSIG(status_);
    }
    return std::nullopt;
}

std::string to_string(const ExitStatus& status) {
    if (auto code = status.code()) {
        return fmt::format("exit status: {}", *code);
    }
    if (auto signal = status.signal()) {
        // Gives the name without its prefix, such as "TERM" for 15, and null for a number it has
        // no name for.
        const char* name = ::sigabbrev_np(*signal);
        return name != nullptr ? fmt::format("signal: {} (SIG{})", *signal, name)
                               : fmt::format("signal: {}", *signal);
    }
    // Reached when the child neither exited nor was killed, for instance a stopped one.
    return fmt::format("wait status: {:#x}", status.raw());
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
    return os << to_string(status);
}

ReadPipe::ReadPipe(ReadPipe&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    // Otherwise both destructors would close the same number, which might belong to another file
    // by then.
    other.fd_ = -1;
}

ReadPipe& ReadPipe::operator=(ReadPipe&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave the pipe at -1.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        buffer_ = std::move(other.buffer_);
        other.fd_ = -1;
    }
    return *this;
}

ReadPipe::~ReadPipe() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Buffered bytes are returned without a read, even if fewer than max: with "abc" held and max 2 it
// gives "ab" and keeps "c". Otherwise one read is made, and for a max above zero an empty string
// means end of file.
tl::expected<std::string, Error> ReadPipe::read_some(std::size_t max) {
    if (!buffer_.empty()) {
        auto n = std::min(max, buffer_.size());
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    std::string out(max, '\0');
    while (true) {
        auto n = ::read(fd_, out.data(), out.size());
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (errno != EINTR) {
            return tl::make_unexpected(Error{"read from child", errno});
        }
    }
}

// The newline is removed, so a blank line is an empty string, while the end of input is an empty
// optional.
tl::expected<std::optional<std::string>, Error> ReadPipe::read_line() {
    // Everything before this offset is known to have no newline, so a line spread over many reads
    // is not scanned again from its start.
    std::size_t searched = 0;
    while (true) {
        if (auto nl = buffer_.find('\n', searched); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        searched = buffer_.size();
        std::string chunk(65536, '\0');
        ssize_t n;
        do {
            n = ::read(fd_, chunk.data(), chunk.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return tl::make_unexpected(Error{"read from child", errno});
        }
        if (n == 0) {
            if (buffer_.empty()) {
                return std::nullopt;
            }
            // The input ended without a newline: the rest counts as a line, and the emptied buffer
            // lets the next call report the end.
            return std::exchange(buffer_, {});
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// Stops at the first empty chunk. After an error the bytes gathered so far are dropped.
tl::expected<std::string, Error> ReadPipe::read_to_end() {
    std::string out = std::exchange(buffer_, {});
    while (true) {
        auto chunk = read_some();
        if (!chunk) {
            return tl::make_unexpected(chunk.error());
        }
        if (chunk->empty()) {
            return out;
        }
        out += *chunk;
    }
}

WritePipe::WritePipe(WritePipe&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

WritePipe& WritePipe::operator=(WritePipe&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

WritePipe::~WritePipe() {
    close();
}

void WritePipe::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close(), or the destructor after it, do nothing.
        fd_ = -1;
    }
}

tl::expected<void, Error> WritePipe::write(std::string_view bytes) {
    if (fd_ < 0) {
        return tl::make_unexpected(Error{"write to child", EBADF});
    }
    // A child that has closed its input must give EPIPE here, not a SIGPIPE that ends this process:
    // block the signal on this thread for the write and take back one that it raised.
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the write is not ours and must not be taken back below.
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    int error = 0;
    while (!bytes.empty()) {
        auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        // One write may accept only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (error == EPIPE && !already_pending) {
        timespec zero{0, 0};
        // This has to come before the mask is restored, or the signal would be delivered then. The
        // zero time-out keeps it from hanging when nothing is pending, as when SIGPIPE is ignored.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (error != 0) {
        return tl::make_unexpected(Error{"write to child", error});
    }
    return {};
}

}  // namespace common::process
