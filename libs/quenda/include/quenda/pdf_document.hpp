// What the layout stage and the citation layer read of a PDF beyond the shared MuPDF layer: a page drawn as
// 8-bit RGB under the process lock, its text lines as characters with boxes, and its links as citation input.
#pragma once

#include <cstddef>
#include <vector>

#include <tessary_mupdf/locked.hpp>
#include <tessary_mupdf/mupdf_wrapper.hpp>
#include <tl/expected.hpp>

#include "quenda/citation_layer.hpp"
#include "quenda/image.hpp"

namespace quenda::pdf {

// The page at `scale`, annotations drawn, no alpha; a pixmap of more than `max_bytes` is refused before it
// is drawn.
[[nodiscard]] tl::expected<image::RgbImage, mupdf::Error> render_page_rgb_locked(const mupdf::Page& page,
                                                                                 float scale,
                                                                                 std::size_t max_bytes);
// The characters of the page's text lines, in MuPDF order, each with the box of its quad.
[[nodiscard]] tl::expected<std::vector<PageLine>, mupdf::Error> text_lines_locked(const mupdf::Page& page,
                                                                                  int flags);
// The page's /Link annotations; a named destination as "#nameddest=" + name.
[[nodiscard]] tl::expected<std::vector<PageLink>, mupdf::Error> page_links(const mupdf::Page& page);
// The same for page `page_no` of the document, without loading the page.
[[nodiscard]] tl::expected<std::vector<PageLink>, mupdf::Error> page_links(const mupdf::Document& doc,
                                                                           int page_no);

}  // namespace quenda::pdf
