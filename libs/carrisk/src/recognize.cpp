/*
 * Runs OCR as a pass: a producer writes PNG files into a work directory, the engine reads them in
 * order, and their texts are joined until the limit is passed. The entry points for a picture and
 * for PDF pages differ in their producer; both go through run_pass, which holds the process's OCR
 * lock around locked_pass. Memory for PDF pages is reserved before that lock, and MuPDF's lock is
 * taken inside it for short steps. Errors that are returned end one pass, while an exception
 * closes OCR for the rest of the process.
 */
#include "recognize.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "common/text.hpp"
#include "duration.hpp"
#include "image_codec.hpp"
#include "language.hpp"
#include "log.hpp"

namespace carrisk::ocr {
namespace {

constexpr std::string_view kTarget = "carrisk::ocr::recognize";

// Serialises OCR passes within the process. A pass that ends by an unexpected fault poisons it for good.
struct OcrLock {
    std::mutex mutex;
    // Read and written only with `mutex` held; nothing sets it back to false.
    bool poisoned = false;
};

OcrLock& ocr_lock() {
    static OcrLock l;
    return l;
}

PassError pass_error(std::string message) {
    return PassError{std::move(message)};
}

// Pages are drawn on white, without alpha.
constexpr int kRenderChannels = 3;

// Must not be called with mupdf::lock() held: under a preset that asks for the lock it would be
// taken twice by the same thread.
tl::expected<mupdf::Page, mupdf::Error> load_page(const mupdf::Document& document, int number,
                                                  const Preset& preset) {
    if (!preset.load_page_under_lock)
        return mupdf::load_page(document, number);
    std::lock_guard lock(mupdf::lock());
    return mupdf::load_page(document, number);
}

// Work directories of passes whose process has ended, and stray files, are left-overs of a crash or of an
// older layout; directories of live processes belong to their passes.
void sweep_left_overs(const std::filesystem::path& root) {
    std::error_code ec;
    // If the root can't be opened, the error code makes this an empty loop, and the pass goes on
    // without a sweep.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        bool stale = !entry.is_directory(ec);
        if (!stale) {
            char* end = nullptr;
            // Names are the process id, a dash and a suffix: "1234-abcdef" gives 1234 with `end`
            // at the dash. A name without a leading number, or with something else after it, is
            // not of this layout and counts as stale.
            const long pid = std::strtol(name.c_str(), &end, 10);
            // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves
            // it gone; a process of another user fails with EPERM and keeps its directory. Ids of
            // 0 and below are not asked about, since kill would take them for process groups.
            stale = end == name.c_str() || *end != '-' ||
                    (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        }
        if (!stale)
            continue;
        // A failed removal is only logged, so one stubborn entry stops neither the sweep nor the
        // pass.
        std::error_code remove_ec;
        std::filesystem::remove_all(entry.path(), remove_ec);
        if (remove_ec)
            log::warn(kTarget, "Failed to clean output directory: {} {}", entry.path().string(),
                      remove_ec.message());
    }
}

// A directory of this pass alone, below the shared root: passes of other processes never see its files.
[[nodiscard]] tl::expected<std::filesystem::path, PassError> make_work_dir(
    const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
        return tl::unexpected(pass_error("Failed to create output directory: " + ec.message()));
    sweep_left_overs(root);
    // mkdtemp replaces the X's in this buffer and creates the directory in the same step. The
    // process id in front is what sweep_left_overs reads, in this process and in others, so the
    // two must change together.
    std::string templ = (root / (std::to_string(getpid()) + "-XXXXXX")).string();
    if (!mkdtemp(templ.data())) {
        return tl::unexpected(
            pass_error("Failed to create output directory: " + std::string(std::strerror(errno))));
    }
    return std::filesystem::path(templ);
}

[[nodiscard]] tl::expected<std::string, PassError> locked_pass(const Producer& producer,
                                                               const Context& context) {
    if (!context.ocr_root)
        return tl::unexpected(pass_error("Failed to get cache directory"));
    auto work_dir = make_work_dir(*context.ocr_root);
    if (!work_dir)
        return tl::unexpected(work_dir.error());
    // Made before the producer runs, so the directory goes on each way out: a finished text, a
    // producer's error or an exception. The error code keeps remove_all from throwing out of the
    // destructor.
    struct RemoveOnExit {
        std::filesystem::path dir;
        ~RemoveOnExit() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{*work_dir};

    auto images = producer(*work_dir);
    if (!images)
        return tl::unexpected(images.error());

    Engine& engine = context.engine ? *context.engine : default_engine();
    std::string result;
    for (const auto& path : images->paths) {
        log::info(kTarget, "OCR path: {}", path.string());
        // A failed image costs only its own text. It is logged, then deleted like the others.
        if (auto text = ocr_image_file(path, images->ppi, engine)) {
            result += *text;
        } else {
            log::error(kTarget, "Failed to OCR image {}: {}", path.string(), text.error());
        }
        // Comes before the deletion, so the image that passes the limit, and those after it, are
        // left to `cleanup`.
        if (result.size() > kTextLimit) {
            log::info(kTarget, "Got enough text by ocr until image: {}, len: {}", path.string(),
                      result.size());
            break;
        }
        std::error_code ec;
        // For a file that is already gone, remove returns false and sets no error, hence the
        // message supplied below.
        if (!std::filesystem::remove(path, ec) || ec) {
            log::warn(kTarget, "Failed to remove image file: {} {}", path.string(),
                      ec ? ec.message() : std::string("No such file or directory"));
        }
    }
    return result;
}

// The bytes of the largest pixmap the pass will draw of the first `page_count` pages.
std::size_t largest_render(const mupdf::Document& document, int page_count, const Preset& preset) {
    // The maximum and not the sum, because render_pages_to_png holds one pixmap at a time.
    std::size_t largest = 0;
    for (int i = 0; i < page_count; ++i) {
        auto page = load_page(document, i, preset);
        if (!page)
            continue;  // the render pass logs it
        auto bounds = mupdf::page_bounds(*page);
        if (!bounds)
            continue;
        // Sides are rounded up to whole pixels: 612 x 792 points at scale 3 give 1836 x 2376, and
        // with 3 channels 13087008 bytes.
        const double width = std::ceil((bounds->x1 - bounds->x0) * preset.ocr_page_scale);
        const double height = std::ceil((bounds->y1 - bounds->y0) * preset.ocr_page_scale);
        // Worked out in floating point so that a huge page can't wrap around; it becomes an
        // integer only once it is known to be within the limit. Negative sides count as 0, as two
        // of them would multiply to a positive size.
        const double bytes = std::max(0.0, width) * std::max(0.0, height) * kRenderChannels;
        // A larger page is not drawn at all.
        if (bytes <= static_cast<double>(image::kAllocationLimit))
            largest = std::max(largest, static_cast<std::size_t>(bytes));
    }
    return largest;
}

}  // namespace

Pixels::Pixels(std::size_t size) : data_(static_cast<std::uint8_t*>(std::malloc(size))), size_(size) {
    // malloc may return null for 0 bytes, so null means failure only when something was asked for.
    if (size != 0 && !data_)
        throw std::bad_alloc();
}

Pixels Pixels::adopt(void* data, std::size_t size) {
    Pixels p;
    p.data_.reset(static_cast<std::uint8_t*>(data));
    p.size_ = size;
    return p;
}

// Frees adopted blocks too, which is why `adopt` may only be given memory from malloc.
void Pixels::Free::operator()(std::uint8_t* p) const {
    std::free(p);
}

bool operator==(const Pixels& a, const Pixels& b) {
    // Empty pixels may hold a null pointer, which memcmp must not be given even for 0 bytes.
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

tl::expected<std::string, PassError> run_pass(const Producer& producer, const Context& context) {
    OcrLock& l = ocr_lock();
    // Held for the whole pass, so passes on other threads wait here and then see whether an
    // earlier one has poisoned the lock.
    std::lock_guard guard(l.mutex);
    if (l.poisoned)
        return tl::unexpected(
            pass_error("Failed to acquire lock: poisoned lock: another task failed inside"));
    // Only exceptions poison the lock. A missing root or a producer's error comes back as a value,
    // and the next pass runs as usual. By the time a handler runs, locked_pass has already removed
    // its directory.
    try {
        auto text = locked_pass(producer, context);
        // The engine's work on a large image frees hundreds of megabytes in the allocator arena of the
        // thread the pass ran on; handed back now, they do not stay with each thread that ever ran one.
        malloc_trim(0);
        return text;
    } catch (const std::exception& e) {
        l.poisoned = true;
        return tl::unexpected(pass_error(std::string("OCR pass failed: ") + e.what()));
    } catch (...) {
        l.poisoned = true;
        return tl::unexpected(pass_error("OCR pass failed"));
    }
}

tl::expected<std::string, PassError> recognize_image(Picture picture, const Context& context) {
    return run_pass(
        [&](const std::filesystem::path& dir) {
            auto images = save_image_png(picture, dir);
            // Dropped whether or not the file was written, so the samples are not held while the
            // engine works.
            picture.pixels.clear();
            return images;
        },
        context);
}

tl::expected<std::string, PassError> recognize_pdf_pages(const mupdf::Document& document, int page_count,
                                                         const Context& context) {
    // Declared out here so that it lasts until the pass has returned; without a budget it stays
    // empty.
    common::ByteBudget::Reservation reservation;
    if (context.budget != nullptr)
        reservation = context.budget->reserve(largest_render(document, page_count, context.preset));
    return run_pass(
        [&](const std::filesystem::path& dir) {
            return render_pages_to_png(document, page_count, dir, context.preset);
        },
        context);
}

tl::expected<Images, PassError> save_image_png(const Picture& picture,
                                               const std::filesystem::path& work_dir) {
    const std::filesystem::path path = work_dir / "image.png";
    char err[256] = {0};
    if (cr_png_write(path.c_str(), picture.pixels.data(), picture.width, picture.height, picture.channels,
                     picture.depth, err, sizeof err) != 0) {
        return tl::unexpected(pass_error(err));
    }
    // A picture brings no resolution of its own, so it is passed on as unknown.
    return Images{{path}, 0};
}

tl::expected<Images, PassError> render_pages_to_png(const mupdf::Document& document, int page_count,
                                                    const std::filesystem::path& work_dir,
                                                    const Preset& preset) {
    Images images;
    // A page at scale 1 has 72 pixels to the inch. Adding 0.5 before the cut rounds to the nearest
    // number: scale 3 gives 216.5, hence 216.
    images.ppi = static_cast<int>(72.0f * preset.ocr_page_scale + 0.5f);
    for (int i = 0; i < page_count; ++i) {
        auto page = load_page(document, i, preset);
        if (!page) {
            log::error(kTarget, "Failed to load page {}: {}", i, page.error().to_string());
            continue;
        }
        // Without alpha the page is drawn on white, which is what the engine reads best. The engine reads no
        // picture past the decoder's limit, so a larger page is not drawn at all.
        auto pixmap = [&] {
            // Covers the drawing only; the PNG is written after the lock is released.
            std::lock_guard lock(mupdf::lock());
            // Asks for alpha only with 4 channels, so the pixmap follows the same constant as the
            // estimate in largest_render.
            return mupdf::render_page(*page, preset.ocr_page_scale, kRenderChannels == 4,
                                      image::kAllocationLimit);
        }();
        if (!pixmap) {
            log::error(kTarget, "Failed to convert page {} to pixmap: {}", i, pixmap.error().to_string());
            continue;
        }
        // Numbered by page and not by image: if page 1 can't be drawn, page_0.png is followed by
        // page_2.png.
        std::filesystem::path path = work_dir / ("page_" + std::to_string(i) + ".png");
        // Unlike a page that can't be loaded or drawn, a file that can't be written ends the pass.
        if (auto saved = mupdf::save_png(*pixmap, path); !saved)
            return tl::unexpected(pass_error(saved.error().to_string()));
        images.paths.push_back(std::move(path));
    }
    return images;
}

tl::expected<std::string, std::string> ocr_image_file(const std::filesystem::path& png, int ppi,
                                                      Engine& engine) {
    const auto start = std::chrono::steady_clock::now();
    auto text = engine.recognize(png, "auto", ppi);
    if (!text)
        return tl::unexpected(text.error());
    const auto language = detect_language(*text);
    log::info(kTarget, "OCR processing took: {}",
              format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start)));
    // Takes out the plain space only; the wide U+3000 stays. Other languages keep their spaces, as
    // these part the words.
    if (language == Language::Chinese || language == Language::Japanese)
        std::erase(*text, ' ');
    return std::string(common::text::trim(*text));
}

}  // namespace carrisk::ocr
