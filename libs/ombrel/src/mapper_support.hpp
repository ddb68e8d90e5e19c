// Pieces shared by the style mappers.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace ombrel::detail {

// Compiles a pattern text that is fixed in the program. Such texts always compile; should one not, the
// failure is logged under `target` and a pattern that matches only the empty text stands in.
common::text::Regex fixed_regex(std::string_view pattern, std::string_view target);

// The heading pattern of a style: its heading word, any white space and a line feed.
[[nodiscard]] tl::expected<common::text::Regex, common::text::RegexError> heading_regex(
    std::string_view heading_word);

[[nodiscard]] inline tl::expected<const common::text::Regex*, common::text::RegexError> borrow(
    const tl::expected<common::text::Regex, common::text::RegexError>& compiled) {
    if (!compiled) {
        return tl::unexpected(compiled.error());
    }
    return &*compiled;
}

}  // namespace ombrel::detail
