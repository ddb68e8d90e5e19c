/*
 * Puts MuPDF behind plain C functions, so that a MuPDF exception caught here reaches the caller as
 * a return value and, where the function takes one, a filled cr_mu_error. A caller first makes a
 * context: a base one and its clones, which share one set of locks, or a private one with its own
 * allocator and cache. Documents come from bytes or a path, pages from documents, and pixmaps,
 * text and links from pages, each released through a drop function here. Text lines and links are
 * handed to a callback one at a time. The PNG writer at the end stands apart: it calls libpng
 * directly and needs no context.
 */
#include "tessary_mupdf/mupdf_shim.h"

#include <errno.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <oneapi/tbb/scalable_allocator.h>
#include <png.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// One mutex for each MuPDF lock number, shared by the base context and its clones. They are never
// destroyed, since contexts may use them for as long as the process runs.
static pthread_mutex_t cr_mu_locks[FZ_LOCK_MAX];
static pthread_once_t cr_mu_locks_once = PTHREAD_ONCE_INIT;

// Runs through pthread_once, so two threads that ask for a base context at the same moment cannot
// initialise a mutex twice.
static void cr_mu_init_locks(void) {
    for (int i = 0; i < FZ_LOCK_MAX; ++i)
        pthread_mutex_init(&cr_mu_locks[i], NULL);
}

// MuPDF passes a lock number from 0 to FZ_LOCK_MAX - 1, which indexes the array directly.
static void cr_mu_lock(void* user, int lock) {
    (void)user;
    pthread_mutex_lock(&cr_mu_locks[lock]);
}

static void cr_mu_unlock(void* user, int lock) {
    (void)user;
    pthread_mutex_unlock(&cr_mu_locks[lock]);
}

// MuPDF prints warnings and errors on stderr by default; the library reports errors itself.
static void cr_mu_quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

static void cr_mu_silence(fz_context* ctx) {
    fz_set_warning_callback(ctx, cr_mu_quiet, NULL);
    fz_set_error_callback(ctx, cr_mu_quiet, NULL);
}

// Call this from an fz_catch block, while the caught exception is still the current one. A message
// longer than the buffer is cut, and the result is still terminated.
static void cr_mu_set_error(fz_context* ctx, cr_mu_error* err) {
    err->code = fz_caught(ctx);
    const char* message = fz_caught_message(ctx);
    snprintf(err->message, sizeof err->message, "%s", message ? message : "unknown error");
}

// Returns NULL if the context cannot be made or the handlers cannot be registered. The caller owns
// the result, and cr_mu_clone_context makes the contexts for other threads from it.
fz_context* cr_mu_new_base_context(void) {
    static fz_locks_context locks = {NULL, cr_mu_lock, cr_mu_unlock};
    // The mutexes must be ready before the context exists, because MuPDF may take them as soon as
    // it has the callbacks.
    pthread_once(&cr_mu_locks_once, cr_mu_init_locks);
    // Passing real locks is what makes cloning possible: MuPDF refuses to clone a context that was
    // created without them.
    fz_context* ctx = fz_new_context(NULL, &locks, FZ_STORE_DEFAULT);
    if (!ctx)
        return NULL;
    cr_mu_silence(ctx);
    // Opening by path lets MuPDF recognise the file's type; clones share the handlers.
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
    }
    fz_catch(ctx) {
        // A context without handlers could not open files by path, so it is given up whole rather
        // than returned half ready.
        fz_drop_context(ctx);
        return NULL;
    }
    return ctx;
}

// oneTBB's allocator keeps each thread's blocks apart: threads that read pages at once each allocate on every
// character, and the C library's allocator, held to few arenas in quenda, serialises them.
static void* cr_mu_scalable_malloc(void* user, size_t size) {
    (void)user;
    return scalable_malloc(size);
}

static void* cr_mu_scalable_realloc(void* user, void* old, size_t size) {
    (void)user;
    // A block must be resized and freed by the allocator that made it, so these three functions
    // belong together in one fz_alloc_context.
    return scalable_realloc(old, size);
}

static void cr_mu_scalable_free(void* user, void* ptr) {
    (void)user;
    scalable_free(ptr);
}

