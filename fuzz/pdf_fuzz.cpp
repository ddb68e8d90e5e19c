// PDF documents. Recognition is a stub that reads nothing, and there is no work directory, so pages
// without text end the OCR pass quickly.
#include <cstdint>
#include <span>

#include "parsers.hpp"

namespace {

class NoOcr : public carrisk::ocr::Engine {
  public:
    tl::expected<std::string, std::string> recognize(const std::filesystem::path&, std::string_view,
                                                     int) override {
        return std::string();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NoOcr engine;
    const carrisk::Context context{carrisk::Preset::command_line(), &engine, std::nullopt};
    (void)carrisk::parse_pdf(std::span(data, size), context);
    return 0;
}
