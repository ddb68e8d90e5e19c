#include "tesseract_engine.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"
#include "image_codec.hpp"
#include "log.hpp"

namespace carrisk::ocr {

// The entry points of Tesseract's C interface that the engine calls, resolved once.
struct TesseractLibrary {
    using Handle = void*;
    Handle (*create)();
    void (*destroy)(Handle);
    int (*init)(Handle, const char* datapath, const char* language, int engine_mode, char** configs,
                int configs_size, char** names, char** values, std::size_t vars_size, int non_debug_only);
    void (*set_page_seg_mode)(Handle, int mode);
    void (*set_image)(Handle, const unsigned char* data, int width, int height, int bytes_per_pixel,
                      int bytes_per_line);
    void (*set_source_resolution)(Handle, int ppi);
    void (*set_rectangle)(Handle, int left, int top, int width, int height);
    char* (*get_utf8_text)(Handle);
    void (*delete_text)(const char*);
    void (*clear)(Handle);
    // From the libraries Tesseract itself loads; left out when absent.
    int (*set_message_severity)(int);  // Leptonica
    void (*set_dynamic_threads)(int);  // OpenMP
    // The picture handed over as a Leptonica image (all or none of them).
    void (*set_image2)(Handle, void* pix);
    void* (*get_input_image)(Handle);
    void* (*pix_create_no_init)(int width, int height, int depth);
    void (*pix_destroy)(void** pix);
    std::uint32_t* (*pix_get_data)(void* pix);
    int (*pix_get_wpl)(void* pix);
    int (*pix_get_refcount)(void* pix);
    int (*pix_get_dimensions)(void* pix, int* width, int* height, int* depth);
};

struct TesseractEngine::Api {};

void TesseractEngine::ApiDeleter::operator()(Api* api) const {
    library->destroy(api);
}

namespace {

// Values of Tesseract's and Leptonica's C enumerations.
constexpr int kEngineDefault = 3;
constexpr int kPageAuto = 3;
constexpr int kPageSingleLine = 7;
constexpr int kLeptonicaSilent = 6;

template <typename Fn>
bool resolve_symbol(void* handle, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    return fn != nullptr;
}

[[nodiscard]] tl::expected<const TesseractLibrary*, std::string> load_library(const std::string& name) {
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return tl::unexpected(fmt::format(
            "OCR needs the Tesseract library {}, which cannot be loaded ({}). Install the Debian package "
            "libtesseract5.",
            name, why ? why : "not found"));
    }
    // Kept loaded for the life of the process: Tesseract's own static data is torn down at exit.
    static TesseractLibrary lib{};
    const std::pair<const char*, bool> required[] = {
        {"TessBaseAPICreate", resolve_symbol(handle, "TessBaseAPICreate", lib.create)},
        {"TessBaseAPIDelete", resolve_symbol(handle, "TessBaseAPIDelete", lib.destroy)},
        {"TessBaseAPIInit4", resolve_symbol(handle, "TessBaseAPIInit4", lib.init)},
        {"TessBaseAPISetPageSegMode",
         resolve_symbol(handle, "TessBaseAPISetPageSegMode", lib.set_page_seg_mode)},
        {"TessBaseAPISetImage", resolve_symbol(handle, "TessBaseAPISetImage", lib.set_image)},
        {"TessBaseAPISetSourceResolution",
         resolve_symbol(handle, "TessBaseAPISetSourceResolution", lib.set_source_resolution)},
        {"TessBaseAPISetRectangle", resolve_symbol(handle, "TessBaseAPISetRectangle", lib.set_rectangle)},
        {"TessBaseAPIGetUTF8Text", resolve_symbol(handle, "TessBaseAPIGetUTF8Text", lib.get_utf8_text)},
        {"TessDeleteText", resolve_symbol(handle, "TessDeleteText", lib.delete_text)},
        {"TessBaseAPIClear", resolve_symbol(handle, "TessBaseAPIClear", lib.clear)},
    };
    for (const auto& [symbol, found] : required) {
        if (!found) {
            return tl::unexpected(fmt::format("The Tesseract library {} has no {}", name, symbol));
        }
    }
    (void)resolve_symbol(handle, "setMsgSeverity", lib.set_message_severity);  // optional
    (void)resolve_symbol(handle, "omp_set_dynamic", lib.set_dynamic_threads);  // optional
    const bool pix_api = resolve_symbol(handle, "TessBaseAPISetImage2", lib.set_image2) &&
                         resolve_symbol(handle, "TessBaseAPIGetInputImage", lib.get_input_image) &&
                         resolve_symbol(handle, "pixCreateNoInit", lib.pix_create_no_init) &&
                         resolve_symbol(handle, "pixDestroy", lib.pix_destroy) &&
                         resolve_symbol(handle, "pixGetData", lib.pix_get_data) &&
                         resolve_symbol(handle, "pixGetWpl", lib.pix_get_wpl) &&
                         resolve_symbol(handle, "pixGetRefcount", lib.pix_get_refcount) &&
                         resolve_symbol(handle, "pixGetDimensions", lib.pix_get_dimensions);
    if (!pix_api)
        lib.set_image2 = nullptr;
    if (lib.set_message_severity != nullptr) {
        lib.set_message_severity(kLeptonicaSilent);
    }
    return &lib;
}

constexpr std::string_view kTarget = "carrisk::ocr::system_ocr";
constexpr std::string_view kDocs =
    "https://tesseract-ocr.github.io/tessdoc/Data-Files-in-different-versions.html";
// Pictures carry no trustworthy resolution; this is the one Tesseract's layout analysis is tuned for.
constexpr int kDefaultPpi = 300;
constexpr std::string_view kFallback = "eng";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool alpha_only(std::string_view s) {
    for (char c : s)
        if (!std::isalpha(static_cast<unsigned char>(c)))
            return false;
    return !s.empty();
}

bool alnum_only(std::string_view s) {
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return !s.empty();
}

std::string code_for(const std::string& language, const std::string& region, const std::string& script) {
    if (language == "zh") {
        const bool traditional = script == "hant" || region == "tw" || region == "hk" || region == "mo";
        return traditional ? "chi_tra" : "chi_sim";
    }
    static const std::map<std::string, std::string> codes = {
        {"en", "eng"}, {"ja", "jpn"}, {"ko", "kor"}, {"fr", "fra"}, {"es", "spa"}, {"de", "deu"},
        {"ru", "rus"}, {"it", "ita"}, {"pt", "por"}, {"tr", "tur"}, {"ar", "ara"}, {"vi", "vie"},
        {"th", "tha"}, {"id", "ind"}, {"ms", "msa"}, {"hi", "hin"}, {"mn", "mon"}, {"nb", "nor"},
        {"nn", "nor"}, {"no", "nor"}, {"fa", "fas"}, {"nl", "nld"}, {"pl", "pol"}, {"sv", "swe"},
        {"da", "dan"}, {"fi", "fin"}, {"cs", "ces"}, {"uk", "ukr"}, {"el", "ell"}, {"he", "heb"},
        {"hu", "hun"}, {"ro", "ron"}, {"bg", "bul"}, {"hr", "hrv"}, {"sk", "slk"}};
    if (auto it = codes.find(language); it != codes.end())
        return it->second;
    return language;
}

// "install the Debian package tesseract-ocr-deu or tesseract-ocr-fra"
std::string install_hint(const std::vector<std::string>& codes) {
    std::string packages;
    for (const auto& code : codes) {
        if (!packages.empty())
            packages += " or ";
        packages += TesseractLanguage{code}.package();
    }
    return "install the Debian package " + packages;
}

std::string missing_language(const std::vector<std::string>& codes) {
    std::string hint = install_hint(codes);
    hint[0] = 'I';
    return fmt::format("Language package not installed! {}.\n\nSee: {}", hint, kDocs);
}

// Tesseract reads 1 or 3 channels; transparent pixels are laid onto white first.
void flatten_onto_white(Picture& picture) {
    if (picture.channels != 2 && picture.channels != 4)
        return;
    const int colour = picture.channels - 1;
    const std::size_t count = static_cast<std::size_t>(picture.width) * picture.height;
    Pixels out(count * static_cast<std::size_t>(colour));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* px = picture.pixels.data() + i * static_cast<std::size_t>(picture.channels);
        const unsigned a = px[colour];
        for (int c = 0; c < colour; ++c) {
            out.data()[i * static_cast<std::size_t>(colour) + static_cast<std::size_t>(c)] =
                static_cast<std::uint8_t>((px[c] * a + 255u * (255u - a) + 127u) / 255u);
        }
    }
    picture.pixels = std::move(out);
    picture.channels = colour;
}

