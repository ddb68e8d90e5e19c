/*
 * Guesses the language of a text by counting and scoring, without a trained model. detect_language
 * sorts the characters by script and takes the heaviest script, which settles the language for
 * most scripts, with a few telltale characters to split the rest. Latin text goes on to
 * latin_language, which scores it against a table of common words and special letters. All
 * functions are free of changing shared state; the table is built once and then only read.
 */
#include "language.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"

namespace carrisk::ocr {
namespace {

// Unscoped so that the values index the counts array. kScripts must stay last, as it is the number
// of scripts, and the order matters too: on equal counts the earlier script wins.
enum Script { kHan, kKana, kHangul, kCyrillic, kArabic, kThai, kDevanagari, kMongolian, kLatin, kScripts };

std::optional<Script> script_of(char32_t c) {
    if ((c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0xf900 && c <= 0xfaff) ||
        (c >= 0x20000 && c <= 0x2ebef))
        return kHan;
    if ((c >= 0x3040 && c <= 0x30ff) || (c >= 0x31f0 && c <= 0x31ff) || (c >= 0xff66 && c <= 0xff9d))
        return kKana;
    if ((c >= 0xac00 && c <= 0xd7af) || (c >= 0x1100 && c <= 0x11ff) || (c >= 0x3130 && c <= 0x318f))
        return kHangul;
    if (c >= 0x0400 && c <= 0x04ff)
        return kCyrillic;
    if ((c >= 0x0600 && c <= 0x06ff) || (c >= 0x0750 && c <= 0x077f) || (c >= 0xfb50 && c <= 0xfdff) ||
        (c >= 0xfe70 && c <= 0xfeff))
        return kArabic;
    if (c >= 0x0e00 && c <= 0x0e7f)
        return kThai;
    if (c >= 0x0900 && c <= 0x097f)
        return kDevanagari;
    if (c >= 0x1800 && c <= 0x18af)
        return kMongolian;
    // The multiplication and division signs (U+00D7, U+00F7) sit among the accented letters and
    // are left out, so they end a word as other signs do.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= 0xc0 && c <= 0x24f && c != 0xd7 && c != 0xf7) || (c >= 0x1e00 && c <= 0x1eff))
        return kLatin;
    return std::nullopt;
}

bool contains(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}

// Handles ASCII and the Latin-1 capitals, whose small forms lie 0x20 higher: U+00C9 becomes
// U+00E9. Anything above U+00DE comes back unchanged.
char32_t lower(char32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
        return c + 0x20;
    return c;
}

struct LatinProfile {
    Language language;
    std::u32string_view letters;  // letters that point to this language
    std::vector<std::string_view> words;
};

const std::vector<LatinProfile>& latin_profiles() {
    // The order breaks ties, since latin_language keeps the first of equal scores. Indonesian and
    // Malay differ only in their last two words, and Bokmal and Nynorsk in ikke/ikkje, jeg/eg and
    // en/ein, so a text with none of these goes to the earlier of the pair.
    static const std::vector<LatinProfile> profiles = {
        {Language::English,
         U"",
         {"the", "and", "of", "to", "is", "in", "that", "for", "with", "this", "are"}},
        {Language::French,
         U"àâçèéêëîïôùûœ",
         {"le", "la", "les", "et", "des", "est", "une", "pour", "dans", "que", "du"}},
        {Language::Spanish,
         U"ñáéíóú¿¡",
         {"el", "la", "los", "las", "y", "es", "una", "para", "con", "que", "del"}},
        {Language::German,
         U"äöüß",
         {"der", "die", "das", "und", "ist", "nicht", "mit", "ein", "eine", "für", "zu"}},
        {Language::Italian,
         U"àèéìòù",
         {"il", "di", "che", "è", "per", "una", "sono", "della", "gli", "con", "non"}},
        {Language::Portuguese,
         U"ãõçáéêóâ",
         {"o", "de", "que", "não", "uma", "para", "com", "os", "do", "da", "em"}},
        {Language::Turkish, U"ğışçöü", {"ve", "bir", "bu", "için", "ile", "da", "de", "çok", "olarak", "ne"}},
        {Language::Vietnamese,
         U"ăâđêôơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ",
         {"và", "của", "là", "có", "không", "những", "được", "cho", "người"}},
        {Language::Indonesian,
         U"",
         {"yang", "dan", "di", "ini", "itu", "dengan", "untuk", "tidak", "dari", "adalah"}},
        {Language::Malay,
         U"",
         {"yang", "dan", "di", "ini", "itu", "dengan", "untuk", "tidak", "daripada", "ialah"}},
        {Language::Bokmal, U"æøå", {"og", "i", "det", "er", "som", "ikke", "jeg", "til", "av", "en", "med"}},
        {Language::Nynorsk,
         U"æøå",
         {"og", "i", "det", "er", "som", "ikkje", "eg", "til", "av", "ein", "med"}},
    };
    return profiles;
}

// Splits the text into words and letters, then gives each profile 3 points for every occurrence of
// one of its words and 2 for every occurrence of one of its letters. "the cat and the dog" gives
// English 3 * 2 + 3 * 1 = 9 and the others 0. With no points at all the answer is English.
Language latin_language(std::string_view text) {
    std::unordered_map<std::string, int> words;
    std::vector<char32_t> letters;
    std::string word;
    auto end_word = [&] {
        if (!word.empty())
            ++words[word];
        word.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        // Kept because next_char moves pos on; start to pos are then the bytes of this one
        // character.
        const std::size_t start = pos;
        const char32_t c = lower(common::text::next_char(text, pos));
        if (script_of(c) == kLatin) {
            letters.push_back(c);
            if (c <= 0x7f) {
                word += static_cast<char>(c);
            } else {
                // A letter beyond ASCII takes several bytes, so its UTF-8 form is copied from the
                // text to match the UTF-8 words of the table.
                word.append(text.substr(start, pos - start));
            }
        } else {
            end_word();
        }
    }
    // The text may end in a letter, and then the last word has not been counted yet.
    end_word();
    Language best = Language::English;
    int best_score = 0;
    for (const auto& profile : latin_profiles()) {
        int score = 0;
        for (auto w : profile.words) {
            if (auto it = words.find(std::string(w)); it != words.end())
                score += 3 * it->second;
        }
        for (char32_t c : letters) {
            if (contains(profile.letters, c))
                score += 2;
        }
        if (score > best_score) {
            best = profile.language;
            best_score = score;
        }
    }
    return best;
}

}  // namespace

std::optional<Language> detect_language(std::string_view text) {
    // Checked before the loops here and in latin_language walk the text character by character.
    if (!common::text::is_valid_utf8(text))
        return std::nullopt;
    std::array<int, kScripts> counts{};
    bool persian = false;
    bool mongolian_cyrillic = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = common::text::next_char(text, pos);
        const auto script = script_of(c);
        if (!script)
            continue;
        // One CJK character says about as much as a short Latin word.
        counts[*script] += (*script == kHan || *script == kKana || *script == kHangul) ? 3 : 1;
        // One such letter anywhere is enough. The flags are read only if Arabic or Cyrillic turns
        // out to be the main script.
        persian = persian || contains(U"\u067e\u0686\u0698\u06af\u06a9\u06cc", c);
        mongolian_cyrillic = mongolian_cyrillic || contains(U"\u04e8\u04e9\u04ae\u04af", c);
    }
    int best = -1;
    int best_count = 0;
    for (int s = 0; s < kScripts; ++s) {
        // Japanese mixes both scripts, so kana is added to Han and has no entry of its own. Three
        // Han and two kana characters count (3 + 2) * 3 = 15 together.
        const int count = s == kHan ? counts[kHan] + counts[kKana] : s == kKana ? 0 : counts[s];
        if (count > best_count) {
            best = s;
            best_count = count;
        }
    }
    switch (best) {
        case kHan:
            // A single kana character makes the text Japanese, however many Han characters
            // surround it.
            return counts[kKana] > 0 ? Language::Japanese : Language::Chinese;
        case kHangul:
            return Language::Korean;
        case kCyrillic:
            return mongolian_cyrillic ? Language::Mongolian : Language::Russian;
        case kArabic:
            return persian ? Language::Persian : Language::Arabic;
        case kThai:
            return Language::Thai;
        case kDevanagari:
            return Language::Hindi;
        case kMongolian:
            return Language::Mongolian;
        case kLatin:
            return latin_language(text);
        // best is still -1: no character belonged to a known script, as in an empty text or one of
        // digits only.
        default:
            return std::nullopt;
    }
}

}  // namespace carrisk::ocr
