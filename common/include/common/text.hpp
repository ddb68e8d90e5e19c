// UTF-8 helpers and a regular-expression facade over PCRE2.
//
// The regex dialect is the one every pattern of the programs is written in:
//   - UTF-8 text, byte offsets that never split a character; Unicode properties (\p{..}) are available;
//   - \d is a Unicode decimal digit, \s a character with the White_Space property, \w a Unicode word
//     character (Alphabetic, marks, decimal digits, connector punctuation, Join_Control); \b and \B use that
//     \w; POSIX classes such as [:alpha:] stay ASCII;
//   - \uHHHH, \u{H..}, \UHHHHHHHH and \x{H..} name one code point;
//   - no flags by default: case-sensitive, "^" and "$" only at the very start and end of the text (no
//     multi-line mode, "$" never before a final line feed), "." matches anything but a line feed;
//   - inline flags (?i) (?m) (?s) (?x) (?U), scoped or not; in (?x) white space and "#" comments are ignored,
//     white space inside classes too;
//   - leftmost-first results, as a backtracking engine gives them;
//   - successive matches do not overlap; an empty match that ends where the previous match ended is skipped
//     and the search moves on by one character.
// A search that runs into the engine's match, depth or heap limit is logged as an error and reported as no
// match, so a pathological pattern never hangs a caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace common::text {

// ---- Numbers ------------------------------------------------------------------------------------------

// A strict unsigned decimal: an optional "+" then ASCII digits, nothing around them. The error is the
// parser's text: "cannot parse integer from empty string", "invalid digit found in string" or "number too
// large to fit in target type".
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
[[nodiscard]] tl::expected<std::uint16_t, std::string> parse_u16(std::string_view text);

// ---- UTF-8 -------------------------------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at the given end(s).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Byte length of the UTF-8 character that starts at `pos` (1 for a stray byte, 0 at or past the end).
std::size_t char_len_at(std::string_view text, std::size_t pos);

// The code point that starts at `pos` (U+FFFD for an ill-formed sequence), advancing `pos` past it;
// `pos` must be inside the text.
char32_t next_char(std::string_view text, std::size_t& pos);

// How many characters the text holds, as next_char reads them (each ill-formed part one U+FFFD).
std::size_t char_count(std::string_view text);

// ---- Durations ---------------------------------------------------------------------------------------

// In the largest unit (s, ms, µs, ns) whose value is at least one: "2.5s", "1.5ms", "12µs", "800ns".
// With `decimals`, that many fixed digits rounded half up ("1.50s", "412.00µs"); without, every
// significant digit, cut where the remaining fraction is zero.
std::string format_duration(std::chrono::nanoseconds duration, std::optional<int> decimals = std::nullopt);

// ---- ASCII -------------------------------------------------------------------------------------------

// Whether the texts are equal with ASCII letters compared without regard to case (other bytes as they are),
// as header names, media types and keywords such as "inf" need.
bool ascii_iequals(std::string_view a, std::string_view b);

// ---- C strings ---------------------------------------------------------------------------------------

// The text a C library handed back, or the fallback where it gave a null pointer (libarchive, for one,
// can report an error without a message). Formatting a null `const char*` throws or crashes.
inline std::string_view c_text(const char* text, std::string_view fallback = "unknown error") {
    return text != nullptr ? std::string_view(text) : fallback;
}

// ---- Regex -------------------------------------------------------------------------------------------

struct RegexError {
    std::string message;     // the engine's text
    std::size_t offset = 0;  // byte offset in the pattern as given

    std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const RegexError& e);

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - start; }
    bool empty() const { return start == end; }
    bool operator==(const Span&) const = default;
};

struct RegexLimits {
    // Backtracking steps and nesting depth of one search; past either the search is a logged no-match.
    std::uint32_t match_limit = 10'000'000;
    std::uint32_t depth_limit = 1'000'000;
};

class Regex;
namespace detail {
struct RegexImpl;
}

// The groups of one match. Group 0 is the whole match. Borrows the searched text.
class Captures {
  public:
    std::string_view subject() const { return subject_; }
    std::size_t size() const { return groups_.size(); }  // 1 + the number of groups of the pattern

    // Whether the group took part in the match; false for an index or name the pattern does not have.
    bool matched(std::size_t index) const;
    bool matched(std::string_view name) const;

    std::optional<Span> span(std::size_t index) const;
    std::optional<Span> span(std::string_view name) const;
    std::optional<std::string_view> get(std::size_t index) const;
    std::optional<std::string_view> get(std::string_view name) const;

    Span whole() const { return *groups_[0]; }
    std::string_view str() const { return *get(0); }

  private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::optional<Span>> groups_;
    std::shared_ptr<const detail::RegexImpl> regex_;
};

// A compiled pattern. Cheap to copy; one instance may be searched from several threads at once.
class Regex {
  public:
    [[nodiscard]] static tl::expected<Regex, RegexError> compile(std::string_view pattern,
                                                                 RegexLimits limits = {});

    const std::string& pattern() const;
    std::size_t group_count() const;  // capture groups, without group 0
    std::optional<std::size_t> group_index(std::string_view name) const;

    bool is_match(std::string_view text) const;
    // The leftmost-first match starting at or after `start` (a byte offset on a character boundary).
    std::optional<Span> find(std::string_view text, std::size_t start = 0) const;
    std::optional<Captures> captures(std::string_view text, std::size_t start = 0) const;

    // Successive non-overlapping matches, left to right.
    std::vector<Span> find_iter(std::string_view text) const;
    std::vector<Captures> captures_iter(std::string_view text) const;
    // Calls `fn` for each successive match until it returns false.
    void for_each_match(std::string_view text, const std::function<bool(const Captures&)>& fn) const;

    // Replacement texts expand "$n", "${n}", "$name", "${name}" to the group's text (empty when the group
    // did not take part or does not exist) and "$$" to "$"; a "$" followed by nothing of that kind stays.
    std::string replace(std::string_view text, std::string_view replacement) const;
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    std::string replace_all(std::string_view text,
                            const std::function<std::string(const Captures&)>& fn) const;

  private:
    explicit Regex(std::shared_ptr<const detail::RegexImpl> impl) : impl_(std::move(impl)) {}
    std::optional<Captures> search(std::string_view text, std::size_t start) const;
    std::shared_ptr<const detail::RegexImpl> impl_;
};

// The pattern text handed to PCRE2 for a pattern in the dialect above (exposed for diagnostics and tests).
std::string translate_pattern(std::string_view pattern);

}  // namespace common::text
