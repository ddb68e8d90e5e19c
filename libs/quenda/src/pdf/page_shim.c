#include "page_shim.h"

#include <math.h>
#include <mupdf/pdf.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void qd_set_error(fz_context* ctx, qd_error* err) {
    err->code = fz_caught(ctx);
    snprintf(err->message, sizeof err->message, "%s", fz_caught_message(ctx));
}

static pthread_mutex_t qd_locks[FZ_LOCK_MAX];
static pthread_once_t qd_locks_once = PTHREAD_ONCE_INIT;

static void qd_init_locks(void) {
    for (int i = 0; i < FZ_LOCK_MAX; ++i)
        pthread_mutex_init(&qd_locks[i], NULL);
}

static void qd_lock(void* user, int lock) {
    (void)user;
    pthread_mutex_lock(&qd_locks[lock]);
}

static void qd_unlock(void* user, int lock) {
    (void)user;
    pthread_mutex_unlock(&qd_locks[lock]);
}

static void qd_quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

static void qd_silence(fz_context* ctx) {
    fz_set_warning_callback(ctx, qd_quiet, NULL);
    fz_set_error_callback(ctx, qd_quiet, NULL);
}

fz_context* qd_new_base_context(void) {
    static fz_locks_context locks = {NULL, qd_lock, qd_unlock};
    pthread_once(&qd_locks_once, qd_init_locks);
    fz_context* ctx = fz_new_context(NULL, &locks, FZ_STORE_DEFAULT);
    if (ctx)
        qd_silence(ctx);
    return ctx;
}

fz_context* qd_clone_context(fz_context* base) {
    fz_context* ctx = fz_clone_context(base);
    if (ctx)
        qd_silence(ctx);
    return ctx;
}

void qd_drop_context(fz_context* ctx) {
    fz_drop_context(ctx);
}

fz_document* qd_open_pdf(fz_context* ctx, const unsigned char* data, size_t len, qd_error* err) {
    fz_buffer* buf = NULL;
    fz_stream* stm = NULL;
    pdf_document* doc = NULL;
    fz_var(buf);
    fz_var(stm);
    fz_var(doc);
    fz_try(ctx) {
        buf = fz_new_buffer_from_copied_data(ctx, data, len);
        stm = fz_open_buffer(ctx, buf);
        doc = pdf_open_document_with_stream(ctx, stm);
    }
    fz_always(ctx) {
        fz_drop_stream(ctx, stm);
        fz_drop_buffer(ctx, buf);
    }
    fz_catch(ctx) {
        qd_set_error(ctx, err);
        return NULL;
    }
    return (fz_document*)doc;
}

int qd_count_pages(fz_context* ctx, fz_document* doc, int* count, qd_error* err) {
    fz_try(ctx) {
        *count = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        qd_set_error(ctx, err);
        return 0;
    }
    return 1;
}

fz_page* qd_load_page(fz_context* ctx, fz_document* doc, int number, qd_error* err) {
    fz_page* page = NULL;
    fz_var(page);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, number);
    }
    fz_catch(ctx) {
        qd_set_error(ctx, err);
        return NULL;
    }
    return page;
}

void qd_drop_document(fz_context* ctx, fz_document* doc) {
    fz_drop_document(ctx, doc);
}

void qd_drop_page(fz_context* ctx, fz_page* page) {
    fz_drop_page(ctx, page);
}

unsigned char* qd_render_rgb(fz_context* ctx, fz_page* page, float scale, size_t max_bytes, int* width,
                             int* height, qd_error* err) {
    const fz_matrix ctm = fz_scale(scale, scale);
    fz_irect box = fz_empty_irect;
    fz_var(box);
    fz_try(ctx) {
        box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
    }
    fz_catch(ctx) {
        qd_set_error(ctx, err);
        return NULL;
    }
    /* The page's size comes from the file: a pixmap past the limit is refused before it is allocated. */
    const size_t w = box.x1 > box.x0 ? (size_t)((long long)box.x1 - box.x0) : 0;
    const size_t h = box.y1 > box.y0 ? (size_t)((long long)box.y1 - box.y0) : 0;
    if (w != 0 && h != 0 && (w > max_bytes / 3 || h > max_bytes / 3 / w)) {
        err->code = -1;
        snprintf(err->message, sizeof err->message,
                 "the page of %zux%zu pixels needs %.0f bytes, more than the limit of %zu bytes", w, h,
                 (double)w * (double)h * 3.0, max_bytes);
        return NULL;
    }
    fz_pixmap* pix = NULL;
    fz_var(pix);
    fz_try(ctx) {
        pix = fz_new_pixmap_from_page(ctx, page, ctm, fz_device_rgb(ctx), 0);
    }
    fz_catch(ctx) {
        qd_set_error(ctx, err);
        return NULL;
    }
    const int pw = fz_pixmap_width(ctx, pix);
    const int ph = fz_pixmap_height(ctx, pix);
    const ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
    const int n = fz_pixmap_components(ctx, pix);
    unsigned char* out = malloc((size_t)pw * (size_t)ph * 3 + 1);
    if (!out) {
        fz_drop_pixmap(ctx, pix);
        err->code = -1;
        snprintf(err->message, sizeof err->message, "out of memory");
        return NULL;
    }
    const unsigned char* samples = fz_pixmap_samples(ctx, pix);
    for (int y = 0; y < ph; ++y) {
        const unsigned char* row = samples + (ptrdiff_t)y * stride;
        unsigned char* dst = out + (size_t)y * (size_t)pw * 3;
        for (int x = 0; x < pw; ++x) {
            dst[3 * x] = row[n * x];
            dst[3 * x + 1] = row[n * x + 1];
            dst[3 * x + 2] = row[n * x + 2];
        }
    }
    fz_drop_pixmap(ctx, pix);
    *width = pw;
    *height = ph;
    return out;
}

