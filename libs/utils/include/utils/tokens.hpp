// Token counts and token budgets with the three tokenizers the program carries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

enum class TokenizerKind { Qwen25, Qwen3, BgeM3 };

// The number of ids the tokenizer of `kind` gives `text` as one sequence, its special tokens included.
// The tokenizer is loaded on the first use of its kind, once, even when several threads get there together.
// Ill-formed UTF-8 is counted as if each bad sequence were U+FFFD.
std::size_t count_tokens(std::string_view text, TokenizerKind kind);

// The longest prefix of `text`, cut between characters, whose count is at most `limit`: the whole text when
// it fits, else the prefix a binary search over character counts settles on.
std::string truncate_to_tokens(std::string_view text, std::size_t limit, TokenizerKind kind);

// `text` up to and including its last sentence terminator, or the whole text when it has none.
std::string_view cut_at_last_sentence_end(std::string_view text);

// "qwen25", "qwen3" or "bgem3".
std::optional<TokenizerKind> parse_tokenizer_kind(std::string_view name);

}  // namespace utils