// Writes the picture into Tesseract's own image: 8-bit grey, or 32-bit words holding red, green and blue
// from the high byte down, as Leptonica lays them out; transparent pixels are laid onto white.
void fill(const Picture& picture, std::uint32_t* data, int wpl) {
    const int n = picture.channels;
    const bool alpha = n == 2 || n == 4;
    const std::size_t stride = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(n);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = picture.pixels.data() + y * stride;
        std::uint32_t* line = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(wpl);
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            const std::uint8_t* px = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(n);
            const unsigned a = alpha ? px[n - 1] : 255u;
            const auto on_white = [a](unsigned v) { return (v * a + 255u * (255u - a) + 127u) / 255u; };
            if (n <= 2) {
                // Bytes of a word in big-endian order.
                reinterpret_cast<std::uint8_t*>(line)[x ^ 3] = static_cast<std::uint8_t>(on_white(px[0]));
            } else {
                line[x] = on_white(px[0]) << 24 | on_white(px[1]) << 16 | on_white(px[2]) << 8;
            }
        }
    }
}

// Hands the picture to Tesseract, which keeps a copy of its own for the whole call, and drops the
// picture's samples. Tesseract copies what it is given; given an image whose memory was never written, it
// copies pages that take no memory, and its copy (the image it reads, which it gives back as its input)
// is then filled in place. Without the calls that needs, the samples are handed over and copied twice.
void set_picture(const TesseractLibrary& lib, void* api, Picture& picture, int ppi) {
    const int width = static_cast<int>(picture.width);
    const int height = static_cast<int>(picture.height);
    const int depth = picture.channels <= 2 ? 8 : 32;
    void* blank = lib.set_image2 != nullptr ? lib.pix_create_no_init(width, height, depth) : nullptr;
    bool filled = false;
    if (blank != nullptr) {
        lib.set_image2(api, blank);
        lib.pix_destroy(&blank);
        void* own = lib.get_input_image(api);
        int w = 0;
        int h = 0;
        int d = 0;
        // Held by the thresholder and as the input at once: the very image that is read.
        if (own != nullptr && lib.pix_get_refcount(own) >= 2 &&
            lib.pix_get_dimensions(own, &w, &h, &d) == 0 && w == width && h == height && d == depth) {
            fill(picture, lib.pix_get_data(own), lib.pix_get_wpl(own));
            filled = true;
        }
    }
    if (!filled) {
        flatten_onto_white(picture);
        lib.set_image(api, picture.pixels.data(), width, height, picture.channels, width * picture.channels);
    }
    picture.pixels.clear();
    // Set after the image, which resets it; an unset resolution makes Tesseract guess and say so.
    lib.set_source_resolution(api, ppi > 0 ? ppi : kDefaultPpi);
}

