// Oniguruma patterns, searched the way the tokenizer definitions expect: Oniguruma syntax, UTF-8, every
// match of a text from left to right with empty matches never repeated at one position.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

namespace detail {
class CharClasses;
}

class Regex {
  public:
    // Throws std::runtime_error with Oniguruma's message when the pattern does not compile.
    explicit Regex(std::string_view pattern);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // Calls `f(start, end)` (byte offsets) for each match in `text`. Safe to call from several threads at
    // once.
    template <typename F>
    void for_each_match(std::string_view text, F&& f) const;

  private:
    struct Region;
    bool search(std::string_view text, std::size_t from, Region& region, std::size_t& start,
                std::size_t& end) const;

    void* regex_ = nullptr;
};

struct Regex::Region {
    Region();
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    void* region;
};

template <typename F>
void Regex::for_each_match(std::string_view text, F&& f) const {
    Region region;
    std::size_t last_end = 0;
    bool has_last = false;
    std::size_t last_match_end = 0;
    while (last_end <= text.size()) {
        std::size_t start = 0;
        std::size_t end = 0;
        if (!search(text, last_end, region, start, end))
            return;
        if (start == end && has_last && last_match_end == end) {
            // An empty match right where the previous one ended: step over one character and search again.
            if (last_end >= text.size())
                return;
            std::size_t step = 1;
            const auto lead = static_cast<unsigned char>(text[last_end]);
            if (lead >= 0xF0) {
                step = 4;
            } else if (lead >= 0xE0) {
                step = 3;
            } else if (lead >= 0xC0) {
                step = 2;
            }
            last_end += step;
            continue;
        }
        last_end = end;
        last_match_end = end;
        has_last = true;
        f(start, end);
    }
}

// The split pattern of the Qwen pre-tokenizers, matched by hand with Oniguruma's own character classes:
// the matches Oniguruma finds, several times faster. Every position of a text starts a match, so the
// matches tile the text.
class QwenSplit {
  public:
    static constexpr std::string_view kPattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    QwenSplit();

    // Calls `f(start, end)` for each match in `text`, which must be valid UTF-8.
    template <typename F>
    void for_each_match(std::string_view text, F&& f) const {
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = match_at(text, at);
            f(at, end);
            at = end;
        }
    }

  private:
    std::size_t match_at(std::string_view text, std::size_t at) const;

    const detail::CharClasses* classes_;
};

// A literal string or a regular expression: the two pattern forms of the definitions.
class Pattern {
  public:
    static Pattern literal(std::string text) {
        Pattern p;
        p.literal_ = std::move(text);
        return p;
    }
    static Pattern regex(std::string_view pattern) {
        Pattern p;
        p.regex_.emplace(pattern);
        if (pattern == QwenSplit::kPattern)
            p.qwen_.emplace();
        p.run_ = Run::of(pattern);
        return p;
    }

    // Calls `f(start, end)` for each non-overlapping match, left to right; an empty literal matches nothing.
    // `known_valid` tells that the text is valid UTF-8.
    template <typename F>
    void for_each_match(std::string_view text, bool known_valid, F&& f) const {
        if (qwen_ && (known_valid || valid_utf8(text))) {
            qwen_->for_each_match(text, f);
            return;
        }
        if (run_ && (known_valid || valid_utf8(text))) {
            run_->for_each_match(text, f);
            return;
        }
        if (regex_) {
            regex_->for_each_match(text, f);
            return;
        }
        if (literal_.empty())
            return;
        for (auto at = text.find(literal_); at != std::string_view::npos;
             at = text.find(literal_, at + literal_.size())) {
            f(at, at + literal_.size());
        }
    }

    template <typename F>
    void for_each_match(std::string_view text, F&& f) const {
        for_each_match(text, false, f);
    }

  private:
    static bool valid_utf8(std::string_view text);

    // A pattern "c{n,}" of one plain ASCII character c and n >= 1: its matches are the runs of c that are at
    // least n long, each taken whole.
    struct Run {
        char c;
        std::size_t least;

        static std::optional<Run> of(std::string_view pattern) {
            if (pattern.size() < 5 || pattern.substr(pattern.size() - 2) != ",}" || pattern[1] != '{')
                return std::nullopt;
            const auto c = static_cast<unsigned char>(pattern[0]);
            if (c >= 0x80 ||
                std::string_view("\\^$.|?*+()[]{}").find(static_cast<char>(c)) != std::string_view::npos)
                return std::nullopt;
            std::size_t least = 0;
            for (const char d : pattern.substr(2, pattern.size() - 4)) {
                if (d < '0' || d > '9' || least > 1000)
                    return std::nullopt;
                least = least * 10 + static_cast<std::size_t>(d - '0');
            }
            if (least == 0)
                return std::nullopt;
            return Run{static_cast<char>(c), least};
        }

        template <typename F>
        void for_each_match(std::string_view text, F&& f) const {
            for (std::size_t at = text.find(c); at != std::string_view::npos; at = text.find(c, at)) {
                std::size_t end = at;
                while (end < text.size() && text[end] == c)
                    ++end;
                if (end - at >= least)
                    f(at, end);
                at = end;
            }
        }
    };

    std::string literal_;
    std::optional<Regex> regex_;
    std::optional<QwenSplit> qwen_;  // beside the regex, which takes ill-formed text
    std::optional<Run> run_;
};

}  // namespace utils
