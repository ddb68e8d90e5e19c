// The OCR pass: images written into a work directory of their own, read one by one, texts joined, stopping
// once the text passes the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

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
};

tl::expected<std::string, PassError> run_pass(const Producer& producer, const Context& context);
tl::expected<std::string, PassError> recognize_image(const Picture& picture, const Context& context);
tl::expected<std::string, PassError> recognize_pdf_pages(const mupdf::Document& document, int page_count,
                                                         const Context& context);

// Writes the picture as "image.png" in the directory, keeping its channels and depth.
tl::expected<Images, PassError> save_image_png(const Picture& picture, const std::filesystem::path& work_dir);
tl::expected<Images, PassError> render_pages_to_png(const mupdf::Document& document, int page_count,
                                                    const std::filesystem::path& work_dir,
                                                    const Preset& preset);

// One image through the engine with the automatic language, then the zh/ja space removal and trimming.
tl::expected<std::string, std::string> ocr_image_file(const std::filesystem::path& png, int ppi,
                                                      Engine& engine);

}  // namespace carrisk::ocr
