// Builds gzip-compressed tar archives in memory for the tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace vastrel::testing {

// The factories below pair each type with a fitting mode, for example 0755 for a directory. A
// directory's data stays empty, and make_tar_gz does not read it.
struct Entry {
    enum class Type { File, Dir, Symlink, Hardlink };
    std::string path;
    Type type = Type::File;
    std::string data;  // file content, or the link target
    unsigned mode = 0644;
    // The size written in the header when it differs from the data (left unset: the data's size).
    long long declared_size = -1;

    static Entry file(std::string path, std::string data, unsigned mode = 0644) {
        return {std::move(path), Type::File, std::move(data), mode, -1};
    }
    static Entry dir(std::string path) { return {std::move(path), Type::Dir, {}, 0755, -1}; }
    static Entry symlink(std::string path, std::string target) {
        return {std::move(path), Type::Symlink, std::move(target), 0777, -1};
    }
    static Entry hardlink(std::string path, std::string target) {
        return {std::move(path), Type::Hardlink, std::move(target), 0644, -1};
    }
};

enum class Format { Ustar, Gnu, Pax };

// Members are written in vector order, and a repeated path adds a second member instead of
// replacing the first. Paths and link targets are handed to libarchive as C strings, so they end
// at the first NUL byte, while file data is passed with its length and may hold any bytes.
inline std::vector<std::uint8_t> make_tar_gz(const std::vector<Entry>& entries, Format format = Format::Gnu) {
    std::vector<std::uint8_t> out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    switch (format) {
        case Format::Ustar:
            archive_write_set_format_ustar(a);
            break;
        case Format::Gnu:
            archive_write_set_format_gnutar(a);
            break;
        case Format::Pax:
            // Restricted pax adds extended headers only for entries that plain ustar fields cannot
            // hold.
            archive_write_set_format_pax_restricted(a);
            break;
    }
    // libarchive keeps the pointer to out and calls the lambda with each block of compressed
    // output, so out must stay alive until the archive is closed. Returning the full length
    // reports the whole block as consumed.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(client);
            const auto* p = static_cast<const std::uint8_t*>(buffer);
            bytes->insert(bytes->end(), p, p + length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 0, 0);
        switch (e.type) {
            case Entry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The tar header precedes the content, so the size must be known before
                // archive_write_header; data "hello" gives 5.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Type::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case Entry::Type::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The hardlink target is what turns this regular-file entry into a link; its size
                // is 0 because no content follows.
                archive_entry_set_hardlink(entry, e.data.c_str());
                archive_entry_set_size(entry, 0);
                break;
        }
        archive_write_header(a, entry);
        // An empty file is complete with its header alone.
        if (e.type == Entry::Type::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing pushes the end-of-archive blocks and the gzip trailer through the callback, so out
    // is complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace vastrel::testing