// Reads the picture set last in MODE; the whole picture again as its rectangle drops the results of an
// earlier read.
std::string run(const TesseractLibrary& lib, void* api, const Picture& picture, int mode) {
    lib.set_page_seg_mode(api, mode);
    lib.set_rectangle(api, 0, 0, static_cast<int>(picture.width), static_cast<int>(picture.height));
    char* text = lib.get_utf8_text(api);
    if (text == nullptr) {
        return {};
    }
    std::string out(text);
    lib.delete_text(text);
    return out;
}

}  // namespace

std::string TesseractLanguage::package() const {
    std::string name = "tesseract-ocr-" + code;
    for (char& c : name)
        if (c == '_')
            c = '-';
    return name;
}

std::optional<TesseractLanguage> tesseract_language(std::string_view text) {
    std::string_view name = text.substr(0, text.find_first_of(".@"));
    if (name == "C" || name == "POSIX")
        return TesseractLanguage{"eng"};
    std::vector<std::string> parts;
    while (!name.empty()) {
        const auto sep = name.find_first_of("-_");
        parts.push_back(lower(name.substr(0, sep)));
        name = sep == std::string_view::npos ? std::string_view{} : name.substr(sep + 1);
    }
    if (parts.empty() || !alpha_only(parts[0]) || parts[0].size() < 2 || parts[0].size() > 8)
        return std::nullopt;
    std::string region;
    std::string script;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!alnum_only(parts[i]) || parts[i].size() > 8)
            return std::nullopt;
        if (parts[i].size() == 4 && script.empty() && alpha_only(parts[i])) {
            script = parts[i];
        } else if (region.empty() && (parts[i].size() == 2 || parts[i].size() == 3)) {
            region = parts[i];
        }
    }
    return TesseractLanguage{code_for(parts[0], region, script)};
}

