// C wrappers around the MuPDF calls the library makes. MuPDF reports errors with setjmp/longjmp, which
// skips C++ destructors, so every fz_try/fz_catch lives here, in C, and the C++ side only sees return
// values and an error record.
#ifndef CARRISK_MUPDF_SHIM_H
#define CARRISK_MUPDF_SHIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fz_context fz_context;
typedef struct fz_document fz_document;
typedef struct fz_page fz_page;
typedef struct fz_pixmap fz_pixmap;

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

fz_document* cr_mu_open_pdf(fz_context* ctx, const unsigned char* data, size_t len, cr_mu_error* err);
int cr_mu_count_pages(fz_context* ctx, fz_document* doc, int* count, cr_mu_error* err);
fz_page* cr_mu_load_page(fz_context* ctx, fz_document* doc, int number, cr_mu_error* err);
// Structured text of the page (no option flags) written as XHTML: header, page with id 0, trailer. The
// result is a malloc'ed copy of *len bytes for the caller to free(); NULL on failure.
char* cr_mu_page_xhtml(fz_context* ctx, fz_page* page, size_t* len, cr_mu_error* err);
// The full page (annotations and widgets included) in device RGB at scale x scale. A pixmap of more than
// max_bytes is not made: NULL with code -1.
fz_pixmap* cr_mu_render_page(fz_context* ctx, fz_page* page, float scale, int alpha, size_t max_bytes,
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
