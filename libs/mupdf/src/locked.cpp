/*
 * Each function takes the process-wide mutex from lock(), passes its arguments on to one wrapper
 * step, and releases the mutex once the result has been built, whether that is a value or an
 * error. The mutex is not recursive, so a caller that already holds lock() must not call these.
 */
#include "tessary_mupdf/locked.hpp"

#include <mutex>

namespace mupdf {

tl::expected<Document, Error> mupdf_open_pdf_bytes_locked(std::span<const std::uint8_t> bytes) {
    std::lock_guard guard(lock());
    return open_pdf(bytes);
}

tl::expected<int, Error> mupdf_page_count_locked(const Document& doc) {
    std::lock_guard guard(lock());
    return count_pages(doc);
}

tl::expected<Document, Error> mupdf_open_pdf_path_locked(std::string_view path) {
    std::lock_guard guard(lock());
    return open_pdf_path(path);
}

tl::expected<Pixmap, Error> mupdf_render_page_locked(const Page& page, const Matrix& matrix,
                                                     Colorspace colorspace, bool alpha, bool annotations) {
    std::lock_guard guard(lock());
    return render_page(page, matrix, colorspace, alpha, annotations);
}

tl::expected<StextPage, Error> mupdf_text_page_locked(const Page& page, int flags) {
    std::lock_guard guard(lock());
    return text_page(page, flags);
}

}  // namespace mupdf