// No locks are passed, so this context must serve one thread at a time and cannot be cloned. The
// store limit is 64 << 20, or 67,108,864 bytes. No document handlers are registered; the openers
// that take bytes call the PDF parser directly and do not need them.
fz_context* cr_mu_new_private_context(void) {
    static fz_alloc_context alloc = {NULL, cr_mu_scalable_malloc, cr_mu_scalable_realloc,
                                     cr_mu_scalable_free};
    // A cache of its own for one thread's work at a time, emptied after each stretch of it.
    fz_context* ctx = fz_new_context(&alloc, NULL, 64 << 20);
    if (ctx)
        cr_mu_silence(ctx);
    return ctx;
}

// Evicts what the context has cached, such as fonts and images, while the context itself stays
// usable. For a clone the store is shared with its base, so this would empty the cache of the
// other clones too.
void cr_mu_empty_store(fz_context* ctx) {
    fz_empty_store(ctx);
}

// A clone shares the store and locks of its base but has its own exception stack, which is why
// each thread needs one. Returns NULL on failure.
fz_context* cr_mu_clone_context(fz_context* base) {
    fz_context* ctx = fz_clone_context(base);
    if (ctx)
        cr_mu_silence(ctx);
    return ctx;
}

void cr_mu_drop_context(fz_context* ctx) {
    fz_drop_context(ctx);
}

// A node of the page tree with more kids than this is searched kid by kid on every page lookup.
enum { CR_MU_WIDE_NODE = 64 };

// The most kids of one node among the page tree's root and the nodes right below it.
static int cr_mu_widest_node(fz_context* ctx, pdf_document* doc) {
    // A missing or malformed entry on this path yields no array, and its length then counts as 0,
    // so such a tree is treated as narrow.
    pdf_obj* kids = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages/Kids");
    const int count = pdf_array_len(ctx, kids);
    int widest = count;
    // The search stops once the limit is passed, so a result above it means "wide" and need not be
    // the maximum. With 500 kids at the root the loop never runs and 500 is returned; with 10 kids
    // that hold 10, 80 and 200 kids it stops at 80.
    for (int i = 0; i < count && widest <= CR_MU_WIDE_NODE; ++i) {
        pdf_obj* kid = pdf_array_get(ctx, kids, i);
        // A kid that is itself a page has no kids to count; intermediate nodes are told apart by
        // their Type.
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, kid, PDF_NAME(Type)), PDF_NAME(Pages))) {
            const int below = pdf_array_len(ctx, pdf_dict_get(ctx, kid, PDF_NAME(Kids)));
            widest = below > widest ? below : widest;
        }
    }
    return widest;
}

// Finding page N walks the page tree from its root, and finding a page's number walks its parent's kids:
// over every page of a document whose pages hang from one wide node (office programs write one flat list
// of kids), that is the square of the pages. Such a tree is mapped once, in one walk that loads every page
// object; the maps hold object numbers only. A narrow tree (as TeX writes it) is left to the lookups, which
// load only the nodes on their way: each further copy of the document that reads some of its pages would
// otherwise load them all. A tree that cannot be walked is left to the lookups as before.
static void cr_mu_map_pages(fz_context* ctx, fz_document* doc) {
    // This is NULL for a document that is not a PDF, which has no page tree to map.
    pdf_document* pdf = pdf_specifics(ctx, doc);
    if (pdf == NULL)
        return;
    fz_try(ctx) {
        if (cr_mu_widest_node(ctx, pdf) > CR_MU_WIDE_NODE)
            pdf_load_page_tree(ctx, pdf);
    }
    fz_catch(ctx) {}
}

