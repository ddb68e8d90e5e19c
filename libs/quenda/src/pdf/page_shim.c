/*
 * Gathers a page's links into one malloc'ed array in two passes. The first reads PDF annotations
 * directly to keep the names of named destinations, and the second adds the links MuPDF lists,
 * except those whose rectangle the first pass already covered. MuPDF reports errors by a long
 * jump, so the work runs inside fz_try; on failure the entries built so far are freed, and the
 * caller gets NULL with the error filled in.
 */
#include "page_shim.h"

#include <math.h>
#include <mupdf/pdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Call from within fz_catch, while the caught error is still current. Longer messages are cut to
   fit the buffer. */
static void qd_set_error(fz_context* ctx, qd_error* err) {
    err->code = fz_caught(ctx);
    snprintf(err->message, sizeof err->message, "%s", fz_caught_message(ctx));
}

static char* qd_strdup(const char* s) {
    size_t len = strlen(s);
    char* out = malloc(len + 1);
    if (out)
        memcpy(out, s, len + 1);
    return out;
}

/* The destination name of a /Link annotation, or NULL. */
static const char* qd_named_dest(fz_context* ctx, pdf_obj* annot, pdf_obj** dest_obj) {
    pdf_obj* dest = pdf_dict_get(ctx, annot, PDF_NAME(Dest));
    /* The action is consulted when there is no /Dest, and then its type must be GoTo. */
    if (!dest) {
        pdf_obj* action = pdf_dict_get(ctx, annot, PDF_NAME(A));
        if (action && pdf_name_eq(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)), PDF_NAME(GoTo)))
            dest = pdf_dict_get(ctx, action, PDF_NAME(D));
    }
    *dest_obj = dest;
    /* The returned text belongs to the PDF object, so the caller copies it. A destination given
       directly as an array yields NULL and is left to the second pass. */
    if (pdf_is_name(ctx, dest))
        return pdf_to_name(ctx, dest);
    if (pdf_is_string(ctx, dest))
        return pdf_to_text_string(ctx, dest);
    return NULL;
}

/* The two rectangles come from separate calculations, so edges may differ by rounding: 100.004
   matches 100. */
static int qd_same_rect(const float a[4], fz_rect b) {
    return fabsf(a[0] - b.x0) < 0.01f && fabsf(a[1] - b.y0) < 0.01f && fabsf(a[2] - b.x1) < 0.01f &&
           fabsf(a[3] - b.y1) < 0.01f;
}

