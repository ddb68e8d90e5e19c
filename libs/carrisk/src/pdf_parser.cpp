/*
 * Reads a PDF's own text layer as markdown and turns to OCR when that layer is too short. The
 * document is opened, checked for a password and for damage, then its first pages are loaded,
 * converted and appended in order. A page that is missing or fails to load ends the call with an
 * error, while a failed conversion only costs that page. Each MuPDF step takes mupdf::lock() for
 * itself and lets go before the next, so the markdown conversion runs without it.
 */
#include <mutex>

#include "log.hpp"
#include "markdown.hpp"
#include "parsers.hpp"
#include "recognize.hpp"
#include "tessary_mupdf/mupdf_wrapper.hpp"

namespace carrisk {
namespace {

constexpr std::string_view kTarget = "carrisk::file_parser::pdf::pdf_parser";
constexpr int kPageLimit = 10;
// Counted in bytes by size(): 100 bytes are kept as the answer, 99 go to OCR.
constexpr std::size_t kOcrThreshold = 100;

tl::unexpected<DocParseError> unreadable(std::string reason) {
    return tl::unexpected(DocParseError::parse(std::move(reason)));
}

}  // namespace

tl::expected<std::string, DocParseError> parse_pdf(std::span<const std::uint8_t> bytes,
                                                   const Context& context) {
    log::Span span(kTarget, "parse_pdf");

    auto opened = [&] {
        std::lock_guard lock(mupdf::lock());
        return mupdf::open_pdf(bytes);
    }();
    if (!opened) {
        const std::string message = "Load binary to pdf doc failed: " + opened.error().to_string();
        log::error(kTarget, "{}", message);
        return tl::unexpected(DocParseError::parse(message));
    }
    const mupdf::Document doc = std::move(*opened);

    // A locked or damaged file reads as blank pages, whose OCR would make up a text; its reason is the
    // answer instead.
    const auto count = [&]() -> tl::expected<int, std::string> {
        // One lock for all the queries. The password comes first, so that a locked file is not
        // reported as damaged if counting its pages fails.
        std::lock_guard lock(mupdf::lock());
        if (mupdf::needs_password(doc))
            return tl::unexpected(std::string("password required"));
        auto pages = mupdf::count_pages(doc);
        if (!pages)
            return tl::unexpected("damaged PDF: " + pages.error().to_string());
        // No pages is an error only after a repair; otherwise a count of 0 goes on and yields an
        // empty text.
        if (*pages == 0 && mupdf::was_repaired(doc))
            return tl::unexpected(std::string("damaged PDF: no pages found"));
        return *pages;
    }();
    if (!count)
        return unreadable(count.error());
    const int n = *count < kPageLimit ? *count : kPageLimit;

    std::string text;
    for (int i = 0; i < n; ++i) {
        auto page = [&]() -> tl::expected<mupdf::Page, std::string> {
            // Holds no mutex until the preset asks for it; then it covers both the missing-page
            // check and the load.
            std::unique_lock<std::mutex> lock;
            if (context.preset.load_page_under_lock)
                lock = std::unique_lock(mupdf::lock());
            // `i` counts from 0 and the message from 1: i = 0 gives "page 1 is missing".
            if (mupdf::page_missing(doc, i))
                return tl::unexpected("damaged PDF: page " + std::to_string(i + 1) + " is missing");
            return mupdf::load_page(doc, i).map_error(
                [](const mupdf::Error& e) { return "Failed to load page: " + e.to_string(); });
        }();
        if (!page)
            return unreadable(page.error());

        auto xhtml = [&] {
            std::lock_guard lock(mupdf::lock());
            return mupdf::page_xhtml(*page);
        }();
        if (!xhtml) {
            log::error(kTarget, "Failed to convert page {} to xhtml: {}", i, xhtml.error().to_string());
        } else if (xhtml->empty()) {
            log::info(kTarget, "Page {} is empty", i);
        } else {
            text += markdown::from_html(markdown::remove_style_blocks(*xhtml));
        }
        // Tested after a whole page is appended, so the text may run past the limit but is not cut
        // inside a page.
        if (text.size() > kTextLimit) {
            log::info(kTarget, "Got enough text until page_no: {}, len: {}", i, text.size());
            break;
        }
    }
    if (text.size() >= kOcrThreshold)
        return text;

    log::info(kTarget,
              "Some pages can't be read from pdf object, need OCR, the char count read from pdf object is {}",
              text.size());
    // Takes `n`, not the full count, so OCR keeps to the same page limit. Its text replaces what
    // the loop gathered.
    auto ocr_text = ocr::recognize_pdf_pages(doc, n, context);
    if (!ocr_text) {
        log::error(kTarget, "Failed to extract text by ocr : {}", ocr_text.error().message);
        return tl::unexpected(DocParseError::parse(ocr_text.error().message));
    }
    return std::move(*ocr_text);
}

}  // namespace carrisk
