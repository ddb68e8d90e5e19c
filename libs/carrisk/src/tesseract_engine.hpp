// OCR through Tesseract 5 with the user's language, as the locale names it, mapped to installed data. The
// library is loaded on the first recognition, so that a program that never meets a scan or a picture never
// loads it (nor the many libraries it brings).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ocr_engine.hpp"

namespace carrisk::ocr {

struct TesseractLibrary;

// A language as Tesseract names its data ("eng", "chi_sim") and the Debian package that carries it.
struct TesseractLanguage {
    std::string code;
    std::string package() const;  // "tesseract-ocr-chi-sim"
};

// The Tesseract language of a locale name ("zh_CN.UTF-8", "ja", "C") or a language tag ("zh-Hans-CN");
// none for a tag that is not well formed.
std::optional<TesseractLanguage> tesseract_language(std::string_view locale_or_tag);

// The user's languages in order of preference: LANGUAGE, then LC_ALL, LC_MESSAGES, LANG.
std::vector<std::string> user_locales();

class TesseractEngine : public Engine {
  public:
    struct Config {
        std::filesystem::path tessdata;
        std::vector<std::string> locales;
        std::string library = "libtesseract.so.5";
        // $TESSDATA_PREFIX or Debian's data directory, and user_locales().
        static Config from_environment();
    };

    explicit TesseractEngine(Config config);
    ~TesseractEngine() override;

    [[nodiscard]] tl::expected<std::string, std::string> recognize(const std::filesystem::path& png,
                                                                   std::string_view language,
                                                                   int ppi) override;

  private:
    // The data to read with: the first of the user's languages that is installed, else English with one
    // warning for the life of the engine.
    [[nodiscard]] tl::expected<std::string, std::string> resolve(std::string_view language);
    bool installed(const std::string& code) const;

    struct Api;
    struct ApiDeleter {
        const TesseractLibrary* library;
        void operator()(Api* api) const;
    };

    Config config_;
    std::atomic<bool> warned_fallback_{false};
    std::mutex mutex_;
    // Loaded on first use, once; the error stays for later calls.
    std::optional<tl::expected<const TesseractLibrary*, std::string>> library_;
    // One initialised API per language: loading the data is the slow part of a call.
    std::map<std::string, std::unique_ptr<Api, ApiDeleter>> apis_;
};

}  // namespace carrisk::ocr
