// The layout detection stage and the other stages of the text rules, for programs that run them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quenda/image.hpp"
#include "quenda/pipeline.hpp"

namespace quenda {

// Pixels per page unit of the page images the layout model sees.
inline constexpr float kRenderScale = 3.0f;
// Layout class of picture regions.
inline constexpr std::uint8_t kPictureClass = 6;
// Pages rendered and detected together.
inline constexpr std::int32_t kLayoutBatch = 10;

// The largest page pixmap the stage draws; a page whose pixmap would be larger fails to render. Set on the
// main thread before documents are processed (default 512 MiB).
void set_page_render_limit(std::size_t bytes);
std::size_t page_render_limit();

// "detect_layout", "SanitizeTextStage" and "rectification_attr".
std::unique_ptr<PipelineStage> make_layout_stage();
std::unique_ptr<PipelineStage> make_sanitize_stage();
std::unique_ptr<PipelineStage> make_revise_stage();

// The image paragraphs of the picture regions of one page layout, cropped from the page image.
std::vector<Paragraph> extract_region_images(const PageLayout& layout, const image::RgbImage& page_image);

// One page of a PDF drawn at `scale` as 8-bit RGB.
[[nodiscard]] tl::expected<image::RgbImage, std::string> render_pdf_page(std::span<const std::uint8_t> pdf,
                                                                         std::int32_t page, float scale);

}  // namespace quenda
