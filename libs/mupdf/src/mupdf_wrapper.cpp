/*
 * Gives the C shim C++ types: owning handles for documents, pages, pixmaps and text, and
 * tl::expected in place of error structs. A call finds the context for its thread through
 * thread_context, passes it to the shim and wraps the result or the error. That context is the one
 * of the active PrivateContext scope or, outside a scope, the thread's own clone of a shared base.
 * Handles are released with the context that is current where they are destroyed, so one made
 * inside a PrivateContext scope must be destroyed in that scope, whose context has a different
 * allocator and cache.
 */
#include "tessary_mupdf/mupdf_wrapper.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "common/text.hpp"

namespace mupdf {
namespace {

// Initialisation of a local static happens once even when threads race for it. A failure is kept
// as well: the null result is not retried.
fz_context* base_context() {
    static fz_context* const base = cr_mu_new_base_context();
    return base;
}

// A thread's clone is dropped when the thread ends; the base context lives as long as the process.
struct ThreadContext {
    fz_context* ctx = nullptr;
    // `ctx` stays null if the base or the clone cannot be made; thread_context then returns null
    // and callers must check for it.
    ThreadContext() {
        if (fz_context* base = base_context())
            ctx = cr_mu_clone_context(base);
    }
    ~ThreadContext() {
        if (ctx)
            cr_mu_drop_context(ctx);
    }
    // A copy would drop the same context twice.
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
};

// The context of this thread's PrivateContext scope, made on the thread's first scope and kept for its next.
struct OwnContext {
    fz_context* ctx = nullptr;
    OwnContext() : ctx(cr_mu_new_private_context()) {}
    ~OwnContext() {
        if (ctx)
            cr_mu_drop_context(ctx);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
};

// Borrowed from the thread's OwnContext while a PrivateContext scope is active, and null
// otherwise.
thread_local fz_context* t_scope = nullptr;

// Picks the context for a call, and may return null. The clone is made the first time a thread
// gets past the scope check, so a thread that works only inside scopes never makes one.
fz_context* thread_context() {
    if (t_scope)
        return t_scope;
    thread_local ThreadContext t;
    return t.ctx;
}

Error from(const cr_mu_error& e) {
    return Error{e.code, e.message};
}

// The negative code makes to_string print the message alone.
Error no_context() {
    return Error{-1, "cannot create a MuPDF context"};
}

using OpenBytes = fz_document* (*)(fz_context*, const unsigned char*, size_t, cr_mu_error*);

// Shared by both byte openers; `open` decides whether the bytes are copied or borrowed.
tl::expected<Document, Error> open_bytes(OpenBytes open, std::span<const std::uint8_t> bytes) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    fz_document* doc = open(ctx, bytes.data(), bytes.size(), &err);
    if (!doc)
        return tl::unexpected(from(err));
    return Document(doc);
}

}  // namespace

// Negative codes come from this wrapper or the shim, whose messages stand by themselves. Other
// codes are MuPDF's and are printed with the message.
std::string Error::to_string() const {
    if (code < 0)
        return message;
    return fmt::format("MuPDF error, code: {}, message: {}", code, message);
}

// Scopes on one thread must not be nested: the end of an inner one sets t_scope to null instead of
// restoring the outer one.
PrivateContext::PrivateContext() {
    thread_local OwnContext own;
    // If the private context could not be made this stays null, and calls inside the scope fall
    // back to the thread's clone.
    t_scope = own.ctx;
}

// Empties the cache but keeps the context for the thread's next scope. Handles made in the scope
// must be gone by now, since their deleters would pick up the clone afterwards.
PrivateContext::~PrivateContext() {
    if (t_scope)
        cr_mu_empty_store(t_scope);
    t_scope = nullptr;
}

// One mutex for the whole process. The functions here do not take it themselves; callers that need
// to exclude each other hold it around their calls.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

tl::expected<fz_context*, Error> context() {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    return ctx;
}

// The context is looked up at the time of destruction and is not stored in the handle. This holds
// for the three deleters below too.
void DocumentDeleter::operator()(fz_document* doc) const {
    cr_mu_drop_document(thread_context(), doc);
}
void PageDeleter::operator()(fz_page* page) const {
    cr_mu_drop_page(thread_context(), page);
}
void PixmapDeleter::operator()(fz_pixmap* pix) const {
    cr_mu_drop_pixmap(thread_context(), pix);
}
void StextPageDeleter::operator()(cr_mu_stext* text) const {
    cr_mu_drop_stext(thread_context(), text);
}

tl::expected<Document, Error> open_pdf(std::span<const std::uint8_t> bytes) {
    return open_bytes(cr_mu_open_pdf, bytes);
}

// The bytes behind the span must outlive the returned Document, which goes on reading from them.
tl::expected<Document, Error> open_pdf_borrowed(std::span<const std::uint8_t> bytes) {
    return open_bytes(cr_mu_open_pdf_borrowed, bytes);
}

// May unlock the document as a side effect, so call it before reading pages. Without a context the
// answer is false, as it is in the two checks below.
bool needs_password(const Document& doc) {
    fz_context* ctx = thread_context();
    return ctx != nullptr && cr_mu_needs_password(ctx, doc.get()) != 0;
}

bool was_repaired(const Document& doc) {
    fz_context* ctx = thread_context();
    return ctx != nullptr && cr_mu_was_repaired(ctx, doc.get()) != 0;
}

bool page_missing(const Document& doc, int number) {
    fz_context* ctx = thread_context();
    return ctx != nullptr && cr_mu_page_missing(ctx, doc.get(), number) != 0;
}

tl::expected<int, Error> count_pages(const Document& doc) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    int count = 0;
    if (cr_mu_count_pages(ctx, doc.get(), &count, &err) != 0)
        return tl::unexpected(from(err));
    return count;
}