// Opens a PDF from memory for both public openers. With `copy` set the stream reads a private copy
// of the bytes; without it the stream reads the caller's memory for the whole life of the
// document, since objects are parsed when they are first needed.
static fz_document* cr_mu_open_pdf_from(fz_context* ctx, const unsigned char* data, size_t len, int copy,
                                        cr_mu_error* err) {
    fz_buffer* buf = NULL;
    fz_stream* stm = NULL;
    pdf_document* doc = NULL;
    // Locals assigned inside fz_try and read after a jump need fz_var; otherwise the cleanup could
    // see stale values and leak or drop the wrong pointer.
    fz_var(buf);
    fz_var(stm);
    fz_var(doc);
    fz_try(ctx) {
        if (copy) {
            buf = fz_new_buffer_from_copied_data(ctx, data, len);
            stm = fz_open_buffer(ctx, buf);
        } else {
            stm = fz_open_memory(ctx, data, len);
        }
        doc = pdf_open_document_with_stream(ctx, stm);
    }
    fz_always(ctx) {
        // Runs on success and on failure. The document keeps its own reference to the stream, and
        // the stream to the buffer, so these drops give up just the local references; dropping
        // NULL does nothing.
        fz_drop_stream(ctx, stm);
        fz_drop_buffer(ctx, buf);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    // Mapping comes after the open has succeeded and swallows its own errors, so a damaged page
    // tree does not turn an opened document into a failure.
    cr_mu_map_pages(ctx, &doc->super);
    return &doc->super;
}

// The bytes are copied, so the caller may free or change them once this returns.
fz_document* cr_mu_open_pdf(fz_context* ctx, const unsigned char* data, size_t len, cr_mu_error* err) {
    return cr_mu_open_pdf_from(ctx, data, len, 1, err);
}

// The bytes are not copied: they must stay in place and unchanged until the document is dropped.
fz_document* cr_mu_open_pdf_borrowed(fz_context* ctx, const unsigned char* data, size_t len,
                                     cr_mu_error* err) {
    return cr_mu_open_pdf_from(ctx, data, len, 0, err);
}

// Returns 0 when the document needs no password or when the authentication tried here succeeds.
// That attempt has a lasting effect: on success the document stays unlocked for later calls. An
// exception counts as locked, so the caller does not go on to read a document whose state is
// unknown.
int cr_mu_needs_password(fz_context* ctx, fz_document* doc) {
    int locked = 0;
    fz_var(locked);
    fz_try(ctx) {
        locked = fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, "");
    }
    fz_catch(ctx) {
        locked = 1;
    }
    return locked;
}

// Tells whether MuPDF has had to rebuild the file's structure by the time of this call. A document
// that is not a PDF gives 0.
int cr_mu_was_repaired(fz_context* ctx, fz_document* doc) {
    pdf_document* pdf = pdf_specifics(ctx, doc);
    return pdf != NULL && pdf_was_repaired(ctx, pdf);
}

// Looks up the page's object without loading the page. `number` counts from 0; a lookup that
// throws, as for a number out of range, and an object that is not a dictionary both count as
// missing. A document that is not a PDF gives 0.
int cr_mu_page_missing(fz_context* ctx, fz_document* doc, int number) {
    pdf_document* pdf = pdf_specifics(ctx, doc);
    int missing = 0;
    fz_var(missing);
    if (pdf == NULL)
        return 0;
    fz_try(ctx) {
        missing = !pdf_is_dict(ctx, pdf_lookup_page_obj(ctx, pdf, number));
    }
    fz_catch(ctx) {
        missing = 1;
    }
    return missing;
}

// Returns 0 and sets `count`, or returns -1 with `err` filled and `count` left as it was.
int cr_mu_count_pages(fz_context* ctx, fz_document* doc, int* count, cr_mu_error* err) {
    fz_try(ctx) {
        *count = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return -1;
    }
    return 0;
}

// `number` counts from 0. The caller owns the page and releases it with cr_mu_drop_page.
fz_page* cr_mu_load_page(fz_context* ctx, fz_document* doc, int number, cr_mu_error* err) {
    fz_page* page = NULL;
    fz_var(page);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, number);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    return page;
}

