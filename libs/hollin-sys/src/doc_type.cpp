/*
 * Gives each document type a display name and parses a type from text; the spellings differ, as
 * display yields "Pdf" while parsing takes exactly "pdf", so a displayed name does not parse back.
 */
#include "hollin_sys/doc_type.hpp"

namespace hollin_sys {

std::string_view DocType_display(DocType type) {
    switch (type) {
        case DocType::Pdf:
            return "Pdf";
        case DocType::Docx:
            return "Docx";
        case DocType::Doc:
            return "Doc";
        case DocType::Image:
            return "Image";
    }
    return "Pdf";
}

tl::expected<DocType, std::string> DocType_from_str(std::string text) {
    if (text == "pdf")
        return DocType::Pdf;
    if (text == "docx")
        return DocType::Docx;
    if (text == "doc")
        return DocType::Doc;
    if (text == "image")
        return DocType::Image;
    return tl::unexpected("Invalid doc type: " + text);
}

}  // namespace hollin_sys
