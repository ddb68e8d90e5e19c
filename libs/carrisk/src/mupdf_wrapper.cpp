/*
 * Each operation fetches the calling thread's context, makes one call into the C wrappers and
 * turns a null or non-zero result into an Error. Contexts are created on demand: the first use in
 * the process makes the base, and the first use in a thread clones it. Nothing here takes lock(),
 * so the caller has to hold it around the steps that need it.
 */
#include "mupdf_wrapper.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"

namespace carrisk::mupdf {
namespace {

fz_context* base_context() {
    // Initialised once, even when several threads arrive together. A null result is kept as well,
    // so a failed creation is not tried again.
    static fz_context* const base = cr_mu_new_base_context();
    return base;
}

// A thread's clone is dropped when the thread ends; the base context lives as long as the process.
struct ThreadContext {
    fz_context* ctx = nullptr;
    // Leaves ctx null when either the base or the clone can't be made; thread_context() passes
    // that null on and the callers report it.
    ThreadContext() {
        if (fz_context* base = base_context())
            ctx = cr_mu_clone_context(base);
    }
    ~ThreadContext() {
        if (ctx)
            cr_mu_drop_context(ctx);
    }
    // A copy would drop the same context a second time.
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
};

fz_context* thread_context() {
    thread_local ThreadContext t;
    return t.ctx;
}

Error from(const cr_mu_error& e) {
    return Error{e.code, e.message};
}

Error no_context() {
    return Error{-1, "cannot create a MuPDF context"};
}

}  // namespace

std::string Error::to_string() const {
    // Negative codes mark failures outside MuPDF, such as no_context() or the UTF-8 check, where a
    // MuPDF code would mislead.
    if (code < 0)
        return message;
    return fmt::format("MuPDF error, code: {}, message: {}", code, message);
}

// The mutex is not recursive: a thread that already holds it must not lock it again.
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

// The handle stores no context. It is dropped with that of the thread that destroys it, which may
// be another than the one that opened it; unique_ptr doesn't call the deleter for a null handle.
void DocumentDeleter::operator()(fz_document* doc) const {
    cr_mu_drop_document(thread_context(), doc);
}
void PageDeleter::operator()(fz_page* page) const {
    cr_mu_drop_page(thread_context(), page);
}
void PixmapDeleter::operator()(fz_pixmap* pix) const {
    cr_mu_drop_pixmap(thread_context(), pix);
}

tl::expected<Document, Error> open_pdf(std::span<const std::uint8_t> bytes) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    fz_document* doc = cr_mu_open_pdf(ctx, bytes.data(), bytes.size(), &err);
    if (!doc)
        return tl::unexpected(from(err));
    return Document(doc);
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
    // The length is passed explicitly, so a zero byte would not cut the text short. The buffer
    // comes from malloc and has to go back through free, not delete.
    std::string text(data, len);
    std::free(data);
    if (!common::text::is_valid_utf8(text))
        return tl::unexpected(Error{-1, "XHTML is not valid UTF-8"});
    return text;
}

tl::expected<Pixmap, Error> render_page(const Page& page, float scale, bool alpha, std::size_t max_bytes) {
    fz_context* ctx = thread_context();
    if (!ctx)
        return tl::unexpected(no_context());
    cr_mu_error err{};
    // A pixmap over max_bytes comes back as null with code -1, so its error text is the bare
    // message.
    fz_pixmap* pix = cr_mu_render_page(ctx, page.get(), scale, alpha ? 1 : 0, max_bytes, &err);
    if (!pix)
        return tl::unexpected(from(err));
    return Pixmap(pix);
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

}  // namespace carrisk::mupdf
