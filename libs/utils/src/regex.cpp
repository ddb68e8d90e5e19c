/*
 * Searches UTF-8 text with Oniguruma and also matches one fixed splitting pattern by hand, without
 * the regex engine. Regex owns a compiled pattern, and its search writes into a Region supplied by
 * the caller. The hand-written QwenSplit::match_at takes its letter, number and space classes from
 * CharClasses, which gets them from Oniguruma, so the two agree on what a character is. The
 * library must be initialised before use, which is why both constructors that call it begin with
 * initialise_oniguruma.
 */
#include "regex.hpp"

#include <oniguruma.h>

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "unicode.hpp"

namespace utils {

namespace {

void initialise_oniguruma() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until it has finished, so none of them uses a
    // half-initialised library.
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

const OnigUChar* bytes(std::string_view s) {
    return reinterpret_cast<const OnigUChar*>(s.data());
}

}  // namespace

Regex::Regex(std::string_view pattern) {
    initialise_oniguruma();
    // The handle stays local until compilation succeeds. A constructor that throws gets no
    // destructor call, so regex_ never holds a failed pattern.
    OnigRegex regex = nullptr;
    OnigErrorInfo info;
    const int rc = onig_new(&regex, bytes(pattern), bytes(pattern) + pattern.size(), ONIG_OPTION_NONE,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        throw std::runtime_error("invalid regular expression '" + std::string(pattern) +
                                 "': " + reinterpret_cast<const char*>(message));
    }
    regex_ = regex;
}

Regex::Regex(Regex&& other) noexcept : regex_(std::exchange(other.regex_, nullptr)) {}

// The swap hands the old pattern to `other`, whose destructor frees it. Moving an object onto
// itself changes nothing.
Regex& Regex::operator=(Regex&& other) noexcept {
    std::swap(regex_, other.regex_);
    return *this;
}

Regex::~Regex() {
    if (regex_ != nullptr)
        onig_free(static_cast<OnigRegex>(regex_));
}

Regex::Region::Region() : region(onig_region_new()) {}
Regex::Region::~Region() {
    // The 1 asks for the region struct itself to be freed along with its offset arrays.
    onig_region_free(static_cast<OnigRegion*>(region), 1);
}

// Finds the first match at or after `from`. The results are byte offsets from the beginning of
// `text`, not from `from`, and stay untouched when false is returned.
bool Regex::search(std::string_view text, std::size_t from, Region& region, std::size_t& start,
                   std::size_t& end) const {
    auto* r = static_cast<OnigRegion*>(region.region);
    const OnigUChar* begin = bytes(text);
    const OnigUChar* stop = begin + text.size();
    // The engine gets the real beginning of the text apart from the search start, so look-behind
    // and anchors still see what comes before `from`.
    const int rc =
        onig_search(static_cast<OnigRegex>(regex_), begin, stop, begin + from, stop, r, ONIG_OPTION_NONE);
    if (rc < 0)
        return false;
    start = static_cast<std::size_t>(r->beg[0]);
    end = static_cast<std::size_t>(r->end[0]);
    return true;
}

namespace {
// Bits that can be combined. They must stay below 0x80, the bit that marks a filled entry in
// CharClasses::recent_.
enum : std::uint8_t { kLetter = 1, kNumber = 2, kSpace = 4 };
}  // namespace

// \p{L}, \p{N} and \s as Oniguruma has them, looked up once for the Basic Multilingual Plane.
class detail::CharClasses {
  public:
    CharClasses() {
        initialise_oniguruma();
        OnigEncoding enc = ONIG_ENCODING_UTF8;
        OnigUChar letter[] = "L";
        OnigUChar number[] = "N";
        letter_ = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, letter, letter + 1);
        number_ = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, number, number + 1);
        bmp_.resize(0x10000);
        for (char32_t c = 0; c < 0x10000; ++c)
            bmp_[c] = lookup(c);
    }

    std::uint8_t of(char32_t c) const { return c < 0x10000 ? bmp_[c] : astral(c); }

  private:
    // Characters past the BMP through a small table of recent ones: each entry, one atomic word, holds a
    // character and its classes, so threads that race on an entry at worst look it up again.
    std::uint8_t astral(char32_t c) const {
        // Characters 1024 apart, such as U+1F600 and U+1FA00, share an entry, and the later lookup
        // replaces the earlier one.
        auto& entry = recent_[c % recent_.size()];
        const std::uint64_t seen = entry.load(std::memory_order_relaxed);
        if ((seen & kKnown) != 0 && static_cast<char32_t>(seen >> 8) == c)
            return static_cast<std::uint8_t>(seen & 0x7F);
        const std::uint8_t k = lookup(c);
        // The character sits from bit 8 up, the known mark in bit 7 and the classes below: a
        // letter at U+20000 is stored as 0x2000081. Relaxed order is enough because the word
        // refers to no other memory.
        entry.store((static_cast<std::uint64_t>(c) << 8) | kKnown | k, std::memory_order_relaxed);
        return k;
    }
    static constexpr std::uint64_t kKnown = 0x80;

    std::uint8_t lookup(char32_t c) const {
        OnigEncoding enc = ONIG_ENCODING_UTF8;
        std::uint8_t k = 0;
        if (ONIGENC_IS_CODE_CTYPE(enc, c, static_cast<unsigned>(letter_)))
            k |= kLetter;
        if (ONIGENC_IS_CODE_CTYPE(enc, c, static_cast<unsigned>(number_)))
            k |= kNumber;
        if (ONIGENC_IS_CODE_CTYPE(enc, c, ONIGENC_CTYPE_SPACE))
            k |= kSpace;
        return k;
    }

    int letter_ = 0;
    int number_ = 0;
    std::vector<std::uint8_t> bmp_;
    mutable std::array<std::atomic<std::uint64_t>, 1024> recent_{};
};