std::vector<std::string> user_locales() {
    std::vector<std::string> locales;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest = list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            if (colon != 0)
                locales.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(var); value && *value) {
            locales.emplace_back(value);
            break;
        }
    }
    if (locales.empty())
        locales.emplace_back("C");
    return locales;
}

TesseractEngine::Config TesseractEngine::Config::from_environment() {
    Config config;
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    config.tessdata = prefix && *prefix ? prefix : "/usr/share/tesseract-ocr/5/tessdata";
    config.locales = user_locales();
    return config;
}

TesseractEngine::TesseractEngine(Config config) : config_(std::move(config)) {}

TesseractEngine::~TesseractEngine() = default;

bool TesseractEngine::installed(const std::string& code) const {
    std::error_code ec;
    return std::filesystem::is_regular_file(config_.tessdata / (code + ".traineddata"), ec);
}

tl::expected<std::string, std::string> TesseractEngine::resolve(std::string_view language) {
    std::vector<std::string> wanted;
    if (language == "auto") {
        for (const auto& locale : config_.locales) {
            if (auto l = tesseract_language(locale))
                wanted.push_back(l->code);
        }
        if (wanted.empty())
            wanted.push_back("eng");
    } else {
        auto l = tesseract_language(language);
        if (!l || language.find_first_of("._@") != std::string_view::npos)
            return tl::unexpected(std::string("Language Error"));
        wanted.push_back(l->code);
    }
    for (const auto& code : wanted) {
        if (installed(code))
            return code;
    }
    // English data comes with the engine; reading a picture in it beats reading nothing.
    if (language == "auto" && installed(std::string(kFallback))) {
        if (!warned_fallback_.exchange(true)) {
            log::warn(kTarget, "No OCR data for {} ({}); reading in {} instead", fmt::join(wanted, " or "),
                      install_hint(wanted), kFallback);
        }
        return std::string(kFallback);
    }
    return tl::unexpected(missing_language(wanted));
}

tl::expected<std::string, std::string> TesseractEngine::recognize(const std::filesystem::path& png,
                                                                  std::string_view language, int ppi) {
    log::debug(kTarget, "tesseract ocr path: {:?}", png.string());
    auto code = resolve(language);
    if (!code)
        return tl::unexpected(code.error());
    auto picture = image::load_png_8bit(png);
    if (!picture)
        return tl::unexpected(picture.error());

    std::lock_guard lock(mutex_);
    if (!library_) {
        library_ = load_library(config_.library);
    }
    if (!*library_)
        return tl::unexpected(library_->error());
    const TesseractLibrary& lib = ***library_;
    // Tesseract asks OpenMP for a fixed team; letting the runtime shrink it by the load average keeps a busy
    // machine from spending the call in spinning threads.
    if (lib.set_dynamic_threads != nullptr)
        lib.set_dynamic_threads(1);
    auto found = apis_.find(*code);
    if (found == apis_.end()) {
        std::unique_ptr<Api, ApiDeleter> fresh(static_cast<Api*>(lib.create()), ApiDeleter{&lib});
        char name[] = "debug_file";
        char value[] = "/dev/null";
        char* names[] = {name};
        char* values[] = {value};
        if (!fresh || lib.init(fresh.get(), config_.tessdata.c_str(), code->c_str(), kEngineDefault, nullptr,
                               0, names, values, 1, 0) != 0) {
            return tl::unexpected(fmt::format("Tesseract cannot load the data of {}", *code));
        }
        found = apis_.emplace(*code, std::move(fresh)).first;
    }
    Api* api = found->second.get();
    set_picture(lib, api, *picture, ppi);
    std::string text = run(lib, api, *picture, kPageAuto);
    // Automatic layout analysis finds nothing in a single short line of large CJK text; line mode reads it.
    if (common::text::trim(text).empty())
        text = run(lib, api, *picture, kPageSingleLine);
    lib.clear(api);
    log::debug(kTarget, "result: {}", text);
    return text;
}

Engine& default_engine() {
    static TesseractEngine engine(TesseractEngine::Config::from_environment());
    return engine;
}

}  // namespace carrisk::ocr