int qd_page_bounds(fz_context* ctx, fz_page* page, float out[4], qd_error* err) {
    fz_rect r = fz_empty_rect;
    fz_var(r);
    fz_try(ctx) {
        r = fz_bound_page(ctx, page);
    }
    fz_catch(ctx) {
        qd_set_error(ctx, err);
        return 0;
    }
    out[0] = r.x0;
    out[1] = r.y0;
    out[2] = r.x1;
    out[3] = r.y1;
    return 1;
}

qd_char* qd_page_chars(fz_context* ctx, fz_page* page, int flags, size_t* count, qd_error* err) {
    fz_stext_page* text = NULL;
    fz_stext_options opts;
    memset(&opts, 0, sizeof opts);
    opts.flags = flags;
    fz_var(text);
    fz_var(opts);
    fz_try(ctx) {
        text = fz_new_stext_page_from_page(ctx, page, &opts);
    }
    fz_catch(ctx) {
        qd_set_error(ctx, err);
        return NULL;
    }
    size_t n = 0;
    for (fz_stext_block* b = text->first_block; b; b = b->next) {
        if (b->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line* l = b->u.t.first_line; l; l = l->next)
            for (fz_stext_char* c = l->first_char; c; c = c->next)
                ++n;
    }
    qd_char* out = malloc((n ? n : 1) * sizeof *out);
    if (!out) {
        fz_drop_stext_page(ctx, text);
        err->code = -1;
        snprintf(err->message, sizeof err->message, "out of memory");
        return NULL;
    }
    size_t i = 0;
    int line = 0;
    for (fz_stext_block* b = text->first_block; b; b = b->next) {
        if (b->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line* l = b->u.t.first_line; l; l = l->next, ++line) {
            for (fz_stext_char* c = l->first_char; c; c = c->next) {
                fz_rect r = fz_rect_from_quad(c->quad);
                out[i].c = c->c;
                out[i].bbox[0] = r.x0;
                out[i].bbox[1] = r.y0;
                out[i].bbox[2] = r.x1;
                out[i].bbox[3] = r.y1;
                out[i].line = line;
                ++i;
            }
        }
    }
    fz_drop_stext_page(ctx, text);
    *count = n;
    return out;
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
    if (!dest) {
        pdf_obj* action = pdf_dict_get(ctx, annot, PDF_NAME(A));
        if (action && pdf_name_eq(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)), PDF_NAME(GoTo)))
            dest = pdf_dict_get(ctx, action, PDF_NAME(D));
    }
    *dest_obj = dest;
    if (pdf_is_name(ctx, dest))
        return pdf_to_name(ctx, dest);
    if (pdf_is_string(ctx, dest))
        return pdf_to_text_string(ctx, dest);
    return NULL;
}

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
    fz_var(links);
    fz_var(out);
    fz_var(n);
    fz_var(cap);
    fz_try(ctx) {
        /* Named destinations from the annotation objects. */
        if (pdoc && ppage) {
            fz_matrix ctm;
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
                size_t ulen = strlen(name) + sizeof "#nameddest=";
                l->uri = malloc(ulen);
                if (!l->uri)
                    fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
                snprintf(l->uri, ulen, "#nameddest=%s", name);
                l->has_page = 0;
                l->page = 0;
                ++n;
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
        fz_drop_link(ctx, links);
    }
    fz_catch(ctx) {
        qd_free_links(out, n);
        qd_set_error(ctx, err);
        return NULL;
    }
    *count = n;
    if (!out)
        out = malloc(sizeof *out);
    return out;
}

void qd_free_links(qd_link* links, size_t count) {
    if (!links)
        return;
    for (size_t i = 0; i < count; ++i)
        free(links[i].uri);
    free(links);
}