// Extracts the page's text, prints it as XHTML into a MuPDF buffer and returns a copy from malloc,
// which the caller releases with free. `len` leaves out the terminating zero. On failure the
// result is NULL and `err` is filled.
char* cr_mu_page_xhtml(fz_context* ctx, fz_page* page, size_t* len, cr_mu_error* err) {
    fz_stext_page* text = NULL;
    fz_buffer* buf = NULL;
    fz_output* out = NULL;
    fz_stext_options options;
    memset(&options, 0, sizeof options);
    fz_var(text);
    fz_var(buf);
    fz_var(out);
    fz_try(ctx) {
        text = fz_new_stext_page_from_page(ctx, page, &options);
        // This has to happen between extraction and printing, because the XHTML is printed from
        // this same text structure.
        cr_mu_stext_as_read((cr_mu_stext*)text);
        // The 8192 bytes are a starting size; the buffer grows as the output needs.
        buf = fz_new_buffer(ctx, 8192);
        out = fz_new_output_with_buffer(ctx, buf);
        fz_print_stext_header_as_xhtml(ctx, out);
        fz_print_stext_page_as_xhtml(ctx, out, text, 0);
        fz_print_stext_trailer_as_xhtml(ctx, out);
        // Closing flushes what the output still holds into the buffer, so it must come before the
        // buffer is read.
        fz_close_output(ctx, out);
    }
    fz_always(ctx) {
        // The buffer is not dropped here because the success path still reads it; the catch block
        // drops it on failure.
        fz_drop_output(ctx, out);
        fz_drop_stext_page(ctx, text);
    }
    fz_catch(ctx) {
        fz_drop_buffer(ctx, buf);
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    // `storage` points into the buffer and is not owned, so the bytes are copied out before the
    // buffer is dropped.
    unsigned char* storage = NULL;
    *len = fz_buffer_storage(ctx, buf, &storage);
    // The extra byte holds the terminating zero and keeps the request above zero bytes when the
    // output is empty.
    char* copy = malloc(*len + 1);
    if (copy) {
        memcpy(copy, storage, *len);
        copy[*len] = 0;
    } else {
        // No MuPDF exception is pending here, so the error is written by hand instead of through
        // cr_mu_set_error.
        err->code = FZ_ERROR_MEMORY;
        snprintf(err->message, sizeof err->message, "out of memory");
    }
    fz_drop_buffer(ctx, buf);
    return copy;
}

// Renders the page with its annotations in RGB, scaled equally both ways. The pixel size is worked
// out first and checked against `max_bytes`, so an oversized page costs no allocation. The caller
// owns the pixmap.
fz_pixmap* cr_mu_render_page(fz_context* ctx, fz_page* page, float scale, int alpha, size_t max_bytes,
                             cr_mu_error* err) {
    // Page units are points, 72 to the inch, so scale 2 gives 144 dpi: a page of 612 by 792 points
    // becomes 1224 by 1584 pixels.
    const fz_matrix ctm = fz_scale(scale, scale);
    fz_irect box = fz_empty_irect;
    fz_var(box);
    fz_try(ctx) {
        box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    // The page's size comes from the file; a pixmap past the limit is refused before it is allocated.
    const size_t channels = alpha ? 4 : 3;
    // Widening before the subtraction keeps corners far apart from overflowing int. An empty or
    // inverted box gives 0 and skips the limit check.
    const size_t width = box.x1 > box.x0 ? (size_t)((long long)box.x1 - box.x0) : 0;
    const size_t height = box.y1 > box.y0 ? (size_t)((long long)box.y1 - box.y0) : 0;
    // Dividing the limit avoids a product that could wrap around in size_t. For 1224 by 1584 RGB
    // pixels and a limit of 5,000,000 bytes, 5,000,000 / 3 is 1,666,666 and that / 1224 is 1361;
    // the height of 1584 is larger, so the page is refused.
    if (width != 0 && height != 0 &&
        (width > max_bytes / channels || height > max_bytes / channels / width)) {
        // A negative code marks an error raised here rather than by MuPDF. The size in the message
        // is computed in double, since the integer product may not fit.
        err->code = -1;
        snprintf(err->message, sizeof err->message,
                 "the page of %zux%zu pixels needs %.0f bytes, more than the limit of %zu bytes", width,
                 height, (double)width * (double)height * (double)channels, max_bytes);
        return NULL;
    }
    fz_pixmap* pix = NULL;
    fz_var(pix);
    fz_try(ctx) {
        pix = fz_new_pixmap_from_page(ctx, page, ctm, fz_device_rgb(ctx), alpha);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    return pix;
}

// There are three outcomes: a document; NULL with `err` filled; or NULL with `not_pdf` set to 1,
// when MuPDF opened the file as another type. In the last case `err` is untouched, so callers must
// test `not_pdf` first.
fz_document* cr_mu_open_path(fz_context* ctx, const char* path, int* not_pdf, cr_mu_error* err) {
    fz_document* doc = NULL;
    fz_var(doc);
    *not_pdf = 0;
    fz_try(ctx) {
        doc = fz_open_document(ctx, path);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    if (!pdf_specifics(ctx, doc)) {
        // The document was opened successfully, so it has to be dropped before NULL is returned,
        // or it would leak.
        fz_drop_document(ctx, doc);
        *not_pdf = 1;
        return NULL;
    }
    cr_mu_map_pages(ctx, doc);
    return doc;
}

// Rotate may sit on a parent node of the page tree, so the lookup climbs to it: a page without the
// entry under a node with 90 gives 90. The number is returned as stored, so -90 stays -90. A
// missing entry, a failed read or a page that is not from a PDF gives 0.
int cr_mu_page_rotation(fz_context* ctx, fz_page* page) {
    pdf_page* pdf = pdf_page_from_fz_page(ctx, page);
    int rotation = 0;
    if (!pdf)
        return 0;
    fz_try(ctx) {
        rotation = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, pdf->obj, PDF_NAME(Rotate)));
    }
    fz_catch(ctx) {
        rotation = 0;
    }
    return rotation;
}

// Writes x0, y0, x1, y1 in that order, in points and in MuPDF's page space, where y grows
// downwards. On failure `bounds` is not written.
int cr_mu_bound_page(fz_context* ctx, fz_page* page, float bounds[4], cr_mu_error* err) {
    fz_rect r = fz_empty_rect;
    fz_var(r);
    fz_try(ctx) {
        r = fz_bound_page(ctx, page);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return -1;
    }
    bounds[0] = r.x0;
    bounds[1] = r.y0;
    bounds[2] = r.x1;
    bounds[3] = r.y1;
    return 0;
}

// `m` holds the matrix as a, b, c, d, e, f, so it can rotate, skew and shift as well as scale. The
// caller owns the pixmap.
fz_pixmap* cr_mu_render_matrix(fz_context* ctx, fz_page* page, const float m[6], int gray, int alpha,
                               int annotations, cr_mu_error* err) {
    const fz_matrix ctm = fz_make_matrix(m[0], m[1], m[2], m[3], m[4], m[5]);
    fz_pixmap* pix = NULL;
    fz_var(pix);
    fz_try(ctx) {
        // The device colour spaces belong to the context and are borrowed here, so they are not
        // dropped.
        fz_colorspace* cs = gray ? fz_device_gray(ctx) : fz_device_rgb(ctx);
        // The second call draws the page's own content and leaves out annotations and form
        // widgets.
        if (annotations)
            pix = fz_new_pixmap_from_page(ctx, page, ctm, cs, alpha);
        else
            pix = fz_new_pixmap_from_page_contents(ctx, page, ctm, cs, alpha);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    return pix;
}

// `n` counts the alpha channel as well, and `stride` is the distance in bytes between rows, to be
// used in place of width times n. `samples` points into the pixmap and is valid until the pixmap
// is dropped.
void cr_mu_pixmap_info(fz_context* ctx, fz_pixmap* pix, int* width, int* height, int* n, ptrdiff_t* stride,
                       unsigned char** samples) {
    *width = fz_pixmap_width(ctx, pix);
    *height = fz_pixmap_height(ctx, pix);
    *n = fz_pixmap_components(ctx, pix);
    *stride = fz_pixmap_stride(ctx, pix);
    *samples = fz_pixmap_samples(ctx, pix);
}

cr_mu_stext* cr_mu_new_stext(fz_context* ctx, fz_page* page, int flags, cr_mu_error* err) {
    fz_stext_page* text = NULL;
    fz_stext_options options;
    memset(&options, 0, sizeof options);
    // CR_MU_STEXT_AS_READ is this shim's own bit. It is removed before MuPDF sees the flags and
    // acted on below, once extraction has succeeded.
    options.flags = flags & ~CR_MU_STEXT_AS_READ;
    fz_var(text);
    fz_try(ctx) {
        text = fz_new_stext_page_from_page(ctx, page, &options);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return NULL;
    }
    if (flags & CR_MU_STEXT_AS_READ)
        cr_mu_stext_as_read((cr_mu_stext*)text);
    return (cr_mu_stext*)text;
}

void cr_mu_drop_stext(fz_context* ctx, cr_mu_stext* text) {
    fz_drop_stext_page(ctx, (fz_stext_page*)text);
}

// Calls `fn` once for each line of each text block, in the order MuPDF lists them. The character
// array is reused from line to line and the font names are borrowed, so `fn` must copy what it
// wants to keep. Returns -1 when memory runs out; lines delivered before that stay delivered.
int cr_mu_stext_walk(fz_context* ctx, cr_mu_stext* handle, cr_mu_line_fn fn, void* user) {
    fz_stext_page* text = (fz_stext_page*)handle;
    cr_mu_stext_char* chars = NULL;
    int capacity = 0;
    int block_no = 0;
    for (fz_stext_block* block = text->first_block; block; block = block->next) {
        // Skipping here also skips the increment below, so block numbers count text blocks alone:
        // text, image, text are numbered 0, none, 1.
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            int count = 0;
            for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
                if (count == capacity) {
                    // Capacity doubles from 64, so a line of 100 characters grows the array to 64
                    // and then 128, and later lines reuse it.
                    const int grown = capacity ? capacity * 2 : 64;
                    // The result goes to a separate pointer because a failed realloc leaves the
                    // old block allocated, and it must still be freed.
                    cr_mu_stext_char* more = realloc(chars, (size_t)grown * sizeof *chars);
                    if (!more) {
                        free(chars);
                        return -1;
                    }
                    chars = more;
                    capacity = grown;
                }
                cr_mu_stext_char* out = &chars[count++];
                out->c = ch->c;
                out->origin[0] = ch->origin.x;
                out->origin[1] = ch->origin.y;
                // The corners go out as upper left, upper right, lower left, lower right, which is
                // not an order that runs around the outline.
                const float q[8] = {ch->quad.ul.x, ch->quad.ul.y, ch->quad.ur.x, ch->quad.ur.y,
                                    ch->quad.ll.x, ch->quad.ll.y, ch->quad.lr.x, ch->quad.lr.y};
                memcpy(out->quad, q, sizeof q);
                out->size = ch->size;
                // A character may come without a font, so the font is tested before its name and
                // style are asked for.
                out->font = ch->font ? fz_font_name(ctx, ch->font) : "";
                out->bold = ch->font ? fz_font_is_bold(ctx, ch->font) : 0;
                out->italic = ch->font ? fz_font_is_italic(ctx, ch->font) : 0;
            }
            const cr_mu_stext_line info = {block_no,
                                           {line->bbox.x0, line->bbox.y0, line->bbox.x1, line->bbox.y1},
                                           {line->dir.x, line->dir.y},
                                           line->wmode};
            // A line without characters is still reported, with a count of 0; `chars` may then be
            // NULL.
            fn(user, &info, chars, count);
        }
        ++block_no;
    }
    free(chars);
    return 0;
}

// Gives the page number that a resolved destination points at, or -1. The destination may be a
// dictionary that wraps the array in D; the array's first item is either a page number, returned
// as it stands, or a page object, which is looked up. MuPDF may throw in here, so the caller must
// be inside fz_try.
static int cr_mu_dest_page(fz_context* ctx, pdf_document* doc, pdf_obj* dest) {
    if (pdf_is_dict(ctx, dest))
        dest = pdf_dict_get(ctx, dest, PDF_NAME(D));
    if (!pdf_is_array(ctx, dest))
        return -1;
    pdf_obj* target = pdf_array_get(ctx, dest, 0);
    if (pdf_is_int(ctx, target))
        return pdf_to_int(ctx, target);
    return pdf_is_dict(ctx, target) ? pdf_lookup_page_number(ctx, doc, target) : -1;
}

// The links of the page whose object is `page_obj`, or of the page numbered `page_no` when it is NULL.
static int cr_mu_links_of(fz_context* ctx, pdf_document* doc, pdf_obj* page_obj, int page_no,
                          cr_mu_link_fn fn, void* user, cr_mu_error* err) {
    char* uri = NULL;
    char* named = NULL;
    pdf_obj* text = NULL;
    // These three are what the loop owns at any moment. Each is reset to NULL once released, so
    // that an exception in a later round does not free it again in the catch block.
    fz_var(uri);
    fz_var(named);
    fz_var(text);
    fz_try(ctx) {
        pdf_obj* obj = page_obj ? page_obj : pdf_lookup_page_obj(ctx, doc, page_no);
        fz_matrix ctm;
        // PDF rectangles have y growing upwards; this matrix takes them to MuPDF's page space,
        // with the page's rotation applied.
        pdf_page_obj_transform(ctx, obj, NULL, &ctm);
        // Needed for actions that are relative to the current page, such as one that goes to the
        // next page.
        const int number = pdf_lookup_page_number(ctx, doc, obj);
        pdf_obj* annots = pdf_dict_get(ctx, obj, PDF_NAME(Annots));
        const int count = pdf_array_len(ctx, annots);
        for (int i = 0; i < count; ++i) {
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Link)))
                continue;
            // On an unrotated page 792 points high with its origin at 0, a Rect of 72 700 200 720
            // becomes 72, 72, 200, 92.
            const fz_rect r =
                fz_transform_rect(pdf_to_rect(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Rect))), ctm);
            const float rect[4] = {r.x0, r.y0, r.x1, r.y1};
            pdf_obj* action = pdf_dict_get(ctx, annot, PDF_NAME(A));
            pdf_obj* dest = pdf_dict_get(ctx, annot, PDF_NAME(Dest));
            // Dest wins when both are present. A GoTo action's D has the same form, so it joins
            // the same path as Dest.
            if (!dest && pdf_name_eq(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)), PDF_NAME(GoTo)))
                dest = pdf_dict_get(ctx, action, PDF_NAME(D));
            int target = -1;
            if (pdf_is_name(ctx, dest) || pdf_is_string(ctx, dest)) {
                const char* name =
                    pdf_is_name(ctx, dest) ? pdf_to_name(ctx, dest) : pdf_to_text_string(ctx, dest);
                // sizeof counts the terminating zero: the prefix has 11 characters and gives 12,
                // so the name "intro" needs 5 + 12 = 17 bytes.
                const size_t len = strlen(name) + sizeof "#nameddest=";
                named = fz_malloc(ctx, len);
                snprintf(named, len, "#nameddest=%s", name);
                pdf_obj* found = pdf_lookup_dest(ctx, doc, dest);
                // A name tree is searched by string; a name finds only the older /Dests dictionary.
                if (!found && pdf_is_name(ctx, dest)) {
                    text = pdf_new_string(ctx, name, strlen(name));
                    found = pdf_lookup_dest(ctx, doc, text);
                    pdf_drop_obj(ctx, text);
                    text = NULL;
                }
                // A name that cannot be resolved is still reported, with -1 as its target.
                target = found ? cr_mu_dest_page(ctx, doc, found) : -1;
                fn(user, rect, named, target);
                fz_free(ctx, named);
                named = NULL;
                continue;
            }
            if (dest)
                uri = pdf_parse_link_dest(ctx, doc, dest);
            else if (action)
                uri = pdf_parse_link_action(ctx, doc, action, number);
            // An annotation that yields neither a destination nor a usable action is left out.
            if (!uri)
                continue;
            // An external link keeps -1. An internal one resolves to a chapter and page, which is
            // then turned into a page number counted over the whole document.
            if (!fz_is_external_link(ctx, uri)) {
                const fz_location loc = fz_resolve_link(ctx, &doc->super, uri, NULL, NULL);
                target = loc.page >= 0 ? fz_page_number_from_location(ctx, &doc->super, loc) : -1;
            }
            fn(user, rect, uri, target);
            fz_free(ctx, uri);
            uri = NULL;
        }
    }
    fz_catch(ctx) {
        fz_free(ctx, uri);
        fz_free(ctx, named);
        pdf_drop_obj(ctx, text);
        cr_mu_set_error(ctx, err);
        return -1;
    }
    return 0;
}

