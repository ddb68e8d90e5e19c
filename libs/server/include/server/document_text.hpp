// What the extra-information route needs of the document text extraction, as an interface: the
// text-extraction library implements it, tests use a double.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace server {

class DocumentText {
  public:
    virtual ~DocumentText() = default;

    // The text of a document given as bytes; the parser is chosen by the extension, in any case.
    // Errors are the extraction error's display text ("Unsupported file type: {}").
    [[nodiscard]] virtual tl::expected<std::string, std::string> dispatch_document(
        std::span<const std::uint8_t> bytes, std::string_view extension) = 0;
    // The text of a document file; the parser is chosen by the path's extension.
    [[nodiscard]] virtual tl::expected<std::string, std::string> parse_document_from_path(
        std::string_view path) = 0;
};

}  // namespace server
