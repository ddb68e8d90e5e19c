/*
 * Cuts text into pieces by the rules of a JSON config, with make_pre_tokenizer choosing the class
 * and calling itself for the parts of a Sequence. Pieces are pushed into a PieceSink rather than
 * returned, and a sink that answers false ends the work, the false passing back through the
 * callers. at_start travels with each piece and stays true only for one that begins at offset 0 of
 * a text that was itself at the start. A piece may point into a local buffer, so its view holds
 * only during the sink call.
 */
#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "components.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace utils::detail {

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A half-open byte range [start, end) of the text. It may be empty, when the text is empty or the
// pattern matches nothing at some position.
struct Span {
    std::size_t start;
    std::size_t end;
    bool is_match;
};

// Every part of `text` in order, each marked as a match of the pattern or as text between matches.
template <typename Find>
std::vector<Span> find_spans(std::string_view text, Find&& find) {
    std::vector<Span> spans;
    // `find` is not called for empty text. The single empty span is later dropped by emit, so no
    // piece comes of it.
    if (text.empty()) {
        spans.push_back({0, 0, false});
        return spans;
    }
    // End of the last match. Matches must arrive in ascending order without overlap, or the gaps
    // would be wrong. For "a,b" with a match at 1 to 2, the spans are 0-1 text, 1-2 match and 2-3
    // text.
    std::size_t previous = 0;
    find([&](std::size_t start, std::size_t end) {
        if (previous != start)
            spans.push_back({previous, start, false});
        spans.push_back({start, end, true});
        previous = end;
    });
    if (previous != text.size())
        spans.push_back({previous, text.size(), false});
    return spans;
}

// Applies the delimiter behaviour; the result holds the spans to keep.
std::vector<Span> apply_behavior(std::vector<Span> spans, Behavior behavior) {
    // Take "a,,b" with each comma a match of its own. Isolated keeps a | , | , | b; Removed gives
    // a | b; MergedWithPrevious gives a, | , | b; MergedWithNext gives a | , | ,b; Contiguous
    // gives a | ,, | b.
    std::vector<Span> out;
    out.reserve(spans.size());
    switch (behavior) {
        case Behavior::Isolated:
            return spans;
        case Behavior::Removed:
            for (const auto& s : spans) {
                if (!s.is_match)
                    out.push_back(s);
            }
            return out;
        case Behavior::MergedWithPrevious: {
            bool previous_match = false;
            for (const auto& s : spans) {
                // Only the first match of a row joins the text before it. A match that opens the
                // text has nothing to join and stands alone, which is also what keeps out.back()
                // off an empty vector.
                if (s.is_match && !previous_match && !out.empty()) {
                    out.back().end = s.end;
                } else {
                    out.push_back(s);
                }
                previous_match = s.is_match;
            }
            return out;
        }
        case Behavior::MergedWithNext: {
            bool previous_match = false;
            // Walking from the back makes the following span the one just written, so the merge
            // works as in the case above with `start` moved instead of `end`.
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                if (it->is_match && !previous_match && !out.empty()) {
                    out.back().start = it->start;
                } else {
                    out.push_back(*it);
                }
                previous_match = it->is_match;
            }
            // `out` was filled from last to first and is turned round here, because emit expects
            // text order.
            return {out.rbegin(), out.rend()};
        }
        case Behavior::Contiguous: {
            bool previous_match = false;
            bool first = true;
            for (const auto& s : spans) {
                // `first` is needed because previous_match starts as false: an opening span of
                // plain text would otherwise seem to continue a run and reach out.back() while
                // `out` is empty.
                if (!first && s.is_match == previous_match) {
                    out.back().end = s.end;
                } else {
                    out.push_back(s);
                }
                previous_match = s.is_match;
                first = false;
            }
            return out;
        }
    }
    return out;
}

// Hands the non-empty spans of `text` to `sink`.
bool emit(std::string_view text, bool at_start, const std::vector<Span>& spans, const PieceSink& sink) {
    for (const auto& s : spans) {
        // Empty spans come from empty text and from patterns that match nothing; a sink never gets
        // an empty piece from here.
        if (s.end <= s.start)
            continue;
        if (!sink(text.substr(s.start, s.end - s.start), at_start && s.start == 0))
            return false;
    }
    return true;
}