// The page's object is at hand, so the page number is not used and -1 merely fills its place. A
// page that is not from a PDF has no links to report and counts as success.
int cr_mu_page_links(fz_context* ctx, fz_page* fzpage, cr_mu_link_fn fn, void* user, cr_mu_error* err) {
    pdf_page* page = pdf_page_from_fz_page(ctx, fzpage);
    return page ? cr_mu_links_of(ctx, page->doc, page->obj, -1, fn, user, err) : 0;
}

// Reads the links through the page's object alone, without loading the page.
int cr_mu_doc_page_links(fz_context* ctx, fz_document* fzdoc, int number, cr_mu_link_fn fn, void* user,
                         cr_mu_error* err) {
    pdf_document* doc = pdf_specifics(ctx, fzdoc);
    return doc ? cr_mu_links_of(ctx, doc, NULL, number, fn, user, err) : 0;
}

int cr_mu_save_png(fz_context* ctx, fz_pixmap* pix, const char* path, cr_mu_error* err) {
    fz_try(ctx) {
        fz_save_pixmap_as_png(ctx, pix, path);
    }
    fz_catch(ctx) {
        cr_mu_set_error(ctx, err);
        return -1;
    }
    return 0;
}

// A page map loaded when the document was opened is released first, while the document it belongs
// to still exists. A NULL document is accepted.
void cr_mu_drop_document(fz_context* ctx, fz_document* doc) {
    pdf_document* pdf = doc ? pdf_specifics(ctx, doc) : NULL;
    if (pdf != NULL && pdf->page_map_nesting > 0)
        pdf_drop_page_tree(ctx, pdf);
    fz_drop_document(ctx, doc);
}
void cr_mu_drop_page(fz_context* ctx, fz_page* page) {
    fz_drop_page(ctx, page);
}
void cr_mu_drop_pixmap(fz_context* ctx, fz_pixmap* pix) {
    fz_drop_pixmap(ctx, pix);
}

