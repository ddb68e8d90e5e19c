#include "utils/tokens.hpp"

#include <array>
#include <vector>

#include "carried_tokenizers.hpp"
#include "common/text.hpp"
#include "unicode.hpp"

namespace utils {

namespace {

std::size_t count_valid(std::string_view text, TokenizerKind kind) {
    auto ids = detail::carried_tokenizer(kind).encode(text);
    // The carried models cover every character, so a failure is a defect, not a property of the text.
    if (!ids)
        detail::fatal(ids.error().to_string());
    return ids->size();
}

}  // namespace

std::size_t count_tokens(std::string_view text, TokenizerKind kind) {
    // The encoder checks the text itself: ill-formed text is repaired once the encoder has refused it.
    auto ids = detail::carried_tokenizer(kind).encode(text);
    if (!ids && !common::text::is_valid_utf8(text))
        return count_valid(common::text::decode_lossy(text), kind);
    if (!ids)
        detail::fatal(ids.error().to_string());
    return ids->size();
}

std::string truncate_to_tokens(std::string_view input, std::size_t limit, TokenizerKind kind) {
    std::string repaired;
    std::string_view text = input;
    if (!common::text::is_valid_utf8(text)) {
        repaired = common::text::decode_lossy(text);
        text = repaired;
    }
    if (count_valid(text, kind) <= limit)
        return std::string(text);

    // Byte offset of every character boundary, so that the n-character prefix is text.substr(0, ends[n]).
    std::vector<std::size_t> ends{0};
    for (std::size_t pos = 0; pos < text.size();) {
        pos += detail::unicode::sequence_length(static_cast<unsigned char>(text[pos]));
        ends.push_back(pos);
    }
    std::size_t lower = 0;
    std::size_t upper = ends.size() - 1;
    while (lower < upper) {
        const std::size_t middle = (lower + upper + 1) / 2;
        if (count_valid(text.substr(0, ends[middle]), kind) <= limit) {
            lower = middle;
        } else {
            upper = middle - 1;
        }
    }
    return std::string(text.substr(0, ends[lower]));
}

std::string_view cut_at_last_sentence_end(std::string_view text) {
    // In this order: on equal start offsets the later entry wins.
    static constexpr std::array<std::string_view, 18> kTerminators = {
        "\u3002", "\uFF1F", "\uFF01", "\uFF1B", "\u2026\u2026", "\u2026", "\u300B", "\u3011",
        "\uFF09", "?",      "!",      ";",      "\u2026",       ")",      "]",      "}",
        ".",      "\n\n",
    };
    bool found = false;
    std::size_t best_start = 0;
    std::size_t best_end = 0;
    for (const auto terminator : kTerminators) {
        const std::size_t at = text.rfind(terminator);
        if (at == std::string_view::npos)
            continue;
        if (!found || at >= best_start) {
            found = true;
            best_start = at;
            best_end = at + terminator.size();
        }
    }
    return found ? text.substr(0, best_end) : text;
}

std::optional<TokenizerKind> parse_tokenizer_kind(std::string_view name) {
    if (name == "qwen25")
        return TokenizerKind::Qwen25;
    if (name == "qwen3")
        return TokenizerKind::Qwen3;
    if (name == "bgem3")
        return TokenizerKind::BgeM3;
    return std::nullopt;
}

}  // namespace utils