// `number` counts from 0.
tl::expected<Page, Error> load_page(const Document& doc, int number) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    fz_page* page = cr_mu_load_page(ctx, doc.get(), number, &err);
    if (!page)
        return tl::unexpected(from(err));
    return Page(page);
}

tl::expected<std::string, Error> page_xhtml(const Page& page) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    std::size_t len = 0;
    char* data = cr_mu_page_xhtml(ctx, page.get(), &len, &err);
    if (!data)
        return tl::unexpected(from(err));
    // The length is passed explicitly, so a zero byte inside the output does not cut the text. The
    // block came from malloc in the shim, hence std::free.
    std::string text(data, len);
    std::free(data);
    if (!common::text::is_valid_utf8(text))
        return tl::unexpected(Error{-1, "XHTML is not valid UTF-8"});
    return text;
}

// Refuses a page whose pixels would take more than `max_bytes`, before any are allocated.
tl::expected<Pixmap, Error> render_page(const Page& page, float scale, bool alpha, std::size_t max_bytes) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    fz_pixmap* pix = cr_mu_render_page(ctx, page.get(), scale, alpha ? 1 : 0, max_bytes, &err);
    if (!pix)
        return tl::unexpected(from(err));
    return Pixmap(pix);
}

tl::expected<Document, Error> open_pdf_path(std::string_view path) {
    // c_str() would end at an embedded nul and open a different, shorter path. For the three
    // characters a, nul, b the reported position is 1.
    if (const auto nul = path.find('\0'); nul != std::string_view::npos)
        return tl::unexpected(Error{-1, fmt::format("nul byte found in provided data at position: {}", nul)});
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    // A string_view need not be terminated, while the shim expects a C string.
    const std::string text(path);
    cr_mu_error err{};
    int not_pdf = 0;
    fz_document* doc = cr_mu_open_path(ctx, text.c_str(), &not_pdf, &err);
    // Tested before `doc`, because the shim leaves `err` empty in this case.
    if (not_pdf)
        return tl::unexpected(Error{-1, "invalid PDF document"});
    if (!doc)
        return tl::unexpected(from(err));
    return Document(doc);
}

// A result of 0 may also mean that there was no context or that the entry could not be read.
int page_rotation(const Page& page) {
    fz_context* ctx = thread_context();
    return ctx ? cr_mu_page_rotation(ctx, page.get()) : 0;
}

tl::expected<Rect, Error> page_bounds(const Page& page) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    float b[4] = {};
    if (cr_mu_bound_page(ctx, page.get(), b, &err) != 0)
        return tl::unexpected(from(err));
    return Rect{b[0], b[1], b[2], b[3]};
}

tl::expected<Pixmap, Error> render_page(const Page& page, const Matrix& matrix, Colorspace colorspace,
                                        bool alpha, bool annotations) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    const float m[6] = {matrix.a, matrix.b, matrix.c, matrix.d, matrix.e, matrix.f};
    fz_pixmap* pix = cr_mu_render_matrix(ctx, page.get(), m, colorspace == Colorspace::Gray ? 1 : 0,
                                         alpha ? 1 : 0, annotations ? 1 : 0, &err);
    if (!pix)
        return tl::unexpected(from(err));
    return Pixmap(pix);
}

