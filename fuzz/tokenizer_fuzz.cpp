// tokenizer.json definitions, and counting arbitrary text with a carried tokenizer: an input that starts
// with "{" is a definition that then encodes a fixed text; anything else is text to count, with the
// tokenizer chosen by its size.
#include <cstdint>
#include <string_view>

#include "utils/tokenizer.hpp"
#include "utils/tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with('{')) {
        if (auto tokenizer = utils::Tokenizer::from_json(input)) {
            (void)tokenizer->encode("Hello, w\xc3\xb6rld! 12345 \xe4\xbd\xa0\xe5\xa5\xbd  tabs\tand\nlines");
        }
        return 0;
    }
    const auto kind = static_cast<utils::TokenizerKind>(size % 3);
    (void)utils::count_tokens(input, kind);
    (void)utils::truncate_to_tokens(input, 16, kind);
    return 0;
}
