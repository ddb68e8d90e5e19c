/*
 * The tests go from pure text functions, which guess a language from words or map a locale to a
 * Tesseract code, to real recognition of fixture images. The engine tests take their settings from
 * the environment and replace just the part under test. They rely on installed data for English
 * and Simplified Chinese, and on German and French data being absent. Calls to recognize() show
 * the engine's raw result, while ocr_image_file() shows the text after clean-up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "language.hpp"
#include "recognize.hpp"
#include "tesseract_engine.hpp"
#include "test_support.hpp"

namespace carrisk::ocr {
namespace {

using carrisk::testing::fixture;
using carrisk::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DetectLanguage, FromScriptsAndCommonWords) {
    // Kana decides for Japanese even next to Han characters, which alone mean Chinese. One Chinese
    // word does not outweigh an English sentence, and text without letters gives no language.
    const std::vector<std::pair<std::string, std::optional<Language>>> cases = {
        {"我们 今天 学习 中文", Language::Chinese},
        {"今日は 良い 天気 です", Language::Japanese},
        {"カタカナ と 漢字", Language::Japanese},
        {"The invoice is due at the end of the month", Language::English},
        {"Die Rechnung ist nicht bezahlt und das ist für uns", Language::German},
        {"Привет мир", Language::Russian},
        {"안녕하세요", Language::Korean},
        {"Invoice 发票 number 4711 and the total", Language::English},
        {"", std::nullopt},
        {"12345 !!", std::nullopt},
    };
    for (const auto& [text, language] : cases)
        EXPECT_EQ(detect_language(text), language) << text;
}

TEST(TesseractLanguage, FromLocalesAndTags) {
    // The encoding after the dot and the modifier after @ are ignored. For Chinese the region or
    // script picks the character set: TW and Hant give chi_tra, CN and Hans give chi_sim. The C
    // and POSIX locales count as English, and a malformed part anywhere, as in "en-US-!", rejects
    // the whole tag.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"zh_CN.UTF-8", "chi_sim"}, {"zh_TW.UTF-8", "chi_tra"},
        {"zh-Hant", "chi_tra"},     {"zh-Hans-CN", "chi_sim"},
        {"ja_JP.UTF-8", "jpn"},     {"en_US.UTF-8", "eng"},
        {"C.UTF-8", "eng"},         {"POSIX", "eng"},
        {"de_DE@euro", "deu"},      {"de", "deu"},
        {"1x", std::nullopt},       {"en-US-!", std::nullopt},
    };
    for (const auto& [text, code] : cases) {
        const auto l = tesseract_language(text);
        EXPECT_EQ(l ? std::optional<std::string>(l->code) : std::nullopt, code) << text;
    }
    // Debian package names can't contain an underscore, so the one in the code becomes a hyphen.
    EXPECT_EQ(TesseractLanguage{"chi_sim"}.package(), "tesseract-ocr-chi-sim");
}

// Keeps the data path and library of the environment, so that the language choice is tested
// against the data really installed.
TesseractEngine engine_for(std::vector<std::string> locales) {
    auto config = TesseractEngine::Config::from_environment();
    config.locales = std::move(locales);
    return TesseractEngine(std::move(config));
}

TEST(TesseractEngine, WithoutDataForTheUsersLanguagesEnglishIsReadWithOneWarning) {
    auto engine = engine_for({"de_DE.UTF-8", "fr_FR.UTF-8"});
    carrisk::testing::LogCapture logs(log::Level::warn);
    // The same engine is used twice: both calls must read the text, but the warning may appear
    // only the first time.
    for (int call = 0; call < 2; ++call) {
        auto text = ocr_image_file(fixture("english.png"), 0, engine);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, "Quarterly report invoice 4711");
    }
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(
        lines[0].message,
        "No OCR data for deu or fra (install the Debian package tesseract-ocr-deu or tesseract-ocr-fra); "
        "reading in eng instead");
}

TEST(TesseractEngine, MissingDataNamesTheDebianPackage) {
    // The directory exists but is empty, so the fallback to English fails too and the error has to
    // name the packages for the user's own languages.
    TempDir tessdata;  // not even English
    auto config = TesseractEngine::Config::from_environment();
    config.tessdata = tessdata.path();
    config.locales = {"de_DE.UTF-8", "fr_FR.UTF-8"};
    TesseractEngine engine(std::move(config));
    auto text = engine.recognize(fixture("english.png"), "auto", 0);
    ASSERT_FALSE(text.has_value());
    EXPECT_THAT(text.error(), StartsWith("Language package not installed!"));
    EXPECT_THAT(text.error(), HasSubstr("tesseract-ocr-deu or tesseract-ocr-fra"));
    EXPECT_THAT(text.error(), HasSubstr("\n\nSee: https://"));

    // A malformed tag is refused with an error of its own, whereas "Auto" with a capital gets as
    // far as the missing data.
    EXPECT_EQ(engine.recognize(fixture("english.png"), "e!", 0).error(), "Language Error");
    EXPECT_THAT(engine.recognize(fixture("english.png"), "Auto", 0).error(),
                StartsWith("Language package not installed!"));
}

TEST(TesseractEngine, AMissingLibraryIsAClearErrorEveryTime) {
    auto config = TesseractEngine::Config::from_environment();
    config.locales = {"en_GB.UTF-8"};
    // The library is looked up by this name at run time, so its absence shows as an error from
    // recognize() and not when the engine is built.
    config.library = "libtesseract-absent.so.5";
    TesseractEngine engine(std::move(config));
    // The second call shows that a failed load is reported again in full.
    for (int call = 0; call < 2; ++call) {
        const auto text = engine.recognize(fixture("english.png"), "auto", 0);
        ASSERT_FALSE(text.has_value());
        EXPECT_THAT(text.error(), StartsWith("OCR needs the Tesseract library libtesseract-absent.so.5"));
        EXPECT_THAT(text.error(), HasSubstr("Install the Debian package libtesseract5."));
    }
}

TEST(TesseractEngine, TheFirstUserLanguageWithDataIsUsed) {
    // German has no data here, so the engine moves on to the next locale in the list, en_GB, and
    // reads with eng.
    auto engine = engine_for({"de_DE.UTF-8", "en_GB.UTF-8"});
    auto text = ocr_image_file(fixture("english.png"), 0, engine);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "Quarterly report invoice 4711");
}

TEST(TesseractEngine, ChineseComesBackWithoutSpaces) {
    auto engine = engine_for({"zh_CN.UTF-8"});
    auto raw = engine.recognize(fixture("chinese.png"), "auto", 0);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    // Tesseract puts spaces between the Chinese characters. This line makes sure that they are
    // there, as otherwise the comparison below would not prove that ocr_image_file() removes them.
    EXPECT_THAT(*raw, HasSubstr(" "));
    auto text = ocr_image_file(fixture("chinese.png"), 0, engine);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "我们今天学习中文");
}

TEST(TesseractEngine, TransparentPixelsAreLaidOntoWhite) {
    auto engine = engine_for({"en"});
    auto text = ocr_image_file(fixture("transparent.png"), 0, engine);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "Quarterly report invoice 4711");
}

TEST(TesseractEngine, AnUnreadableFileIsAnError) {
    TempDir dir;
    // The stream is a temporary that is closed at the end of this statement, so the bytes are on
    // disk before the engine opens the file.
    std::ofstream(dir.path() / "broken.png") << "not a png";
    auto engine = engine_for({"en"});
    // The first file exists but can't be decoded, the second does not exist; both must come back
    // as error values.
    EXPECT_FALSE(engine.recognize(dir.path() / "broken.png", "auto", 0).has_value());
    EXPECT_FALSE(engine.recognize(dir.path() / "absent.png", "auto", 0).has_value());
}

}  // namespace
}  // namespace carrisk::ocr
