/*
 * Gives a DocParseError its two printed forms: to_string is the sentence shown to users, and debug
 * is the kind's name with the quoted, escaped text. Both choose by kind, so a new kind needs a
 * case in each switch.
 */
#include <fmt/format.h>
#include <common/debug_text.hpp>

#include "carrisk/carrisk.hpp"

namespace carrisk {
namespace {

std::string_view kind_name(DocParseError::Kind kind) {
    using K = DocParseError::Kind;
    switch (kind) {
        case K::ParseError:
            return "ParseError";
        case K::IoError:
            return "IoError";
        case K::PdfError:
            return "PdfError";
        case K::ImageError:
            return "ImageError";
        case K::FileNotFound:
            return "FileNotFound";
        case K::UnsupportedFormat:
            return "UnsupportedFormat";
        case K::NoFileSelected:
            return "NoFileSelected";
        case K::NoFileContent:
            return "NoFileContent";
    }
    // Reached only for a value outside the listed kinds; the switch has no default, which lets the
    // compiler warn about a kind left out.
    return "ParseError";
}

}  // namespace

std::string DocParseError::to_string() const {
    switch (kind) {
        case Kind::ParseError:
            return "Parse error: " + text;
        case Kind::IoError:
            return "IO error: " + text;
        case Kind::PdfError:
            return "PDF error: " + text;
        case Kind::ImageError:
            return "Image error: " + text;
        case Kind::FileNotFound:
            return "File not found: " + text;
        case Kind::UnsupportedFormat:
            return "File format not supported: " + text;
        // These last two kinds ignore the text, and debug likewise prints their bare name.
        case Kind::NoFileSelected:
            return "No file selected";
        case Kind::NoFileContent:
            return "No file content";
    }
    return text;
}

std::string DocParseError::debug() const {
    if (kind == Kind::NoFileSelected || kind == Kind::NoFileContent)
        return std::string(kind_name(kind));
    return fmt::format("{}({})", kind_name(kind), common::debug_text::quoted(text));
}

// Streams the display form, not the debug one.
std::ostream& operator<<(std::ostream& out, const DocParseError& error) {
    return out << error.to_string();
}

}  // namespace carrisk