Behavior parse_behavior(const std::string& name, const std::string& path) {
    if (name == "Removed")
        return Behavior::Removed;
    if (name == "Isolated")
        return Behavior::Isolated;
    if (name == "MergedWithPrevious")
        return Behavior::MergedWithPrevious;
    if (name == "MergedWithNext")
        return Behavior::MergedWithNext;
    if (name == "Contiguous")
        return Behavior::Contiguous;
    invalid(path + ": unknown split behavior \"" + name + "\"");
}

// Splits by a pattern and lets the behavior decide what becomes of the matches. Isolated needs no
// view of neighbouring spans and streams its pieces; the other behaviors collect the whole span
// list first.
class Split final : public PreTokenizer {
  public:
    Split(const nlohmann::json& config, const std::string& path)
        : pattern_(pattern_field(config, "pattern", path)),
          behavior_(parse_behavior(string_field(config, "behavior", path), path + ".behavior")),
          invert_(bool_field(config, "invert", path, false)) {}

    // The flag is handed to the pattern on each later call and is never reset. It is a plain bool,
    // so it has to be set before other threads use this object.
    void expect_valid_utf8() override { valid_utf8_ = true; }

    bool pre_tokenize(std::string_view text, bool at_start, const PieceSink& sink) const override {
        if (behavior_ == Behavior::Isolated) {
            // Every match and every stretch between two stays a piece of its own (inverted or not), so the
            // pieces go out as they are found.
            bool going = true;
            std::size_t done = 0;
            // The callback returns nothing and so cannot stop the search. Once the sink has
            // refused a piece, `going` turns the remaining calls into no-ops.
            pattern_.for_each_match(text, valid_utf8_, [&](std::size_t start, std::size_t end) {
                if (going && done < start)
                    going = sink(text.substr(done, start - done), at_start && done == 0);
                if (going && start < end)
                    going = sink(text.substr(start, end - start), at_start && start == 0);
                done = end;
            });
            // Sends what follows the last match, which is the whole text when nothing matched.
            // Empty text sends nothing and returns true.
            if (going && done < text.size())
                going = sink(text.substr(done), at_start && done == 0);
            return going;
        }
        auto spans =
            find_spans(text, [&](auto&& on_match) { pattern_.for_each_match(text, valid_utf8_, on_match); });
        // The swap has to come before the behavior is applied. With Removed and a pattern for
        // digits, "a12b" normally keeps a and b; inverted, it keeps 12.
        if (invert_) {
            for (auto& s : spans)
                s.is_match = !s.is_match;
        }
        return emit(text, at_start, apply_behavior(std::move(spans), behavior_), sink);
    }

  private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
    bool valid_utf8_ = false;
};

// GPT-2's mapping of every byte to a printable character: its UTF-8, one or two bytes.
struct ByteChar {
    char bytes[2];
    std::uint8_t size;
};

const std::array<ByteChar, 256>& byte_chars() {
    static const auto table = [] {
        std::array<ByteChar, 256> t{};
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            // These bytes keep their own value as code point; the rest are numbered from 256 in
            // byte order. The space, 0x20, comes after 32 others and becomes 256 + 32 = U+0120.
            // The 68 remapped bytes end at U+0143, well below U+0800, so two bytes of UTF-8 are
            // enough for each entry.
            const bool printable =
                (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            char32_t c = static_cast<char32_t>(b);
            if (!printable)
                c = static_cast<char32_t>(256 + n++);
            std::string utf8;
            common::text::append_utf8(utf8, c);
            auto& entry = t[static_cast<std::size_t>(b)];
            entry.size = static_cast<std::uint8_t>(utf8.size());
            // For a one-byte character the second byte stays zero from the initialisation of `t`.
            // map_into copies it all the same.
            std::copy(utf8.begin(), utf8.end(), entry.bytes);
        }
        return t;
    }();
    return table;
}