namespace {

const detail::CharClasses& char_classes() {
    static const detail::CharClasses classes;
    return classes;
}

}  // namespace

// The classes are built here, not on the first text.
QwenSplit::QwenSplit() : classes_(&char_classes()) {}

// Returns the end of the piece that begins at `p`, which must lie inside `t` on a character
// boundary. The alternatives are tried in the pattern's order and the first that fits wins, so the
// branches cannot be rearranged.
std::size_t QwenSplit::match_at(std::string_view t, std::size_t p) const {
    const detail::CharClasses& classes = *classes_;
    // The code point at `i`, with `next` set past it.
    auto at = [&](std::size_t i, std::size_t& next) {
        next = i;
        return detail::unicode::next_code_point(t, next);
    };
    auto is = [&](char32_t c, std::uint8_t k) { return (classes.of(c) & k) != 0; };
    auto symbol = [&](char32_t c) { return (classes.of(c) & (kLetter | kNumber | kSpace)) == 0; };
    auto letters_from = [&](std::size_t i) {
        std::size_t next = i;
        while (i < t.size() && is(at(i, next), kLetter))
            i = next;
        return i;
    };
    auto symbols_then_breaks_from = [&](std::size_t i) {
        std::size_t next = i;
        while (i < t.size() && symbol(at(i, next)))
            i = next;
        while (i < t.size() && (t[i] == '\r' || t[i] == '\n'))
            ++i;
        return i;
    };

    std::size_t n1 = 0;
    const char32_t c0 = at(p, n1);
    // (?i:'s|'t|'re|'ve|'m|'ll|'d): U+017F folds to s.
    if (c0 == U'\'' && n1 < t.size()) {
        auto folded = [](char32_t c) { return c == 0x17F ? U's' : (c >= U'A' && c <= U'Z' ? c + 32 : c); };
        std::size_t n2 = 0;
        const char32_t l1 = folded(at(n1, n2));
        // This comes before the letter rule, so "'some" gives "'s" and leaves "ome" for the next
        // call.
        if (l1 == U's' || l1 == U't' || l1 == U'm' || l1 == U'd')
            return n2;
        if ((l1 == U'r' || l1 == U'v' || l1 == U'l') && n2 < t.size()) {
            std::size_t n3 = 0;
            const char32_t l2 = folded(at(n2, n3));
            // A failed second letter falls through to the rules below: "'rx" is then taken whole,
            // as an apostrophe followed by letters.
            if (l2 == (l1 == U'l' ? U'l' : U'e'))
                return n3;
        }
    }
    // [^\r\n\p{L}\p{N}]?\p{L}+
    const bool letter = is(c0, kLetter);
    // The one optional character may be a space, so " cat" is a single piece. With two spaces in
    // front, the white-space rule takes the first and the next call starts at " cat".
    if (!letter && c0 != U'\r' && c0 != U'\n' && !is(c0, kNumber) && n1 < t.size()) {
        std::size_t n2 = 0;
        if (is(at(n1, n2), kLetter))
            return letters_from(n2);
    }
    if (letter)
        return letters_from(n1);
    // \p{N}
    if (is(c0, kNumber))
        return n1;
    //  ?[^\s\p{L}\p{N}]+[\r\n]*
    if (c0 == U' ' && n1 < t.size()) {
        std::size_t n2 = 0;
        if (symbol(at(n1, n2)))
            return symbols_then_breaks_from(n2);
    }
    if (symbol(c0))
        return symbols_then_breaks_from(n1);
    // White space, c0 the first of a run: \s*[\r\n]+ takes it up to its last line break; else \s+(?!\S)
    // leaves its last character to the text that follows, unless the run ends the text or is one character
    // long, when \s+ takes it all.
    std::size_t end = p, last_start = p, after_break = 0, count = 0;
    for (std::size_t next = p; end < t.size();) {
        const char32_t c = at(end, next);
        if (!is(c, kSpace))
            break;
        // Holds the offset just past the latest line break. That is at least p + 1, so 0 can stand
        // for no break. For " \n  x" the loop reads four characters and 2 is returned, leaving "
        // x".
        if (c == U'\r' || c == U'\n')
            after_break = next;
        last_start = end;
        end = next;
        ++count;
    }
    if (after_break != 0)
        return after_break;
    if (end == t.size() || count == 1)
        return end;
    // At least two characters were read, so this lies past `p` and the caller still moves forward.
    return last_start;
}

bool Pattern::valid_utf8(std::string_view text) {
    return common::text::is_valid_utf8(text);
}

}  // namespace utils