// The view borrows the pixmap's memory and must not be used after the pixmap is gone.
PixmapView pixmap_view(const Pixmap& pixmap) {
    PixmapView view;
    unsigned char* samples = nullptr;
    cr_mu_pixmap_info(thread_context(), pixmap.get(), &view.width, &view.height, &view.components,
                      &view.stride, &samples);
    view.samples = samples;
    return view;
}

// `flags` may include the shim's own CR_MU_STEXT_AS_READ bit beside MuPDF's; the shim separates
// them.
tl::expected<StextPage, Error> text_page(const Page& page, int flags) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    cr_mu_stext* text = cr_mu_new_stext(ctx, page.get(), flags, &err);
    if (!text)
        return tl::unexpected(from(err));
    return StextPage(text);
}

tl::expected<std::vector<StextLine>, Error> stext_lines(const StextPage& text) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    std::vector<StextLine> lines;
    // Captures nothing, so it converts to the plain function pointer the shim takes; the vector
    // travels through `user`. Everything is copied, since the shim reuses its array for the next
    // line.
    const auto visit = [](void* user, const cr_mu_stext_line* info, const cr_mu_stext_char* chars,
                          int count) {
        auto& out = *static_cast<std::vector<StextLine>*>(user);
        StextLine line;
        line.block = info->block;
        line.bbox = Rect{info->bbox[0], info->bbox[1], info->bbox[2], info->bbox[3]};
        line.dir_x = info->dir[0];
        line.dir_y = info->dir[1];
        line.wmode = info->wmode;
        line.chars.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const cr_mu_stext_char& c = chars[i];
            StextChar ch;
            ch.c = static_cast<char32_t>(c.c);
            ch.origin_x = c.origin[0];
            ch.origin_y = c.origin[1];
            // The quad keeps the shim's corner order: upper left, upper right, lower left, lower
            // right.
            std::copy(std::begin(c.quad), std::end(c.quad), std::begin(ch.quad));
            ch.size = c.size;
            ch.font = c.font != nullptr ? c.font : "";
            ch.bold = c.bold != 0;
            ch.italic = c.italic != 0;
            line.chars.push_back(std::move(ch));
        }
        out.push_back(std::move(line));
    };
    // Running out of memory is the one failure the walk reports, so the message can be fixed.
    if (cr_mu_stext_walk(ctx, text.get(), visit, &lines) != 0)
        return tl::unexpected(Error{-1, "out of memory"});
    return lines;
}

namespace {

// The links that `walk` gives, with the shim's page walker: (ctx, visit, user, err).
template <class Walk>
tl::expected<std::vector<LinkAnnotation>, Error> links_from(Walk walk) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    std::vector<LinkAnnotation> links;
    // Copies the URI, which the shim frees after the call, and turns a negative target into an
    // empty optional, so page 0 stays distinct from no page.
    const auto visit = [](void* user, const float rect[4], const char* uri, int target) {
        auto& out = *static_cast<std::vector<LinkAnnotation>*>(user);
        out.push_back(LinkAnnotation{Rect{rect[0], rect[1], rect[2], rect[3]}, uri,
                                     target >= 0 ? std::optional<int>(target) : std::nullopt});
    };
    cr_mu_error err{};
    // The plus sign turns the lambda into a function pointer before it reaches `walk`. On failure
    // the links gathered so far are discarded with the vector.
    if (walk(ctx, +visit, static_cast<void*>(&links), &err) != 0)
        return tl::unexpected(from(err));
    return links;
}

}  // namespace

tl::expected<std::vector<LinkAnnotation>, Error> page_link_annotations(const Page& page) {
    return links_from([&](fz_context* ctx, cr_mu_link_fn visit, void* user, cr_mu_error* err) {
        return cr_mu_page_links(ctx, page.get(), visit, user, err);
    });
}

// Takes the page by its number, counted from 0, and spares the caller loading it.
tl::expected<std::vector<LinkAnnotation>, Error> page_link_annotations(const Document& doc, int number) {
    return links_from([&](fz_context* ctx, cr_mu_link_fn visit, void* user, cr_mu_error* err) {
        return cr_mu_doc_page_links(ctx, doc.get(), number, visit, user, err);
    });
}

tl::expected<void, Error> save_png(const Pixmap& pixmap, const std::filesystem::path& path) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    if (cr_mu_save_png(ctx, pixmap.get(), path.c_str(), &err) != 0)
        return tl::unexpected(from(err));
    return {};
}

}  // namespace mupdf
