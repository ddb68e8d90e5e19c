/*
 * Writes a zip archive entry by entry through libarchive. create replaces the target file and sets
 * up the writer; each entry is then a start_entry followed by write calls for its bytes, and
 * finish completes the archive and closes the file. They share one State, which owns the writer
 * and the descriptor and releases both even if finish is not called.
 */
#include "util/zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <archive.h>
#include <archive_entry.h>

#include "common/text.hpp"
namespace util {

namespace {

std::string archive_error(archive* a) {
    return std::string(common::text::c_text(archive_error_string(a), "unknown zip writer error"));
}

// 1980-01-01 00:00:00 in local time: zip stores local date-times, and this is the earliest it can hold.
std::time_t zip_epoch() {
    std::tm t{};
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    // Lets mktime work out daylight saving. Local time is needed: midnight UTC would fall in 1979
    // in zones west of Greenwich, before the format's range.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace

struct ZipWriter::State {
    archive* writer = nullptr;
    int fd = -1;
    std::set<std::string> names;
    bool finished = false;

    ~State() {
        if (!finished) {
            // An archive abandoned on an error path: that error is the one reported, not this one.
            (void)close();
        }
        if (writer != nullptr) {
            archive_write_free(writer);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    [[nodiscard]] tl::expected<void, std::string> close() {
        // Set first, so the destructor does not close a second time even when this call fails.
        finished = true;
        int status = archive_write_close(writer);
        std::string error = status == ARCHIVE_OK ? "" : archive_error(writer);
        // The descriptor is closed whatever the archive's outcome, and the first error found is
        // the one kept.
        if (::close(fd) != 0 && error.empty()) {
            error = std::strerror(errno);
        }
        fd = -1;
        if (!error.empty()) {
            return tl::unexpected(error);
        }
        return {};
    }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

tl::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return tl::unexpected(std::string(std::strerror(errno)));
    }
    // The old file has been removed by now, so O_EXCL makes the open fail if the path has
    // reappeared in between.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return tl::unexpected(std::string(std::strerror(errno)));
    }
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->writer = archive_write_new();
    archive* a = state->writer;
    // zip64 is forced so that sizes are not bound by the 4 GiB limit of the older fields, and a
    // last-block size of 1 keeps libarchive from padding the end of the file.
    if (a == nullptr || archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "zip64", "1") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open_fd(a, fd) != ARCHIVE_OK) {
        std::string error = a != nullptr ? archive_error(a) : "cannot start the zip writer";
        // Keeps the destructor from closing an archive that was not opened; it still frees the
        // writer and closes the descriptor.
        state->finished = true;
        return tl::unexpected(error);
    }
    return ZipWriter(std::move(state));
}

tl::expected<void, std::string> ZipWriter::start_entry(const std::string& name, std::uint64_t size) {
    if (state_->names.contains(name)) {
        return tl::unexpected(std::string("invalid Zip archive: Duplicate filename"));
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, zip_epoch(), 0);
    int status = archive_write_header(state_->writer, entry);
    archive_entry_free(entry);
    // Warnings count as failures too, and the name is recorded only after the header was accepted.
    if (status != ARCHIVE_OK) {
        return tl::unexpected(archive_error(state_->writer));
    }
    state_->names.insert(name);
    return {};
}

tl::expected<void, std::string> ZipWriter::write(std::string_view bytes) {
    // One call may take only part of the data: if 4 of 10 bytes are accepted, the remaining 6 go
    // round again. A count of zero is an error because the loop would otherwise never end.
    while (!bytes.empty()) {
        la_ssize_t written = archive_write_data(state_->writer, bytes.data(), bytes.size());
        if (written < 0) {
            return tl::unexpected(archive_error(state_->writer));
        }
        if (written == 0) {
            return tl::unexpected(std::string("zip writer accepted no data"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

tl::expected<void, std::string> ZipWriter::finish() {
    if (state_->finished) {
        return {};
    }
    return state_->close();
}

}  // namespace util
