// The kind of a document as the parser library knows it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace hollin_sys {

enum class DocType : std::uint8_t { Pdf = 0, Docx = 1, Doc = 2, Image = 3 };

// "Pdf", "Docx", "Doc", "Image": the file type handed to the library.
std::string_view DocType_display(DocType type);
// The lower-case word of the library's answer ("pdf", ...), matched exactly; otherwise
// "Invalid doc type: " + text.
[[nodiscard]] tl::expected<DocType, std::string> DocType_from_str(std::string text);

inline std::ostream& operator<<(std::ostream& os, DocType type) {
    return os << DocType_display(type);
}

}  // namespace hollin_sys
