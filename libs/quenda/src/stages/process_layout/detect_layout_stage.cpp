/*
 * Detects layout regions on the pages of a PDF and turns picture regions into image paragraphs.
 * The stage works in batches: pages are rendered one after the other, their input tensors are
 * prepared and the model runs in pool jobs, and the results are then added to the context in page
 * order. Boxes are kept in page units and multiplied by the render scale only to cut pixels. A
 * page that fails is left out, while a document that cannot be opened or counted fails the stage.
 * One atomic byte limit governs the renders here, including those made outside the stage.
 */
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "quenda/layout_model.hpp"
#include "quenda/layout_stage.hpp"
#include "quenda/pdf_document.hpp"
#include "stages/stages.hpp"

namespace quenda {
namespace {

// The two log targets separate messages about a page from messages about a single region image.
constexpr std::string_view kLayoutTarget = "quenda::stages::process_layout::layout";
constexpr std::string_view kExtractTarget = "quenda::stages::process_layout::extract_img";

// 512 MiB by default. It is atomic because it can be changed while another thread is rendering.
std::atomic<std::size_t> g_render_limit{512ull * 1024 * 1024};

// Truncation toward zero into 32 unsigned bits: negative values and NaN give 0, large values saturate.
std::uint32_t to_u32(float v) {
    // Written as a negated test because every comparison with NaN is false, which sends NaN here
    // along with zero and negatives.
    if (!(v > 0.0f)) {
        return 0;
    }
    // As a float this constant rounds to 4294967296, so the largest value that gets past it is
    // 4294967040 and the cast below stays in range. Converting an out-of-range float would be
    // undefined.
    if (v >= 4294967295.0f) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(v);
}

// Holds what one page adds to the context, so a job can finish its page without touching the
// context itself.
struct PageResult {
    PageLayout layout;
    std::vector<Paragraph> images;
};

// Returns no value when the tensor is an error or the prediction fails. Both cases take the same
// path through found and are logged once with the page number.
std::optional<PageResult> detect_page(std::int32_t page_no, const image::RgbImage& image,
                                      tl::expected<yolo::InputTensor, std::string>& tensor,
                                      std::pair<float, float> page_size) {
    auto found =
        tensor ? yolo::yolo_predict_prepared(*tensor, image.width, image.height)
               : tl::expected<std::vector<yolo::Detection>, std::string>(tl::unexpected(tensor.error()));
    if (!found) {
        common::log::error(kLayoutTarget, "Failed to process page {}: {}", page_no, found.error());
        return std::nullopt;
    }
    PageResult result;
    result.layout.page_no = page_no;
    result.layout.scale = kRenderScale;
    result.layout.page_width = page_size.first;
    result.layout.page_height = page_size.second;
    for (const auto& d : *found) {
        // The model reports pixels of the rendered image. Dividing by the render scale brings them
        // back to page units: at a scale of 2, a pixel x of 300 becomes 150.
        result.layout.boxes.push_back(LayoutBox{d.x1 / kRenderScale, d.y1 / kRenderScale, d.x2 / kRenderScale,
                                                d.y2 / kRenderScale, d.score, d.class_id});
    }
    // Runs after the boxes are filled, since it reads them and the scale from the layout.
    result.images = extract_region_images(result.layout, image);
    return result;
}

class DetectLayoutStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "detect_layout"; }

