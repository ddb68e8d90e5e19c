// C wrappers around the MuPDF calls the library makes. MuPDF reports errors with setjmp/longjmp, which
// skips C++ destructors, so every fz_try/fz_catch lives here, in C, and the C++ side only sees return
// values and an error record.
#ifndef TESSARY_MUPDF_SHIM_H
#define TESSARY_MUPDF_SHIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fz_context fz_context;
typedef struct fz_document fz_document;
typedef struct fz_page fz_page;
typedef struct fz_pixmap fz_pixmap;
// MuPDF's structured-text page, whose type has no tag to declare it by.
typedef struct cr_mu_stext cr_mu_stext;

typedef struct cr_mu_error {
    int code;
    char message[512];
} cr_mu_error;

// The process's base context, with locks so that clones may run on other threads. NULL when MuPDF cannot
// allocate it.
fz_context* cr_mu_new_base_context(void);
// A context for one more thread, sharing the base context's caches; NULL on failure.
fz_context* cr_mu_clone_context(fz_context* base);
void cr_mu_drop_context(fz_context* ctx);
// A context of its own, without locks and sharing nothing with the base context: for one thread only.
fz_context* cr_mu_new_private_context(void);
// Drops every cached object the context holds.
void cr_mu_empty_store(fz_context* ctx);

fz_document* cr_mu_open_pdf(fz_context* ctx, const unsigned char* data, size_t len, cr_mu_error* err);
// The same without a copy: the document reads `data`, which must outlive it.
fz_document* cr_mu_open_pdf_borrowed(fz_context* ctx, const unsigned char* data, size_t len,
                                     cr_mu_error* err);
// 1 when the document stays locked after the empty password has been tried (a user password is set), else 0.
int cr_mu_needs_password(fz_context* ctx, fz_document* doc);
// 1 when MuPDF had to rebuild a PDF's cross-reference table to open it, else 0.
int cr_mu_was_repaired(fz_context* ctx, fz_document* doc);
// 1 when page `number` of a PDF has no page object (a kid of the page tree that the file lost), else 0.
int cr_mu_page_missing(fz_context* ctx, fz_document* doc, int number);
int cr_mu_count_pages(fz_context* ctx, fz_document* doc, int* count, cr_mu_error* err);
fz_page* cr_mu_load_page(fz_context* ctx, fz_document* doc, int number, cr_mu_error* err);
// Structured text of the page (no option flags) written as XHTML: header, page with id 0, trailer. The
// result is a malloc'ed copy of *len bytes for the caller to free(); NULL on failure.
char* cr_mu_page_xhtml(fz_context* ctx, fz_page* page, size_t* len, cr_mu_error* err);
// The full page (annotations and widgets included) in device RGB at scale x scale. A pixmap of more than
// max_bytes is not made: NULL with code -1.
fz_pixmap* cr_mu_render_page(fz_context* ctx, fz_page* page, float scale, int alpha, size_t max_bytes,
                             cr_mu_error* err);
// Opens a document of any registered type by its path; *not_pdf is set (and NULL returned) when MuPDF reads
// it as another format.
fz_document* cr_mu_open_path(fz_context* ctx, const char* path, int* not_pdf, cr_mu_error* err);
// The page's /Rotate in degrees (0 for pages that are not PDF pages or have none).
int cr_mu_page_rotation(fz_context* ctx, fz_page* page);
// [x0, y0, x1, y1] of the page in page space (points, origin top left).
int cr_mu_bound_page(fz_context* ctx, fz_page* page, float bounds[4], cr_mu_error* err);
// Renders through the matrix [a b c d e f] into device RGB (gray != 0: device gray); annotations != 0 draws
// annotations and widgets too.
fz_pixmap* cr_mu_render_matrix(fz_context* ctx, fz_page* page, const float matrix[6], int gray, int alpha,
                               int annotations, cr_mu_error* err);
void cr_mu_pixmap_info(fz_context* ctx, fz_pixmap* pix, int* width, int* height, int* n, ptrdiff_t* stride,
                       unsigned char** samples);
// A flag of cr_mu_new_stext besides MuPDF's own: the text as a reader sees it (cr_mu_stext_as_read).
#define CR_MU_STEXT_AS_READ (1 << 30)
cr_mu_stext* cr_mu_new_stext(fz_context* ctx, fz_page* page, int flags, cr_mu_error* err);
// Puts each spacing accent drawn over a letter on that letter (one character, or the letter and its
// combining mark where Unicode has no precomposed one), and reads lines and blocks that were drawn from the
// foot of the page upwards top-down.
void cr_mu_stext_as_read(cr_mu_stext* text);
void cr_mu_drop_stext(fz_context* ctx, cr_mu_stext* text);

typedef struct cr_mu_stext_char {
    int c;
    float origin[2];
    float quad[8];  // ul, ur, ll, lr
    float size;
    const char* font;  // valid during the callback
    int bold;
    int italic;
} cr_mu_stext_char;
typedef struct cr_mu_stext_line {
    int block;  // running number of the text block
    float bbox[4];
    float dir[2];
    int wmode;
} cr_mu_stext_line;
// Calls `fn` for each line of each text block, in MuPDF's order, with the line's characters. Returns 0, or -1
// when memory runs out.
typedef void (*cr_mu_line_fn)(void* user, const cr_mu_stext_line* line, const cr_mu_stext_char* chars,
                              int count);
int cr_mu_stext_walk(fz_context* ctx, cr_mu_stext* text, cr_mu_line_fn fn, void* user);

// The /Link annotations of a PDF page, read from its /Annots: the rectangle in page space, the URI and the
// destination page (-1 for none). A /Dest, or a GoTo action's /D, given as a name or string is the URI
// "#nameddest=" + name with the page of the document's destination of that name; other links keep MuPDF's
// URI. `uri` is valid during the callback.
typedef void (*cr_mu_link_fn)(void* user, const float rect[4], const char* uri, int page);
int cr_mu_page_links(fz_context* ctx, fz_page* page, cr_mu_link_fn fn, void* user, cr_mu_error* err);
// The same for page `number` of a document, read from its page object without loading the page (which
// resolves every link's destination once more).
int cr_mu_doc_page_links(fz_context* ctx, fz_document* doc, int number, cr_mu_link_fn fn, void* user,
                         cr_mu_error* err);

int cr_mu_save_png(fz_context* ctx, fz_pixmap* pix, const char* path, cr_mu_error* err);

void cr_mu_drop_document(fz_context* ctx, fz_document* doc);
void cr_mu_drop_page(fz_context* ctx, fz_page* page);
void cr_mu_drop_pixmap(fz_context* ctx, fz_pixmap* pix);

// libpng, which also longjmps on errors. Writes 1 to 4 interleaved channels (grey, grey+alpha, RGB, RGBA)
// of 8 or 16 bits; 16-bit samples are in host order. Returns 0, or -1 with a message in err.
int cr_png_write(const char* path, const unsigned char* pixels, unsigned width, unsigned height, int channels,
                 int depth, char* err, size_t err_len);

#ifdef __cplusplus
}
#endif

#endif
