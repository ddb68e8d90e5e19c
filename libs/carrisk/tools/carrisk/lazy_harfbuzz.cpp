// The carrisk program loads HarfBuzz (and what it brings: GLib, PCRE2, Graphite) only if MuPDF shapes text,
// which it does for HTML-like documents and never for the PDF text layer, DOCX or pictures: these
// definitions of the shaping calls MuPDF makes stand in for the library's own in this program, and forward
// to it once it is loaded.
#include <hb-ft.h>
#include <hb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lazy_library.hpp"

namespace {

constexpr const char* kLibrary = "libharfbuzz.so.0";

struct Library {
    decltype(&hb_buffer_create) buffer_create = nullptr;
    decltype(&hb_buffer_destroy) buffer_destroy = nullptr;
    decltype(&hb_buffer_clear_contents) buffer_clear_contents = nullptr;
    decltype(&hb_buffer_add_utf8) buffer_add_utf8 = nullptr;
    decltype(&hb_buffer_get_glyph_infos) buffer_get_glyph_infos = nullptr;
    decltype(&hb_buffer_get_glyph_positions) buffer_get_glyph_positions = nullptr;
    decltype(&hb_buffer_guess_segment_properties) buffer_guess_segment_properties = nullptr;
    decltype(&hb_buffer_set_direction) buffer_set_direction = nullptr;
    decltype(&hb_buffer_set_language) buffer_set_language = nullptr;
    decltype(&hb_font_destroy) font_destroy = nullptr;
    decltype(&hb_ft_font_create) ft_font_create = nullptr;
    decltype(&hb_language_from_string) language_from_string = nullptr;
    decltype(&hb_shape) shape = nullptr;
};

// Stops the program with `why`: MuPDF has no way to go on without its shaper.
[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "carrisk: text shaping cannot be done: %s\n", why.c_str());
    std::abort();
}

template <typename Fn>
void resolve(void* handle, const char* name, Fn& fn) {
    if (!carrisk_program::resolve(handle, name, fn))
        give_up(std::string("the library ") + kLibrary + " has no " + name);
}

// Loaded once, on the first call; kept for the life of the process.
const Library& library() {
    static const Library lib = [] {
        Library l;
        std::string failure;
        void* handle = carrisk_program::open_library(kLibrary, failure);
        if (handle == nullptr)
            give_up(failure);
        resolve(handle, "hb_buffer_create", l.buffer_create);
        resolve(handle, "hb_buffer_destroy", l.buffer_destroy);
        resolve(handle, "hb_buffer_clear_contents", l.buffer_clear_contents);
        resolve(handle, "hb_buffer_add_utf8", l.buffer_add_utf8);
        resolve(handle, "hb_buffer_get_glyph_infos", l.buffer_get_glyph_infos);
        resolve(handle, "hb_buffer_get_glyph_positions", l.buffer_get_glyph_positions);
        resolve(handle, "hb_buffer_guess_segment_properties", l.buffer_guess_segment_properties);
        resolve(handle, "hb_buffer_set_direction", l.buffer_set_direction);
        resolve(handle, "hb_buffer_set_language", l.buffer_set_language);
        resolve(handle, "hb_font_destroy", l.font_destroy);
        resolve(handle, "hb_ft_font_create", l.ft_font_create);
        resolve(handle, "hb_language_from_string", l.language_from_string);
        resolve(handle, "hb_shape", l.shape);
        return l;
    }();
    return lib;
}

}  // namespace

extern "C" {

hb_buffer_t* hb_buffer_create() {
    return library().buffer_create();
}

void hb_buffer_destroy(hb_buffer_t* buffer) {
    library().buffer_destroy(buffer);
}

void hb_buffer_clear_contents(hb_buffer_t* buffer) {
    library().buffer_clear_contents(buffer);
}

void hb_buffer_add_utf8(hb_buffer_t* buffer, const char* text, int text_length, unsigned int item_offset,
                        int item_length) {
    library().buffer_add_utf8(buffer, text, text_length, item_offset, item_length);
}

hb_glyph_info_t* hb_buffer_get_glyph_infos(hb_buffer_t* buffer, unsigned int* length) {
    return library().buffer_get_glyph_infos(buffer, length);
}

hb_glyph_position_t* hb_buffer_get_glyph_positions(hb_buffer_t* buffer, unsigned int* length) {
    return library().buffer_get_glyph_positions(buffer, length);
}

void hb_buffer_guess_segment_properties(hb_buffer_t* buffer) {
    library().buffer_guess_segment_properties(buffer);
}

void hb_buffer_set_direction(hb_buffer_t* buffer, hb_direction_t direction) {
    library().buffer_set_direction(buffer, direction);
}

void hb_buffer_set_language(hb_buffer_t* buffer, hb_language_t language) {
    library().buffer_set_language(buffer, language);
}

void hb_font_destroy(hb_font_t* font) {
    library().font_destroy(font);
}

hb_font_t* hb_ft_font_create(FT_Face face, hb_destroy_func_t destroy) {
    return library().ft_font_create(face, destroy);
}

hb_language_t hb_language_from_string(const char* str, int len) {
    return library().language_from_string(str, len);
}

void hb_shape(hb_font_t* font, hb_buffer_t* buffer, const hb_feature_t* features, unsigned int num_features) {
    library().shape(font, buffer, features, num_features);
}

}  // extern "C"
