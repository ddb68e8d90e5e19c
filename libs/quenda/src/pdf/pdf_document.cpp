#include "quenda/pdf_document.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "pdf/page_shim.h"

namespace quenda::pdf {
namespace {

fz_context* base_context() {
    static fz_context* const base = qd_new_base_context();
    return base;
}

// A thread's clone is dropped when the thread ends; the base context lives as long as the process.
struct ThreadContext {
    fz_context* ctx = nullptr;
    ThreadContext() {
        if (fz_context* base = base_context()) {
            ctx = qd_clone_context(base);
        }
    }
    ~ThreadContext() {
        if (ctx != nullptr) {
            qd_drop_context(ctx);
        }
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
};

fz_context* context() {
    thread_local ThreadContext t;
    return t.ctx;
}

PdfError from(const qd_error& e) {
    return PdfError{e.code, e.message};
}
PdfError no_context() {
    return PdfError{-1, "cannot create a MuPDF context"};
}

}  // namespace

std::string PdfError::to_string() const {
    return code < 0 ? message : fmt::format("MuPDF error, code: {}, message: {}", code, message);
}

std::mutex& mupdf_lock() {
    static std::mutex m;
    return m;
}

Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
Document::~Document() {
    if (doc_ != nullptr) {
        qd_drop_document(context(), doc_);
    }
}

Page::Page(Page&& other) noexcept : page_(std::exchange(other.page_, nullptr)) {}
Page::~Page() {
    if (page_ != nullptr) {
        qd_drop_page(context(), page_);
    }
}

tl::expected<Document, PdfError> open_pdf_bytes_locked(std::span<const std::uint8_t> bytes) {
    fz_context* ctx = context();
    if (ctx == nullptr) {
        return tl::unexpected(no_context());
    }
    qd_error err{};
    std::lock_guard lock(mupdf_lock());
    fz_document* doc = qd_open_pdf(ctx, bytes.data(), bytes.size(), &err);
    if (doc == nullptr) {
        return tl::unexpected(from(err));
    }
    return Document(doc);
}

tl::expected<int, PdfError> page_count_locked(const Document& doc) {
    qd_error err{};
    int count = 0;
    std::lock_guard lock(mupdf_lock());
    if (qd_count_pages(context(), doc.get(), &count, &err) == 0) {
        return tl::unexpected(from(err));
    }
    return count;
}

tl::expected<Page, PdfError> load_page(const Document& doc, int number) {
    qd_error err{};
    fz_page* page = qd_load_page(context(), doc.get(), number, &err);
    if (page == nullptr) {
        return tl::unexpected(from(err));
    }
    return Page(page);
}

tl::expected<Box, PdfError> page_bounds(const Page& page) {
    qd_error err{};
    Box b{};
    if (qd_page_bounds(context(), page.get(), b.data(), &err) == 0) {
        return tl::unexpected(from(err));
    }
    return b;
}

tl::expected<image::RgbImage, PdfError> render_page_locked(const Page& page, float scale,
                                                           std::size_t max_bytes) {
    qd_error err{};
    int w = 0;
    int h = 0;
    unsigned char* pixels = nullptr;
    {
        std::lock_guard lock(mupdf_lock());
        pixels = qd_render_rgb(context(), page.get(), scale, max_bytes, &w, &h, &err);
    }
    if (pixels == nullptr) {
        return tl::unexpected(from(err));
    }
    image::RgbImage img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    std::free(pixels);
    return img;
}

tl::expected<std::vector<PageLine>, PdfError> text_lines_locked(const Page& page, int flags) {
    qd_error err{};
    std::size_t count = 0;
    qd_char* chars = nullptr;
    {
        std::lock_guard lock(mupdf_lock());
        chars = qd_page_chars(context(), page.get(), flags, &count, &err);
    }
    if (chars == nullptr) {
        return tl::unexpected(from(err));
    }
    std::vector<PageLine> lines;
    int current = -1;
    for (std::size_t i = 0; i < count; ++i) {
        if (chars[i].line != current) {
            lines.emplace_back();
            current = chars[i].line;
        }
        lines.back().push_back(
            PageChar{static_cast<char32_t>(chars[i].c),
                     {chars[i].bbox[0], chars[i].bbox[1], chars[i].bbox[2], chars[i].bbox[3]}});
    }
    std::free(chars);
    return lines;
}

tl::expected<std::vector<PageLink>, PdfError> page_links(const Document& doc, const Page& page) {
    qd_error err{};
    std::size_t count = 0;
    qd_link* links = qd_page_links(context(), doc.get(), page.get(), &count, &err);
    if (links == nullptr) {
        return tl::unexpected(from(err));
    }
    std::vector<PageLink> out;
    for (std::size_t i = 0; i < count; ++i) {
        PageLink l;
        l.rect = {links[i].rect[0], links[i].rect[1], links[i].rect[2], links[i].rect[3]};
        l.uri = common::text::decode_lossy(links[i].uri);
        if (links[i].has_page != 0) {
            l.dest_page = links[i].page;
        }
        out.push_back(std::move(l));
    }
    qd_free_links(links, count);
    return out;
}

}  // namespace quenda::pdf