    // Page layouts and image paragraphs are appended to the context, and paragraphs already there
    // stay in front. Success does not mean that every page was detected, because failed pages are
    // only skipped.
    tl::expected<void, StageError> run(PipelineContext& context) const override {
        auto doc = mupdf::mupdf_open_pdf_bytes_locked(context.content);
        if (!doc) {
            return tl::unexpected(StageError::from(doc.error().to_string()));
        }
        auto count = mupdf::mupdf_page_count_locked(*doc);
        if (!count) {
            return tl::unexpected(StageError::from(count.error().to_string()));
        }
        // Without a model no page can be detected: nothing is rendered, and the paragraphs pass through as
        // on pages without regions. The process learns it once and logged it then.
        if (*count > 0 && !yolo::layout_model_ready()) {
            return {};
        }
        std::mutex sizes_mutex;  // the batch's page sizes: written here while the pool reads them
        // Batches bound how many page slots exist at once. With a batch size of 4, ten pages would
        // run as 0-3, 4-7 and 8-9; e is one past the last page, and page numbers start at zero.
        for (std::int32_t s = 0; s < *count; s += kLayoutBatch) {
            const std::int32_t e = std::min(s + kLayoutBatch, *count);
            common::log::info(kLayoutTarget, "Processing batch of pages {}-{}", s, e - 1);
            std::map<std::int32_t, std::pair<float, float>> page_sizes;
            // Each page is rendered here, one after the other, when the pool has room for it, and
            // released by its job.
            std::vector<image::RgbImage> images(static_cast<std::size_t>(e - s));
            // The slots start as errors, so a page whose input was not prepared reaches
            // detect_page as a failure and not as an empty tensor.
            std::vector<tl::expected<yolo::InputTensor, std::string>> tensors(
                images.size(), tl::unexpected(std::string("the page was not prepared")));
            // Sized up front like the two vectors above, so each job writes its own slot k without
            // a lock and no element moves.
            std::vector<std::optional<PageResult>> results(images.size());
            const auto render = [&](std::size_t k) {
                const std::int32_t j = s + static_cast<std::int32_t>(k);
                auto page = mupdf::load_page(*doc, j);
                if (!page) {
                    return false;
                }
                auto bounds = mupdf::page_bounds(*page);
                // A page whose bounds cannot be read is still rendered and keeps a size of 0 by 0.
                const float width = bounds ? bounds->x1 - bounds->x0 : 0.0f;
                const float height = bounds ? bounds->y1 - bounds->y0 : 0.0f;
                auto image = render_page_image(*page, kRenderScale);
                if (!image) {
                    common::log::error(kLayoutTarget, "Failed to convert page {} to image: {}", j,
                                       image.error());
                    return false;
                }
                images[k] = std::move(*image);
                // Inserting into the map changes its shared structure, so it needs the lock; the
                // image went into a slot of its own and does not.
                std::lock_guard lock(sizes_mutex);
                page_sizes[j] = {width, height};
                return true;
            };
            // The model's input is made on the shared pool; only the model's run needs a session.
            const auto prepare_input = [&](std::size_t k) { tensors[k] = yolo::preprocess_image(images[k]); };
            yolo::run_page_jobs(images.size(), render, prepare_input, [&](std::size_t k) {
                const std::int32_t j = s + static_cast<std::int32_t>(k);
                // The size is copied out under the lock, so detection runs without holding it.
                // at() relies on render having stored page j, which it does just before it returns
                // true.
                std::pair<float, float> size;
                {
                    std::lock_guard lock(sizes_mutex);
                    size = page_sizes.at(j);
                }
                results[k] = detect_page(j, images[k], tensors[k], size);
                images[k] = image::RgbImage{};  // the page image and its tensor are released with the job
                // Assigning an error destroys the tensor held in the slot; the message is not read
                // again.
                tensors[k] = tl::unexpected(std::string());
            });
            // Slots are in page order, so the context receives its pages in ascending order
            // whichever job finished first.
            for (auto& r : results) {
                if (!r) {
                    continue;
                }
                context.page_layouts.push_back(std::move(r->layout));
                for (auto& p : r->images) {
                    context.paragraphs.emplace_back(std::move(p));
                }
            }
        }
        return {};
    }

  private:
    static tl::expected<image::RgbImage, std::string> render_page_image(const mupdf::Page& page,
                                                                        float scale) {
        // The limit is read for each page, so a change made during a run applies from the next
        // render on.
        auto image = pdf::render_page_rgb_locked(page, scale, g_render_limit.load());
        if (!image) {
            return tl::unexpected(image.error().to_string());
        }
        // Moves the pixels out of the local result; returning *image as it stands would copy them.
        return std::move(*image);
    }
};

}  // namespace

// Also applies to render_pdf_page, which reads the same value.
void set_page_render_limit(std::size_t bytes) {
    g_render_limit.store(bytes);
}
std::size_t page_render_limit() {
    return g_render_limit.load();
}

