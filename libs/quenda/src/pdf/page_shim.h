/* Page access beyond the shared MuPDF layer: bounds, structured-text characters and link annotations. The
 * setjmp-based MuPDF error handling stays inside these C functions. */
#ifndef QUENDA_PAGE_SHIM_H
#define QUENDA_PAGE_SHIM_H

#include <mupdf/fitz.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int code;
    char message[512];
} qd_error;

/* Contexts: one base context with locks for the process, a clone per thread. MuPDF stays silent. */
fz_context* qd_new_base_context(void);
fz_context* qd_clone_context(fz_context* base);
void qd_drop_context(fz_context* ctx);

fz_document* qd_open_pdf(fz_context* ctx, const unsigned char* data, size_t len, qd_error* err);
int qd_count_pages(fz_context* ctx, fz_document* doc, int* count, qd_error* err);
fz_page* qd_load_page(fz_context* ctx, fz_document* doc, int number, qd_error* err);
void qd_drop_document(fz_context* ctx, fz_document* doc);
void qd_drop_page(fz_context* ctx, fz_page* page);

/* The page drawn at `scale` (annotations included) into a malloc'ed buffer of tightly packed RGB rows; a
 * pixmap of more than `max_bytes` is refused before it is drawn (code -1). */
unsigned char* qd_render_rgb(fz_context* ctx, fz_page* page, float scale, size_t max_bytes, int* width,
                             int* height, qd_error* err);

int qd_page_bounds(fz_context* ctx, fz_page* page, float out[4], qd_error* err);

/* One character of a structured-text page; `line` numbers the lines of the page from 0. */
typedef struct {
    int c;
    float bbox[4];
    int line;
} qd_char;

/* The characters of the page's text blocks in MuPDF order (malloc'ed; free with free()), or NULL with `err`
 * set. A page without text gives a non-NULL array of zero characters. */
qd_char* qd_page_chars(fz_context* ctx, fz_page* page, int flags, size_t* count, qd_error* err);

typedef struct {
    float rect[4];
    char* uri;    /* malloc'ed */
    int has_page; /* whether `page` holds the destination's page index */
    int page;
} qd_link;

/* The page's links: each /Link annotation whose destination is a name (/Dest, or /A /S /GoTo /D, given as a
 * name or string) as "#nameddest=" + name, with its page when the name is defined; every other link as MuPDF
 * lists it. Free with qd_free_links. */
qd_link* qd_page_links(fz_context* ctx, fz_document* doc, fz_page* page, size_t* count, qd_error* err);
void qd_free_links(qd_link* links, size_t count);

#ifdef __cplusplus
}
#endif

#endif
