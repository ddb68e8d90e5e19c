/*
 * Implements the DocumentText interface on top of the carrisk library and hands it out through a
 * factory function.
 */
#include "carrisk/carrisk.hpp"
#include "server/document_text.hpp"
#include "server/router.hpp"

namespace server {

namespace {

// The in-process text extraction of the desktop program.
class CarriskText final : public DocumentText {
  public:
    // The span is copied into a vector that is handed to the parser, so the caller's buffer is not
    // changed. The library's error is flattened to its text, because the interface carries
    // failures as strings.
    tl::expected<std::string, std::string> dispatch_document(std::span<const std::uint8_t> bytes,
                                                             std::string_view extension) override {
        auto text = carrisk::parse_document(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), extension);
        return text ? tl::expected<std::string, std::string>(std::move(*text))
                    : tl::unexpected(text.error().to_string());
    }
    tl::expected<std::string, std::string> parse_document_from_path(std::string_view path) override {
        auto text = carrisk::parse_document_from_path(std::filesystem::path(path));
        return text ? tl::expected<std::string, std::string>(std::move(*text))
                    : tl::unexpected(text.error().to_string());
    }
};

}  // namespace

std::shared_ptr<DocumentText> carrisk_document_text() {
    // The object has no fields, so separate calls give separate but interchangeable instances.
    return std::make_shared<CarriskText>();
}

}  // namespace server
