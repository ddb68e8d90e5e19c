// Text of one document (DOCX, PDF, PNG/JPEG/GIF/BMP pictures), with OCR for pictures and scanned PDFs.
// Every entry is synchronous and blocking: call it from a blocking pool, not from an I/O thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace carrisk {

// The error of every entry. Kinds other than ParseError exist for the library's callers.
struct DocParseError {
    enum class Kind {
        ParseError,
        IoError,
        PdfError,
        ImageError,
        FileNotFound,
        UnsupportedFormat,
        NoFileSelected,
        NoFileContent
    };
    Kind kind = Kind::ParseError;
    std::string text;  // empty for NoFileSelected and NoFileContent

    static DocParseError parse(std::string text) { return {Kind::ParseError, std::move(text)}; }

    // "Parse error: Unsupported file type: txt"
    std::string to_string() const;
    // ParseError("Invalid file extension")
    std::string debug() const;
    friend bool operator==(const DocParseError&, const DocParseError&) = default;
};
std::ostream& operator<<(std::ostream& out, const DocParseError& error);

// The two ways the library runs: in the `carrisk` program, and inside the desktop program, where pages are
// loaded under the MuPDF lock and OCR pages are rendered at their nominal size.
struct Preset {
    bool load_page_under_lock = false;
    float ocr_page_scale = 3.0f;
    // Files read from a path that are larger are refused before they are read.
    std::uint64_t max_file_bytes = 512ull * 1024 * 1024;

    static Preset command_line() { return {false, 3.0f}; }
    static Preset desktop() { return {true, 1.0f}; }
};

// Chooses a parser by the extension (without the dot, any case), runs it and logs the outcome.
[[nodiscard]] tl::expected<std::string, DocParseError> dispatch_document(
    std::span<const std::uint8_t> bytes, std::string_view ext, const Preset& preset = Preset::command_line());

// Desktop entries: the document's bytes, or a path whose extension chooses the parser.
[[nodiscard]] tl::expected<std::string, DocParseError> parse_document(std::vector<std::uint8_t> bytes,
                                                                      std::string_view file_ext);
[[nodiscard]] tl::expected<std::string, DocParseError> parse_document_from_path(
    const std::filesystem::path& file_path);

// The extension of a path's last component: the part after its last dot; none when the name has no dot or
// its only dot is the first character. Empty optional also when the extension is not valid UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

}  // namespace carrisk