// Gives one image paragraph per picture box, in box order. A region that cannot be cropped,
// resized or encoded is skipped, and the others are still returned.
std::vector<Paragraph> extract_region_images(const PageLayout& layout, const image::RgbImage& page_image) {
    std::vector<Paragraph> out;
    const float s = layout.scale;
    for (const auto& box : layout.boxes) {
        if (box.class_id != kPictureClass) {
            continue;
        }
        // The crop takes a corner and a size in pixels. At scale 2, the box (10, 20, 110, 70) is
        // cut at (20, 40) with 200 by 100 pixels.
        const auto crop = image::crop(page_image, to_u32(s * box.x1), to_u32(s * box.y1),
                                      to_u32(s * (box.x2 - box.x1)), to_u32(s * (box.y2 - box.y1)));
        if (crop.empty()) {
            continue;  // a box wholly outside the page image has no picture
        }
        // The picture is stored at one pixel per page unit, so the box above has a target of 100
        // by 50.
        const std::uint32_t target_w = to_u32(box.x2 - box.x1);
        const std::uint32_t target_h = to_u32(box.y2 - box.y1);
        image::RgbImage fitted;
        if (crop.width == target_w && crop.height == target_h) {
            fitted = crop;
        } else {
            // The smaller ratio fits the crop inside the target and keeps its proportions: 150 by
            // 100 into 100 by 50 gives 0.5, hence 75 by 50.
            const double ratio = std::min(static_cast<double>(target_w) / crop.width,
                                          static_cast<double>(target_h) / crop.height);
            // A box thinner than one unit has a target of 0 and a ratio of 0; the minimum of 1
            // keeps both sides non-zero for the resize.
            const auto w =
                std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(crop.width * ratio)));
            const auto h =
                std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(crop.height * ratio)));
            auto resized = image::resize_lanczos3(crop, w, h);
            if (!resized) {
                common::log::error(kExtractTarget, "Failed to write image to buffer: {}", resized.error());
                continue;
            }
            fitted = std::move(*resized);
        }
        auto png = image::encode_png(fitted);
        if (!png) {
            common::log::error(kExtractTarget, "Failed to write image to buffer: {}", png.error());
            continue;
        }
        Paragraph p;
        // One box goes with one page number, and the coordinates are the page units of the layout,
        // not pixels of the stored picture.
        p.positions.bboxes = {Box{box.x1, box.y1, box.x2, box.y2}};
        p.positions.page_nos = {layout.page_no};
        p.positions.page_width = layout.page_width;
        p.positions.page_height = layout.page_height;
        p.positions.height_hint = box.y2 - box.y1;
        p.base64 = image::base64_encode(*png);
        p.type = ParagraphType::Image;
        out.push_back(std::move(p));
    }
    return out;
}

// Opens the document anew on each call and renders a single page, counted from zero as in the
// stage. The shared byte limit applies, and the scale is the caller's choice.
tl::expected<image::RgbImage, std::string> render_pdf_page(std::span<const std::uint8_t> pdf_bytes,
                                                           std::int32_t page, float scale) {
    auto doc = mupdf::mupdf_open_pdf_bytes_locked(pdf_bytes);
    if (!doc) {
        return tl::unexpected(doc.error().to_string());
    }
    auto p = mupdf::load_page(*doc, page);
    if (!p) {
        return tl::unexpected(p.error().to_string());
    }
    auto image = pdf::render_page_rgb_locked(*p, scale, g_render_limit.load());
    if (!image) {
        return tl::unexpected(
            fmt::format("Failed to convert page {} to image: {}", page, image.error().to_string()));
    }
    return std::move(*image);
}

// These three factories forward to the stages namespace, giving callers of the public header the
// same stages under other names.
std::unique_ptr<PipelineStage> make_layout_stage() {
    return stages::make_detect_layout_stage();
}
std::unique_ptr<PipelineStage> make_sanitize_stage() {
    return stages::make_sanitize_text_stage();
}
std::unique_ptr<PipelineStage> make_revise_stage() {
    return stages::make_rectification_stage();
}

namespace stages {

// The class sits in an unnamed namespace, so other source files can create it only through this
// function.
std::unique_ptr<PipelineStage> make_detect_layout_stage() {
    return std::make_unique<DetectLayoutStage>();
}

}  // namespace stages
}  // namespace quenda