// Handed to libpng as its error pointer, so that the error callback can find the jump target and
// the caller's message buffer.
typedef struct cr_png_state {
    jmp_buf jump;
    char* err;
    size_t err_len;
} cr_png_state;

// libpng requires that an error callback does not return. The message is copied out before the
// jump, which lands at the setjmp in cr_png_write.
static void cr_png_error(png_structp png, png_const_charp message) {
    cr_png_state* state = (cr_png_state*)png_get_error_ptr(png);
    snprintf(state->err, state->err_len, "%s", message);
    longjmp(state->jump, 1);
}

static void cr_png_warning(png_structp png, png_const_charp message) {
    (void)png;
    (void)message;
}

// Writes 8 or 16 bit samples as a PNG, without MuPDF. Rows run from top to bottom with no padding
// between them, and 16 bit samples are in the machine's own byte order. Returns 0, or -1 with a
// message in `err`.
int cr_png_write(const char* path, const unsigned char* pixels, unsigned width, unsigned height, int channels,
                 int depth, char* err, size_t err_len) {
    // Indexed by channels - 1, so 3 channels pick the entry at index 2, RGB.
    static const int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                      PNG_COLOR_TYPE_RGB_ALPHA};
    // This has to come first: the channel count indexes the table above, and the depth sets the
    // row size below.
    if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) {
        snprintf(err, err_len, "unsupported pixel layout: %d channels of %d bits", channels, depth);
        return -1;
    }
    // Read again after a longjmp, when a value held in a register might be stale; volatile keeps
    // it in memory.
    FILE* volatile file = fopen(path, "wb");
    if (!file) {
        snprintf(err, err_len, "cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    cr_png_state state;
    state.err = err;
    state.err_len = err_len;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, cr_png_error, cr_png_warning);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    // Either structure may be missing here; the destroy call copes with a NULL png.
    if (!png || !info) {
        png_destroy_write_struct(&png, NULL);
        fclose(file);
        snprintf(err, err_len, "out of memory");
        return -1;
    }
    // A libpng error raised below comes back here with the message already in `err`, so what is
    // left is to release the structures and close the file.
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return -1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, depth, color_types[channels - 1], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The header goes out first; the byte swap set after it applies to the row data.
    png_write_info(png, info);
    if (depth == 16) {
        // PNG stores 16 bit samples high byte first. If the first byte of the value 1 is 1, the
        // machine stores the low byte first and libpng must swap.
        const unsigned short probe = 1;
        if (*(const unsigned char*)&probe == 1)
            png_set_swap(png);
    }
    // Computed in size_t so that a large image does not overflow unsigned. A row of 100 RGB pixels
    // at 16 bits takes 100 * 3 * 2 = 600 bytes.
    const size_t stride = (size_t)width * (size_t)channels * (size_t)(depth / 8);
    for (unsigned y = 0; y < height; ++y)
        png_write_row(png, pixels + (size_t)y * stride);
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only now, so a full disk can first show up here; ignoring
    // the result would report a cut file as written.
    if (fclose(file) != 0) {
        snprintf(err, err_len, "cannot write %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}
