// PDF access for the layout stage and the citation layer: documents and pages on the calling thread's MuPDF
// context, with the costly steps (open, page count, rendering, structured text) under one process lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quenda/citation_layer.hpp"
#include "quenda/image.hpp"

struct fz_document;
struct fz_page;

namespace quenda::pdf {

struct PdfError {
    int code = 0;
    std::string message;
    // "MuPDF error, code: N, message: …"; a failure of this layer itself is the message alone.
    std::string to_string() const;
};

// Serialises opening, counting pages, rendering and structured text across the process.
std::mutex& mupdf_lock();

// A document used only on the thread that opened it.
class Document {
  public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) = delete;
    ~Document();
    fz_document* get() const { return doc_; }

  private:
    friend tl::expected<Document, PdfError> open_pdf_bytes_locked(std::span<const std::uint8_t> bytes);
    explicit Document(fz_document* doc) : doc_(doc) {}
    fz_document* doc_;
};

class Page {
  public:
    Page(Page&&) noexcept;
    Page& operator=(Page&&) = delete;
    ~Page();
    fz_page* get() const { return page_; }

  private:
    friend tl::expected<Page, PdfError> load_page(const Document& doc, int number);
    explicit Page(fz_page* page) : page_(page) {}
    fz_page* page_;
};

[[nodiscard]] tl::expected<Document, PdfError> open_pdf_bytes_locked(std::span<const std::uint8_t> bytes);
[[nodiscard]] tl::expected<int, PdfError> page_count_locked(const Document& doc);
[[nodiscard]] tl::expected<Page, PdfError> load_page(const Document& doc, int number);
// left, top, right, bottom
[[nodiscard]] tl::expected<Box, PdfError> page_bounds(const Page& page);
// Refuses, before drawing, a pixmap of more than `max_bytes`.
[[nodiscard]] tl::expected<image::RgbImage, PdfError> render_page_locked(const Page& page, float scale,
                                                                         std::size_t max_bytes);
// The characters of the page's text lines, in MuPDF order.
[[nodiscard]] tl::expected<std::vector<PageLine>, PdfError> text_lines_locked(const Page& page, int flags);
[[nodiscard]] tl::expected<std::vector<PageLink>, PdfError> page_links(const Document& doc, const Page& page);

}  // namespace quenda::pdf
