// The OCR pass: images written into a work directory of their own, read one by one, texts joined, stopping
// once the text passes the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/byte_budget.hpp"
#include "context.hpp"
#include "tessary_mupdf/mupdf_wrapper.hpp"

namespace carrisk::ocr {

struct PassError {
    std::string message;
};

// The images a producer wrote, in reading order, with their resolution (0: unknown).
struct Images {
    std::vector<std::filesystem::path> paths;
    int ppi = 0;
};
using Producer = std::function<tl::expected<Images, PassError>(const std::filesystem::path& work_dir)>;

// A decoded picture: interleaved samples of 1 to 4 channels, 8 or 16 bits each (16-bit in host order).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int depth = 8;
    std::vector<std::uint8_t> pixels;
    // The pixels' share of the decode budget, when they were reserved from it.
    common::ByteBudget::Reservation reservation;
};

[[nodiscard]] tl::expected<std::string, PassError> run_pass(const Producer& producer, const Context& context);
// The picture's pixels are dropped once its file is written; its reservation lasts for the whole pass,
// in which the engine decodes the file again.
[[nodiscard]] tl::expected<std::string, PassError> recognize_image(Picture picture, const Context& context);
// Reserves the largest page's pixmap from the decode budget before the pass takes the OCR lock.
[[nodiscard]] tl::expected<std::string, PassError> recognize_pdf_pages(const mupdf::Document& document,
                                                                       int page_count,
                                                                       const Context& context);

// Writes the picture as "image.png" in the directory, keeping its channels and depth.
[[nodiscard]] tl::expected<Images, PassError> save_image_png(const Picture& picture,
                                                             const std::filesystem::path& work_dir);
[[nodiscard]] tl::expected<Images, PassError> render_pages_to_png(const mupdf::Document& document,
                                                                  int page_count,
                                                                  const std::filesystem::path& work_dir,
                                                                  const Preset& preset);

// One image through the engine with the automatic language, then the zh/ja space removal and trimming.
[[nodiscard]] tl::expected<std::string, std::string> ocr_image_file(const std::filesystem::path& png, int ppi,
                                                                    Engine& engine);

}  // namespace carrisk::ocr
