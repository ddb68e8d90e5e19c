/*
 * Turns MuPDF's page data into the plain types used by the rest of the library: an RGB image,
 * lines of characters with upright boxes, and links with decoded addresses. Each function passes a
 * MuPDF error on unchanged, and otherwise copies the data into its own containers.
 */
#include "quenda/pdf_document.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"

namespace quenda::pdf {

tl::expected<image::RgbImage, mupdf::Error> render_page_rgb_locked(const mupdf::Page& page, float scale,
                                                                   std::size_t max_bytes) {
    // Declared outside the locked block so that the pixmap outlives it; the error is a placeholder
    // until rendering assigns a result.
    tl::expected<mupdf::Pixmap, mupdf::Error> pix = tl::unexpected(mupdf::Error{});
    {
        // Held for the rendering alone. The slower copy below reads this call's own pixmap and
        // does not keep other threads waiting.
        std::lock_guard lock(mupdf::lock());
        pix = mupdf::render_page(page, scale, false, max_bytes);
    }
    if (!pix) {
        return tl::unexpected(pix.error());
    }
    const auto view = mupdf::pixmap_view(*pix);
    image::RgbImage img;
    // A negative size would become huge as an unsigned number; as 0 it gives an empty image.
    img.width = static_cast<std::uint32_t>(std::max(view.width, 0));
    img.height = static_cast<std::uint32_t>(std::max(view.height, 0));
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        // Rows are stepped by stride, which may exceed the bytes the pixels need.
        const unsigned char* row = view.samples + static_cast<std::ptrdiff_t>(y) * view.stride;
        std::uint8_t* dst = img.pixels.data() + static_cast<std::size_t>(y) * img.width * 3;
        for (std::uint32_t x = 0; x < img.width; ++x) {
            // Takes the first three components and skips the others. With four per pixel, x = 2
            // reads bytes 8 to 10 and writes 6 to 8.
            dst[3 * x] = row[view.components * x];
            dst[3 * x + 1] = row[view.components * x + 1];
            dst[3 * x + 2] = row[view.components * x + 2];
        }
    }
    return img;
}

tl::expected<std::vector<PageLine>, mupdf::Error> text_lines_locked(const mupdf::Page& page, int flags) {
    auto text = mupdf::mupdf_text_page_locked(page, flags);
    if (!text) {
        return tl::unexpected(text.error());
    }
    auto lines = mupdf::stext_lines(*text);
    if (!lines) {
        return tl::unexpected(lines.error());
    }
    std::vector<PageLine> out;
    out.reserve(lines->size());
    for (const auto& line : *lines) {
        PageLine l;
        l.reserve(line.chars.size());
        for (const auto& c : line.chars) {
            // The quad is four corners as x, y pairs, tilted for rotated text. Corners (10,0),
            // (20,10), (0,10) and (10,20) give the box 0, 0, 20, 20.
            const float xs[4] = {c.quad[0], c.quad[2], c.quad[4], c.quad[6]};
            const float ys[4] = {c.quad[1], c.quad[3], c.quad[5], c.quad[7]};
            l.push_back(PageChar{c.c,
                                 {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
                                  *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)}});
        }
        out.push_back(std::move(l));
    }
    return out;
}

namespace {

// Shared by both page_links overloads, which differ in whether the page is already open or named
// by number. A link without a destination page keeps an empty optional, distinct from page 0.
tl::expected<std::vector<PageLink>, mupdf::Error> citation_links(
    tl::expected<std::vector<mupdf::LinkAnnotation>, mupdf::Error> links) {
    if (!links) {
        return tl::unexpected(links.error());
    }
    std::vector<PageLink> out;
    out.reserve(links->size());
    for (auto& l : *links) {
        out.push_back(PageLink{{l.rect.x0, l.rect.y0, l.rect.x1, l.rect.y1},
                               common::text::decode_lossy(l.uri),
                               l.dest_page ? std::optional<std::int32_t>(*l.dest_page) : std::nullopt});
    }
    return out;
}

}  // namespace

tl::expected<std::vector<PageLink>, mupdf::Error> page_links(const mupdf::Page& page) {
    return citation_links(mupdf::page_link_annotations(page));
}

tl::expected<std::vector<PageLink>, mupdf::Error> page_links(const mupdf::Document& doc, int page_no) {
    return citation_links(mupdf::page_link_annotations(doc, page_no));
}

}  // namespace quenda::pdf
