// The five costly MuPDF steps, each under the process lock for that one call only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tessary_mupdf/mupdf_wrapper.hpp"

namespace mupdf {

[[nodiscard]] tl::expected<Document, Error> mupdf_open_pdf_bytes_locked(std::span<const std::uint8_t> bytes);
[[nodiscard]] tl::expected<int, Error> mupdf_page_count_locked(const Document& doc);
[[nodiscard]] tl::expected<Document, Error> mupdf_open_pdf_path_locked(std::string_view path);
[[nodiscard]] tl::expected<Pixmap, Error> mupdf_render_page_locked(const Page& page, const Matrix& matrix,
                                                                   Colorspace colorspace, bool alpha,
                                                                   bool annotations);
[[nodiscard]] tl::expected<StextPage, Error> mupdf_text_page_locked(const Page& page, int flags);

}  // namespace mupdf
