// The carrisk program loads libarchive (and the many libraries it brings: XML, ICU, compressors) only when
// it reads a DOCX package: these definitions of the reading calls the DOCX parser makes stand in for the
// library's own in this program, and forward to it once it is loaded.
#include <archive.h>
#include <archive_entry.h>
#include <string>

#include "lazy_library.hpp"

namespace {

constexpr const char* kLibrary = "libarchive.so.13";

struct Library {
    struct archive* (*read_new)() = nullptr;
    int (*support_format_zip)(struct archive*) = nullptr;
    int (*open_memory)(struct archive*, const void*, size_t) = nullptr;
    int (*next_header)(struct archive*, struct archive_entry**) = nullptr;
    la_ssize_t (*read_data)(struct archive*, void*, size_t) = nullptr;
    int (*read_free)(struct archive*) = nullptr;
    const char* (*error_string)(struct archive*) = nullptr;
    const char* (*entry_pathname)(struct archive_entry*) = nullptr;
    std::string failure;
};

// Loaded once, on the first call; kept for the life of the process.
const Library& library() {
    static const Library lib = [] {
        Library l;
        void* handle = carrisk_program::open_library(kLibrary, l.failure);
        if (handle == nullptr)
            return l;
        const bool complete =
            carrisk_program::resolve(handle, "archive_read_new", l.read_new) &&
            carrisk_program::resolve(handle, "archive_read_support_format_zip", l.support_format_zip) &&
            carrisk_program::resolve(handle, "archive_read_open_memory", l.open_memory) &&
            carrisk_program::resolve(handle, "archive_read_next_header", l.next_header) &&
            carrisk_program::resolve(handle, "archive_read_data", l.read_data) &&
            carrisk_program::resolve(handle, "archive_read_free", l.read_free) &&
            carrisk_program::resolve(handle, "archive_error_string", l.error_string) &&
            carrisk_program::resolve(handle, "archive_entry_pathname", l.entry_pathname);
        if (!complete) {
            l = Library{};
            l.failure = std::string("the library ") + kLibrary + " lacks the ZIP reading calls";
        }
        return l;
    }();
    return lib;
}

}  // namespace

// Without the library no reader exists: the calls on a null reader fail, and its error is why.
extern "C" {

struct archive* archive_read_new() {
    return library().read_new ? library().read_new() : nullptr;
}

int archive_read_support_format_zip(struct archive* a) {
    return a ? library().support_format_zip(a) : ARCHIVE_FATAL;
}

int archive_read_open_memory(struct archive* a, const void* buffer, size_t size) {
    return a ? library().open_memory(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
    return a ? library().next_header(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
    return a ? library().read_data(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_read_free(struct archive* a) {
    return a ? library().read_free(a) : ARCHIVE_OK;
}

const char* archive_error_string(struct archive* a) {
    return a ? library().error_string(a) : library().failure.c_str();
}

const char* archive_entry_pathname(struct archive_entry* entry) {
    return library().entry_pathname(entry);
}

}  // extern "C"
