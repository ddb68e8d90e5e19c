#include <array>

#include "common/text.hpp"
#include "components.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace utils::detail {

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct Span {
    std::size_t start;
    std::size_t end;
    bool is_match;
};

// Every part of `text` in order, each marked as a match of the pattern or as text between matches.
template <typename Find>
std::vector<Span> find_spans(std::string_view text, Find&& find) {
    std::vector<Span> spans;
    if (text.empty()) {
        spans.push_back({0, 0, false});
        return spans;
    }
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
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                if (it->is_match && !previous_match && !out.empty()) {
                    out.back().start = it->start;
                } else {
                    out.push_back(*it);
                }
                previous_match = it->is_match;
            }
            return {out.rbegin(), out.rend()};
        }
        case Behavior::Contiguous: {
            bool previous_match = false;
            bool first = true;
            for (const auto& s : spans) {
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

void emit(const Piece& piece, const std::vector<Span>& spans, std::vector<Piece>& out) {
    for (const auto& s : spans) {
        if (s.end <= s.start)
            continue;
        out.push_back({piece.text.substr(s.start, s.end - s.start), piece.at_start && s.start == 0});
    }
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

class Split final : public PreTokenizer {
  public:
    Split(const nlohmann::json& config, const std::string& path)
        : pattern_(pattern_field(config, "pattern", path)),
          behavior_(parse_behavior(string_field(config, "behavior", path), path + ".behavior")),
          invert_(bool_field(config, "invert", path, false)) {}

    void pre_tokenize(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size() * 4);
        for (const auto& piece : pieces) {
            auto spans = find_spans(piece.text,
                                    [&](auto&& on_match) { pattern_.for_each_match(piece.text, on_match); });
            if (invert_) {
                for (auto& s : spans)
                    s.is_match = !s.is_match;
            }
            emit(piece, apply_behavior(std::move(spans), behavior_), out);
        }
        pieces = std::move(out);
    }

  private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
};

// GPT-2's mapping of every byte to a printable character.
const std::array<std::string, 256>& byte_chars() {
    static const auto table = [] {
        std::array<std::string, 256> t;
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable =
                (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            char32_t c = static_cast<char32_t>(b);
            if (!printable)
                c = static_cast<char32_t>(256 + n++);
            common::text::append_utf8(t[static_cast<std::size_t>(b)], c);
        }
        return t;
    }();
    return table;
}

class ByteLevel final : public PreTokenizer {
  public:
    ByteLevel(const nlohmann::json& config, const std::string& path)
        : add_prefix_space_(bool_field(config, "add_prefix_space", path, true)) {
        if (bool_field(config, "use_regex", path, true)) {
            regex_.emplace(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
        }
    }

    void pre_tokenize(std::vector<Piece>& pieces) const override {
        std::vector<Piece> split;
        split.reserve(pieces.size());
        for (auto& piece : pieces) {
            if (add_prefix_space_ && (piece.text.empty() || piece.text.front() != ' '))
                piece.text.insert(0, 1, ' ');
            if (regex_) {
                const auto spans = find_spans(
                    piece.text, [&](auto&& on_match) { regex_->for_each_match(piece.text, on_match); });
                emit(piece, spans, split);
            } else if (!piece.text.empty()) {
                split.push_back(std::move(piece));
            }
        }
        const auto& table = byte_chars();
        for (auto& piece : split) {
            std::string mapped;
            mapped.reserve(piece.text.size() * 2);
            for (const char ch : piece.text)
                mapped.append(table[static_cast<unsigned char>(ch)]);
            piece.text = std::move(mapped);
        }
        pieces = std::move(split);
    }

  private:
    bool add_prefix_space_;
    std::optional<Regex> regex_;
};

class Metaspace final : public PreTokenizer {
  public:
    enum class Prepend { Always, Never, First };

    Metaspace(const nlohmann::json& config, const std::string& path) {
        const std::string replacement = string_field(config, "replacement", path);
        std::size_t pos = 0;
        if (replacement.empty() || (unicode::next_code_point(replacement, pos), pos != replacement.size())) {
            invalid(path + ".replacement: expected one character");
        }
        replacement_ = replacement;
        split_on_ = Pattern::literal(replacement);
        split_ = bool_field(config, "split", path, true);
        prepend_ = Prepend::Always;
        if (const auto* add = optional_field(config, "add_prefix_space");
            add != nullptr && add->is_boolean()) {
            prepend_ = add->get<bool>() ? Prepend::Always : Prepend::Never;
        }
        if (const auto* scheme = optional_field(config, "prepend_scheme");
            scheme != nullptr && !scheme->is_null()) {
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

    void pre_tokenize(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size() * 8);
        for (auto& piece : pieces) {
            std::string text;
            text.reserve(piece.text.size() + 8);
            for (const char ch : piece.text) {
                if (ch == ' ') {
                    text.append(replacement_);
                } else {
                    text.push_back(ch);
                }
            }
            const bool starts = text.compare(0, replacement_.size(), replacement_) == 0;
            if (!starts && (prepend_ == Prepend::Always || (prepend_ == Prepend::First && piece.at_start))) {
                text.insert(0, replacement_);
            }
            Piece replaced{std::move(text), piece.at_start};
            if (!split_) {
                if (!replaced.text.empty())
                    out.push_back(std::move(replaced));
                continue;
            }
            const auto spans = find_spans(
                replaced.text, [&](auto&& on_match) { split_on_.for_each_match(replaced.text, on_match); });
            emit(replaced, apply_behavior(spans, Behavior::MergedWithNext), out);
        }
        pieces = std::move(out);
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
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        for (const auto& part : parts_)
            part->pre_tokenize(pieces);
    }

  private:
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