// Rewrites each byte of a piece as its printable character, after an optional leading space and an
// optional regex split. The split runs on the original text, since the regex needs real spaces and
// letters, not their replacements.
class ByteLevel final : public PreTokenizer {
  public:
    ByteLevel(const nlohmann::json& config, const std::string& path)
        : add_prefix_space_(bool_field(config, "add_prefix_space", path, true)) {
        if (bool_field(config, "use_regex", path, true)) {
            // The order of the alternatives matters. A run of white space before a word gives up
            // its last space, which then joins the word: "a  b", with two spaces, splits into "a",
            // " " and " b".
            regex_.emplace(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
        }
    }

    bool pre_tokenize(std::string_view text, bool at_start, const PieceSink& sink) const override {
        // Empty text becomes a single space, and so still yields a piece. Only a plain space
        // counts as already present; a leading tab or line break gets the prefix too.
        if (add_prefix_space_ && (text.empty() || text.front() != ' ')) {
            std::string prefixed;
            prefixed.reserve(text.size() + 1);
            prefixed.push_back(' ');
            prefixed.append(text);
            return split(prefixed, at_start, sink);
        }
        return split(text, at_start, sink);
    }

  private:
    bool split(std::string_view text, bool at_start, const PieceSink& sink) const {
        if (!regex_)
            return text.empty() || map(text, at_start, sink);
        // emit does not look at is_match, so stretches the regex leaves uncovered are mapped and
        // sent as well.
        const auto spans = find_spans(text, [&](auto&& on_match) { regex_->for_each_match(text, on_match); });
        return emit(text, at_start, spans,
                    [&](std::string_view piece, bool start) { return map(piece, start, sink); });
    }

    bool map(std::string_view piece, bool start, const PieceSink& sink) const {
        char small[512];  // most pieces fit; longer ones go to the heap
        // A byte grows to at most two, so pieces of up to 256 bytes fit the stack buffer.
        if (piece.size() * 2 <= sizeof small)
            return map_into(piece, small, start, sink);
        std::string large(piece.size() * 2, '\0');
        return map_into(piece, large.data(), start, sink);
    }

    bool map_into(std::string_view piece, char* begin, bool start, const PieceSink& sink) const {
        char* out = begin;
        for (const char ch : piece) {
            // The cast keeps bytes from 0x80 up from becoming negative indexes where char is
            // signed.
            const ByteChar& c = table_[static_cast<unsigned char>(ch)];
            // Both bytes are written without a branch and `out` moves by the real size, so the
            // next character overwrites a spare one. Before byte i, `out` is at most 2 * i past
            // `begin`, which keeps both writes inside a buffer of twice the piece's size.
            out[0] = c.bytes[0];
            out[1] = c.bytes[1];
            out += c.size;
        }
        return sink(std::string_view(begin, static_cast<std::size_t>(out - begin)), start);
    }

    bool add_prefix_space_;
    std::optional<Regex> regex_;
    const std::array<ByteChar, 256>& table_ = byte_chars();
};

// Turns each space into the replacement character, may put one in front, and cuts the text before
// each of them. With "_" as the replacement and Always, "a b" becomes "_a_b" and then the pieces
// "_a" and "_b".
class Metaspace final : public PreTokenizer {
  public:
    enum class Prepend { Always, Never, First };

    Metaspace(const nlohmann::json& config, const std::string& path) {
        const std::string replacement = string_field(config, "replacement", path);
        std::size_t pos = 0;
        // next_code_point moves `pos` past the first character, so `pos` equals the size only if
        // there is exactly one. The check counts code points, not bytes.
        if (replacement.empty() || (unicode::next_code_point(replacement, pos), pos != replacement.size())) {
            invalid(path + ".replacement: expected one character");
        }
        replacement_ = replacement;
        split_on_ = Pattern::literal(replacement);
        split_ = bool_field(config, "split", path, true);
        prepend_ = Prepend::Always;
        // The default is Always. A boolean add_prefix_space changes it, and prepend_scheme, read
        // afterwards, overrides both when present and not null.
        if (const auto* add = optional_field(config, "add_prefix_space");
            add != nullptr && add->is_boolean()) {
            prepend_ = add->get<bool>() ? Prepend::Always : Prepend::Never;
        }
        if (const auto* scheme = optional_field(config, "prepend_scheme");
            scheme != nullptr && !scheme->is_null()) {
            // A scheme that is not a string becomes an empty name, which matches no case and is
            // rejected below.
            const std::string name = scheme->is_string() ? scheme->get<std::string>() : std::string();
            if (name == "always") {
                prepend_ = Prepend::Always;
            } else if (name == "never") {
                prepend_ = Prepend::Never;
            } else if (name == "first") {
                prepend_ = Prepend::First;
            } else {
                invalid(path + ".prepend_scheme: expected \"always\", \"never\" or \"first\"");
            }
        }
    }

