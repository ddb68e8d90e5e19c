// The language of recognised text, among the languages the OCR output is checked against.
#pragma once

#include <optional>
#include <string_view>

namespace carrisk::ocr {

enum class Language {
    Chinese,
    Japanese,
    English,
    Korean,
    French,
    Spanish,
    German,
    Russian,
    Italian,
    Portuguese,
    Turkish,
    Arabic,
    Vietnamese,
    Thai,
    Indonesian,
    Malay,
    Hindi,
    Mongolian,
    Bokmal,
    Nynorsk,
    Persian
};

// The most likely language of the whole text, from its scripts and, for Latin text, its letters and common
// words; none for a text without letters.
std::optional<Language> detect_language(std::string_view text);

}  // namespace carrisk::ocr
