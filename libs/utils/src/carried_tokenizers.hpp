// The loaded tokenizers behind count_tokens, one per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/tokenizer.hpp"
#include "utils/tokens.hpp"

namespace utils::detail {

// The tokenizer of `kind`, loaded on first use. A definition that is missing or does not load is a defect of
// the build: the process ends with a fatal error.
const Tokenizer& carried_tokenizer(TokenizerKind kind);

// Ends the process after logging `message`: the carried tokenizers failing is a defect of the build.
[[noreturn]] void fatal(const std::string& message);

// The carried definition of `kind`, none when the build lacks it.
std::optional<std::string_view> carried_definition(TokenizerKind kind);

// The image made from the carried definition of `kind` at build time, none when the build lacks it.
std::optional<std::span<const std::uint8_t>> carried_image(TokenizerKind kind);

// How many times the definition of `kind` has been loaded in this process (0 or 1).
std::size_t load_count(TokenizerKind kind);

}  // namespace utils::detail
