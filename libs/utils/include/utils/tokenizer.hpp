// A tokenizer built from a standard `tokenizer.json` definition: added tokens, normalizer, pre-tokenizer,
// model (byte-level BPE or Unigram) and post-processor. Encoding only reads the tokenizer, so one instance
// may encode from any number of threads at once.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

struct TokenizerError {
    enum class Kind {
        InvalidJson,     // the definition is not one JSON document
        InvalidField,    // a field is missing or has the wrong type or value
        Unsupported,     // a component type or option this engine does not implement
        EncodingFailed,  // the text cannot be encoded (a character the model cannot represent)
    };
    Kind kind;
    std::string detail;

    std::string to_string() const;
};

std::ostream& operator<<(std::ostream& os, const TokenizerError& error);

namespace detail {
struct TokenizerImpl;
}

class Tokenizer {
  public:
    [[nodiscard]] static tl::expected<Tokenizer, TokenizerError> from_json(std::string_view definition);

    // A compact image of a definition: the definition without its model's vocabulary and merges, and the
    // model's look-up tables as a loaded tokenizer holds them. from_image loads it many times faster than
    // from_json loads the definition, and the two encode alike.
    [[nodiscard]] static tl::expected<std::string, TokenizerError> make_image(std::string_view definition);
    // The tokenizer an image (at an address that is a multiple of 16) holds. Its tables are read where they
    // lie, so the image must outlive the tokenizer. `definition_size` is the byte size of the definition the
    // image should have been made from; an image made from another one, or by another version of this
    // code, is refused.
    [[nodiscard]] static tl::expected<Tokenizer, TokenizerError> from_image(
        std::span<const std::uint8_t> image, std::uint64_t definition_size);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The ids of `text` (valid UTF-8) encoded as one sequence; the post-processor's special tokens are added
    // when `add_special_tokens` is set.
    [[nodiscard]] tl::expected<std::vector<std::uint32_t>, TokenizerError> encode(
        std::string_view text, bool add_special_tokens = true) const;

  private:
    explicit Tokenizer(std::unique_ptr<detail::TokenizerImpl> impl);
    std::unique_ptr<detail::TokenizerImpl> impl_;
};

}  // namespace utils
