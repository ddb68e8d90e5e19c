// MuPDF for C++: one base context with locks, a cloned context per thread, owning handles, and errors as
// values. The setjmp-based error handling stays inside the C wrappers of mupdf_shim.c.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "mupdf_shim.h"

namespace carrisk::mupdf {

struct Error {
    int code = 0;
    std::string message;
    // "MuPDF error, code: 2, message: cannot ..."; a failure of this wrapper itself is the message alone.
    std::string to_string() const;
};

// Serialises single MuPDF steps across the process: opening, counting pages, structured text with its
// XHTML, rendering (and, in the desktop preset, loading pages). Never held across steps.
std::mutex& lock();

// This thread's context, cloned from the process's base context on first use.
[[nodiscard]] tl::expected<fz_context*, Error> context();

struct DocumentDeleter {
    void operator()(fz_document* doc) const;
};
struct PageDeleter {
    void operator()(fz_page* page) const;
};
struct PixmapDeleter {
    void operator()(fz_pixmap* pix) const;
};
using Document = std::unique_ptr<fz_document, DocumentDeleter>;
using Page = std::unique_ptr<fz_page, PageDeleter>;
using Pixmap = std::unique_ptr<fz_pixmap, PixmapDeleter>;

// Each call below is one MuPDF step; callers take lock() around the steps the rule names.
[[nodiscard]] tl::expected<Document, Error> open_pdf(std::span<const std::uint8_t> bytes);
[[nodiscard]] tl::expected<int, Error> count_pages(const Document& doc);
[[nodiscard]] tl::expected<Page, Error> load_page(const Document& doc, int number);
// The page's structured text as one XHTML document, checked to be UTF-8.
[[nodiscard]] tl::expected<std::string, Error> page_xhtml(const Page& page);
// Refuses, before allocating, a pixmap of more than `max_bytes`.
[[nodiscard]] tl::expected<Pixmap, Error> render_page(const Page& page, float scale, bool alpha,
                                                      std::size_t max_bytes);
[[nodiscard]] tl::expected<void, Error> save_png(const Pixmap& pixmap, const std::filesystem::path& path);

}  // namespace carrisk::mupdf
