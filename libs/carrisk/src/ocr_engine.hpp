// The OCR engine behind the OCR pass: Tesseract in the product, a fake in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace carrisk::ocr {

class Engine {
  public:
    virtual ~Engine() = default;
    // The text of one PNG file. `language` is "auto" (the user's languages) or a language tag; `ppi` is the
    // image's resolution in pixels per inch, 0 when unknown. Errors are message texts.
    [[nodiscard]] virtual tl::expected<std::string, std::string> recognize(const std::filesystem::path& png,
                                                                           std::string_view language,
                                                                           int ppi) = 0;
};

// The process's Tesseract engine, configured from the environment on first use.
Engine& default_engine();

}  // namespace carrisk::ocr
