// MuPDF for C++: one base context with locks, a cloned context per thread, owning handles, and errors as
// values. The setjmp-based error handling stays inside the C wrappers of mupdf_shim.c.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tessary_mupdf/mupdf_shim.h"

namespace mupdf {

struct Error {
    int code = 0;
    std::string message;
    // "MuPDF error, code: 2, message: cannot ..."; a failure of this wrapper itself is the message alone.
    std::string to_string() const;
};

// Serialises single MuPDF steps across the process: opening, counting pages, structured text with its
// XHTML, rendering (and, in the desktop preset, loading pages). Never held across steps.
std::mutex& lock();

// This thread's context, cloned from the process's base context on first use.
[[nodiscard]] tl::expected<fz_context*, Error> context();

// While alive, this thread's MuPDF calls run on a context of the thread's own that shares nothing with
// other threads' contexts, rather than on its clone of the base context. Clones of one base context take
// one process-wide lock on every allocation and on every reference count, which threads reading pages at
// the same time contend for. Objects made in the scope must be released in it, on this thread; the
// context's cache is emptied when the scope ends. Scopes do not nest.
class PrivateContext {
  public:
    PrivateContext();
    ~PrivateContext();
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;
};

struct DocumentDeleter {
    void operator()(fz_document* doc) const;
};
struct PageDeleter {
    void operator()(fz_page* page) const;
};
struct PixmapDeleter {
    void operator()(fz_pixmap* pix) const;
};
struct StextPageDeleter {
    void operator()(cr_mu_stext* text) const;
};
using Document = std::unique_ptr<fz_document, DocumentDeleter>;
using Page = std::unique_ptr<fz_page, PageDeleter>;
using Pixmap = std::unique_ptr<fz_pixmap, PixmapDeleter>;
using StextPage = std::unique_ptr<cr_mu_stext, StextPageDeleter>;

// A rectangle in page space: points, origin at the top left, y growing downwards.
struct Rect {
    float x0 = 0;
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
    bool operator==(const Rect&) const = default;
};

// [a b c d e f], as MuPDF applies it: x' = a x + c y + e, y' = b x + d y + f.
struct Matrix {
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    static Matrix scale(float s) { return Matrix{s, 0, 0, s, 0, 0}; }
};

enum class Colorspace { Rgb, Gray };

// The pixels of a pixmap, borrowed from it.
struct PixmapView {
    int width = 0;
    int height = 0;
    int components = 0;  // with alpha
    std::ptrdiff_t stride = 0;
    const unsigned char* samples = nullptr;
};

struct StextChar {
    char32_t c = 0;
    float origin_x = 0;
    float origin_y = 0;
    float quad[8] = {};  // upper left, upper right, lower left, lower right
    float size = 0;
    std::string font;
    bool bold = false;
    bool italic = false;
};

struct StextLine {
    int block = 0;  // running number of its text block on the page
    Rect bbox;
    float dir_x = 1;
    float dir_y = 0;
    int wmode = 0;
    std::vector<StextChar> chars;
};

// Each call below is one MuPDF step; callers take lock() around the steps the rule names.
[[nodiscard]] tl::expected<Document, Error> open_pdf(std::span<const std::uint8_t> bytes);
// Opens the PDF on the bytes themselves, without a copy: they must outlive the document. For further
// documents on bytes already open, one per thread that reads pages of them.
[[nodiscard]] tl::expected<Document, Error> open_pdf_borrowed(std::span<const std::uint8_t> bytes);
// True when the document needs a password that the empty one does not give; its pages then read as
// empty, since their contents cannot be decrypted.
bool needs_password(const Document& doc);
// True when MuPDF rebuilt the file's cross-reference table to open it (a damaged or truncated file).
bool was_repaired(const Document& doc);
// True when the page tree names page `number` but the file holds no object for it: MuPDF would show a
// blank page in its place.
bool page_missing(const Document& doc, int number);
[[nodiscard]] tl::expected<int, Error> count_pages(const Document& doc);
[[nodiscard]] tl::expected<Page, Error> load_page(const Document& doc, int number);
// The page's structured text as one XHTML document, as a reader sees it (kTextAsRead), checked to be UTF-8.
[[nodiscard]] tl::expected<std::string, Error> page_xhtml(const Page& page);
// Refuses, before allocating, a pixmap of more than `max_bytes`.
[[nodiscard]] tl::expected<Pixmap, Error> render_page(const Page& page, float scale, bool alpha,
                                                      std::size_t max_bytes);
// Opens a document by path, MuPDF recognising its type, and keeps it only when it is a PDF: "invalid PDF
// document" otherwise; a NUL in the path is refused ("nul byte found in provided data at position: N").
[[nodiscard]] tl::expected<Document, Error> open_pdf_path(std::string_view path);
[[nodiscard]] tl::expected<Rect, Error> page_bounds(const Page& page);
// The page's /Rotate in degrees; 0 when it has none.
int page_rotation(const Page& page);
// Renders through the matrix; with `annotations`, annotations and form widgets are drawn as well.
[[nodiscard]] tl::expected<Pixmap, Error> render_page(const Page& page, const Matrix& matrix,
                                                      Colorspace colorspace, bool alpha, bool annotations);
PixmapView pixmap_view(const Pixmap& pixmap);
// A flag of text_page besides MuPDF's FZ_STEXT_* ones: the text as a reader sees it, each accent that the
// font draws as a glyph of its own put on its letter, lines and blocks drawn bottom-up read top-down. Page
// XHTML is always read so.
inline constexpr int kTextAsRead = CR_MU_STEXT_AS_READ;
// The page's structured text with the given option flags (FZ_STEXT_*, kTextAsRead).
[[nodiscard]] tl::expected<StextPage, Error> text_page(const Page& page, int flags);
// The lines of the text blocks in MuPDF's order.
[[nodiscard]] tl::expected<std::vector<StextLine>, Error> stext_lines(const StextPage& text);

// One /Link annotation of a PDF page.
struct LinkAnnotation {
    Rect rect;                     // in page space
    std::string uri;               // "#nameddest=NAME" for a named destination, else MuPDF's URI
    std::optional<int> dest_page;  // from 0; none for external links and undefined names
};
// The page's /Link annotations read with the PDF object API, in the order of its /Annots.
[[nodiscard]] tl::expected<std::vector<LinkAnnotation>, Error> page_link_annotations(const Page& page);
// The same for page `number` of the document, without loading the page.
[[nodiscard]] tl::expected<std::vector<LinkAnnotation>, Error> page_link_annotations(const Document& doc,
                                                                                     int number);

[[nodiscard]] tl::expected<void, Error> save_png(const Pixmap& pixmap, const std::filesystem::path& path);

}  // namespace mupdf
