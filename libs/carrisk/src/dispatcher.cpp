/*
 * Turns a document's bytes or path into text by picking a parser from the extension. A path is
 * first checked for valid UTF-8 and an extension, then read whole within the preset's size limit.
 * Both desktop entries then use the preset form of dispatch_document, which builds a standard
 * Context and hands over to the form that takes one; there the parser runs and its outcome is
 * logged. Errors found before that point are returned without this log line.
 */
#include <cstdlib>

#include "common/text.hpp"
#include "context.hpp"
#include "carrisk/file_io.hpp"
#include "log.hpp"
#include "parsers.hpp"

namespace carrisk {
namespace {

constexpr std::string_view kTarget = "carrisk::dispatcher";

// Changes only A to Z, whatever the locale; other bytes, including those of UTF-8 sequences, stay
// as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

[[nodiscard]] tl::expected<std::string, DocParseError> choose(std::span<const std::uint8_t> bytes,
                                                              std::string_view ext, const Context& context) {
    const std::string lower = ascii_lower(ext);
    if (lower == "docx")
        return parse_docx(bytes);
    if (lower == "pdf")
        return parse_pdf(bytes, context);
    if (lower == "png")
        return parse_image(bytes, ImageFormat::Png, context);
    if (lower == "jpg" || lower == "jpeg")
        return parse_image(bytes, ImageFormat::Jpeg, context);
    if (lower == "gif")
        return parse_image(bytes, ImageFormat::Gif, context);
    if (lower == "bmp")
        return parse_image(bytes, ImageFormat::Bmp, context);
    // Quotes the extension as it was given, not in lower case: "TXT" gives "Unsupported file type:
    // TXT".
    return tl::unexpected(DocParseError::parse("Unsupported file type: " + std::string(ext)));
}

}  // namespace

std::optional<std::filesystem::path> user_cache_dir() {
    // A relative or empty XDG_CACHE_HOME is ignored and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".cache";
    return std::nullopt;
}

Context Context::standard(const Preset& preset) {
    Context context;
    context.preset = preset;
    // Without a cache directory ocr_root stays empty, and it is left to the code using the context
    // to deal with that.
    if (auto cache = user_cache_dir())
        context.ocr_root = *cache / "lexmora" / "ocr";
    return context;
}

tl::expected<std::string, DocParseError> dispatch_document(std::span<const std::uint8_t> bytes,
                                                           std::string_view ext, const Context& context) {
    auto result = choose(bytes, ext, context);
    if (result) {
        log::info(kTarget, "parsed from {} success, length: {}", ext, result->size());
    } else {
        log::error(kTarget, "parse from {} failed: {}", ext, result.error().to_string());
    }
    return result;
}

tl::expected<std::string, DocParseError> dispatch_document(std::span<const std::uint8_t> bytes,
                                                           std::string_view ext, const Preset& preset) {
    return dispatch_document(bytes, ext, Context::standard(preset));
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // "a.tar.gz" gives "gz". A name ending in a dot, such as "x.", gives an empty string rather
    // than none, and choose then rejects it as unsupported.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!common::text::is_valid_utf8(ext))
        return std::nullopt;
    return ext;
}

tl::expected<std::string, DocParseError> parse_document(std::vector<std::uint8_t> bytes,
                                                        std::string_view file_ext) {
    log::Span span("carrisk", "parse_document", {{"file_ext", std::string(file_ext)}});
    // The parser sees a span over the vector, which this function owns until the call has
    // returned.
    return dispatch_document(bytes, file_ext, Preset::desktop());
}

tl::expected<std::string, DocParseError> parse_document_from_path(const std::filesystem::path& file_path) {
    const std::string text = file_path.string();
    const bool valid = common::text::is_valid_utf8(text);
    // The span opens before the checks so that it covers early returns too; a path that is not
    // valid UTF-8 is recorded as "unknown" instead of its raw bytes.
    log::Span span("carrisk", "parse_document_from_path",
                   {{"file_path", valid ? text : std::string("unknown")}});
    if (!valid)
        return tl::unexpected(DocParseError::parse("Invalid file path"));
    // Checked before reading, so a file without a usable extension is never opened. An unsupported
    // extension is noticed only after the read, in choose.
    const auto ext = file_extension(file_path);
    if (!ext)
        return tl::unexpected(DocParseError::parse("Invalid file extension"));
    const Preset preset = Preset::desktop();
    auto bytes = read_file(file_path, preset.max_file_bytes);
    if (!bytes)
        return tl::unexpected(DocParseError::parse("Failed to read file: " + bytes.error().to_string()));
    // The span borrows from the string read above, which must stay alive until the parser is done.
    return dispatch_document(byte_span(*bytes), *ext, preset);
}

}  // namespace carrisk