qd_link* qd_page_links(fz_context* ctx, fz_document* doc, fz_page* page, size_t* count, qd_error* err) {
    fz_link* links = NULL;
    qd_link* out = NULL;
    size_t n = 0;
    size_t cap = 0;
    pdf_document* pdoc = pdf_document_from_fz_document(ctx, doc);
    pdf_page* ppage = pdf_page_from_fz_page(ctx, page);
    /* These change inside fz_try and are read after a possible long jump. Without fz_var the
       cleanup could see stale values and leak or free the wrong memory. */
    fz_var(links);
    fz_var(out);
    fz_var(n);
    fz_var(cap);
    fz_try(ctx) {
        /* Named destinations from the annotation objects. */
        if (pdoc && ppage) {
            fz_matrix ctm;
            /* Brings annotation rectangles into the page space that fz_load_links uses; otherwise
               the later comparison would not match. */
            pdf_page_transform(ctx, ppage, NULL, &ctm);
            pdf_obj* annots = pdf_dict_get(ctx, ppage->obj, PDF_NAME(Annots));
            int len = pdf_array_len(ctx, annots);
            for (int i = 0; i < len; ++i) {
                pdf_obj* annot = pdf_array_get(ctx, annots, i);
                if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Link)))
                    continue;
                pdf_obj* dest = NULL;
                const char* name = qd_named_dest(ctx, annot, &dest);
                if (!name)
                    continue;
                if (n == cap) {
                    cap = cap ? cap * 2 : 8;
                    /* Kept in a separate pointer, because on failure the old block is still valid
                       and the catch block must free it. */
                    qd_link* grown = realloc(out, cap * sizeof *out);
                    if (!grown)
                        fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
                    out = grown;
                }
                fz_rect r =
                    fz_transform_rect(pdf_to_rect(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Rect))), ctm);
                qd_link* l = &out[n];
                l->rect[0] = r.x0;
                l->rect[1] = r.y0;
                l->rect[2] = r.x1;
                l->rect[3] = r.y1;
                /* The sizeof counts the closing zero: for the name "intro" it is 5 + 12 = 17 bytes
                   for 16 characters. */
                size_t ulen = strlen(name) + sizeof "#nameddest=";
                l->uri = malloc(ulen);
                if (!l->uri)
                    fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
                snprintf(l->uri, ulen, "#nameddest=%s", name);
                l->has_page = 0;
                l->page = 0;
                /* Counted once uri is set and before the lookup, which may throw. Cleanup then
                   frees exactly the finished entries. */
                ++n;
                /* A name may lead to the destination array itself or to a dictionary holding it
                   under /D. The array's first element is the page; an undefined name leaves
                   has_page at 0. */
                pdf_obj* target = pdf_lookup_dest(ctx, pdoc, dest);
                if (pdf_is_dict(ctx, target))
                    target = pdf_dict_get(ctx, target, PDF_NAME(D));
                if (pdf_is_array(ctx, target)) {
                    int number = pdf_lookup_page_number(ctx, pdoc, pdf_array_get(ctx, target, 0));
                    if (number >= 0) {
                        l->has_page = 1;
                        l->page = number;
                    }
                }
            }
        }
        /* Fixed here so that the second pass compares against named entries alone; two ordinary
           links over the same rectangle both stay. */
        const size_t named = n;
        /* Every other link as MuPDF lists it; those over a named annotation's rectangle are that annotation.
         */
        links = fz_load_links(ctx, page);
        for (fz_link* link = links; link; link = link->next) {
            int duplicate = 0;
            for (size_t k = 0; k < named && !duplicate; ++k)
                duplicate = qd_same_rect(out[k].rect, link->rect);
            if (duplicate || !link->uri)
                continue;
            if (n == cap) {
                cap = cap ? cap * 2 : 8;
                qd_link* grown = realloc(out, cap * sizeof *out);
                if (!grown)
                    fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
                out = grown;
            }
            qd_link* l = &out[n];
            l->rect[0] = link->rect.x0;
            l->rect[1] = link->rect.y0;
            l->rect[2] = link->rect.x1;
            l->rect[3] = link->rect.y1;
            l->uri = qd_strdup(link->uri);
            if (!l->uri)
                fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
            l->has_page = 0;
            l->page = 0;
            ++n;
            /* A link within the document is resolved to a chapter and page, then to one running
               page index. External links keep has_page at 0. */
            if (!fz_is_external_link(ctx, link->uri)) {
                float x = 0, y = 0;
                fz_location loc = fz_resolve_link(ctx, doc, link->uri, &x, &y);
                int number = fz_page_number_from_location(ctx, doc, loc);
                if (number >= 0) {
                    l->has_page = 1;
                    l->page = number;
                }
            }
        }
    }
    fz_always(ctx) {
        /* Runs on success and failure alike; the entries hold their own copies of the URIs. */
        fz_drop_link(ctx, links);
    }
    fz_catch(ctx) {
        qd_free_links(out, n);
        qd_set_error(ctx, err);
        return NULL;
    }
    *count = n;
    /* A page without links still returns a block, with a count of 0, because NULL is the failure
       return. */
    if (!out)
        out = malloc(sizeof *out);
    return out;
}

/* Also used on a partly built array, where count is the number of finished entries. NULL is
   accepted. */
void qd_free_links(qd_link* links, size_t count) {
    if (!links)
        return;
    for (size_t i = 0; i < count; ++i)
        free(links[i].uri);
    free(links);
}
