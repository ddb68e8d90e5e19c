/* The link annotations of a page, beyond the shared MuPDF layer. The setjmp-based MuPDF error handling stays
 * inside this C function. */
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
