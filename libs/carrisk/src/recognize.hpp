// The OCR pass: images written into a work directory of their own, read one by one, texts joined, stopping
// once the text passes the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// The samples of a picture in one block from malloc, so that a decoder's own output is kept as it is
// instead of being copied out of it.
class Pixels {
  public:
    Pixels() = default;
    // SIZE bytes, not cleared.
    explicit Pixels(std::size_t size);
    // Takes over DATA, a block of SIZE bytes from malloc.
    static Pixels adopt(void* data, std::size_t size);

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        data_.reset();
        size_ = 0;
    }
    friend bool operator==(const Pixels& a, const Pixels& b);

  private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
};

// A decoded picture: interleaved samples of 1 to 4 channels, 8 or 16 bits each (16-bit in host order).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int depth = 8;
    Pixels pixels;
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
