// The few UTF-8 helpers the parsers need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace carrisk::utf8 {

bool valid(std::string_view text);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
char32_t next(std::string_view text, std::size_t& pos);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

}  // namespace carrisk::utf8