    bool pre_tokenize(std::string_view input, bool at_start, const PieceSink& sink) const override {
        const bool starts = !input.empty() && input.front() == ' ';
        // A leading space turns into the replacement by itself, so adding another would double it;
        // text that already begins with the replacement is left alone too. Empty input passes
        // these tests and, under Always, becomes one replacement character.
        const bool prepend = !starts &&
                             (prepend_ == Prepend::Always || (prepend_ == Prepend::First && at_start)) &&
                             input.compare(0, replacement_.size(), replacement_) != 0;
        const auto spaces = static_cast<std::size_t>(std::count(input.begin(), input.end(), ' '));
        // The exact final size, as the copies below write through a raw pointer and never grow the
        // string. For "a b" with a three-byte replacement and a prefix: (1 + 1) * 3 + 3 - 1 = 8
        // bytes.
        std::string text((spaces + (prepend ? 1 : 0)) * replacement_.size() + input.size() - spaces, '\0');
        char* out = text.data();
        if (prepend)
            out = std::copy(replacement_.begin(), replacement_.end(), out);
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t space = input.find(' ', at);
            const std::size_t stop = space == std::string_view::npos ? input.size() : space;
            out = std::copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(stop), out);
            if (space == std::string_view::npos)
                break;
            out = std::copy(replacement_.begin(), replacement_.end(), out);
            at = space + 1;
        }
        if (!split_)
            return text.empty() || sink(text, at_start);
        // Each replacement character starts a piece, which runs up to the next one.
        const std::string_view all = text;
        // Start of the piece still open. A replacement at offset 0 closes nothing, so no empty
        // piece is sent, and two in a row give one piece holding just the first: "_a__b" becomes
        // "_a", "_" and "_b".
        std::size_t start = 0;
        for (std::size_t at = all.find(replacement_); at != std::string_view::npos;
             at = all.find(replacement_, at + replacement_.size())) {
            if (start < at && !sink(all.substr(start, at - start), at_start && start == 0))
                return false;
            start = at;
        }
        return start >= all.size() || sink(all.substr(start), at_start && start == 0);
    }

  private:
    std::string replacement_;
    Pattern split_on_;
    Prepend prepend_;
    bool split_;
};

class Sequence final : public PreTokenizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
    bool pre_tokenize(std::string_view text, bool at_start, const PieceSink& sink) const override {
        return run(0, text, at_start, sink);
    }
    void expect_valid_utf8() override {
        for (const auto& part : parts_)
            part->expect_valid_utf8();
    }

  private:
    // Each piece of part `i` goes through the parts after it before the next piece is made.
    bool run(std::size_t i, std::string_view text, bool at_start, const PieceSink& sink) const {
        // Past the last part the piece goes to the caller's sink. A Sequence without parts
        // therefore passes its text on whole.
        if (i == parts_.size())
            return sink(text, at_start);
        // A part works on each piece as a text of its own. A ByteLevel that adds a prefix space,
        // placed after a Split, adds one to each piece that lacks it, not just to the first.
        return parts_[i]->pre_tokenize(text, at_start, [&](std::string_view piece, bool start) {
            return run(i + 1, piece, start, sink);
        });
    }

    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& config, const std::string& path) {
    if (!config.is_object())
        invalid(path + ": expected an object");
    const std::string type = string_field(config, "type", path);
    if (type == "Split")
        return std::make_unique<Split>(config, path);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevel>(config, path);
    if (type == "Metaspace")
        return std::make_unique<Metaspace>(config, path);
    if (type == "Sequence")
        return std::make_unique<Sequence>(
            sequence_parts<PreTokenizer>(config, "pretokenizers", path, &make_pre_tokenizer));
    unsupported(path + ": pre-tokenizer type \"" + type + "\"");
}

}  // namespace utils::detail
