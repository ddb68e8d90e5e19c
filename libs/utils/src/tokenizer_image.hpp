// A compact image of a loaded tokenizer: its definition without the model's vocabulary and merges, and in
// their place the model's look-up arrays (flat_tables.hpp) as the loaded model holds them. Loading an image
// parses only that small rest and reads the arrays where they lie (Tokenizer::make_image, from_image).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils::detail {

// Header: the magic, the format version, the section count and the byte size of the definition the image
// was made from; then (offset, size) of each section; each section starts at a multiple of 16 bytes.
inline constexpr char kImageMagic[8] = {'T', 'K', 'Z', 'I', 'M', 'A', 'G', 'E'};
inline constexpr std::uint32_t kImageVersion = 2;
inline constexpr std::size_t kImageAlignment = 16;

class ImageWriter {
  public:
    template <typename T>
    void add(std::span<const T> items) {
        sections_.emplace_back(reinterpret_cast<const char*>(items.data()), items.size_bytes());
    }
    void add_text(std::string_view text) { sections_.push_back(std::string(text)); }

    std::string finish(std::uint64_t definition_size) const;

  private:
    std::vector<std::string> sections_;
};

class ImageReader {
  public:
    // None when `bytes` (at an address that is a multiple of 16) is not an image of this format, or was made
    // from a definition of another size than `definition_size`.
    static std::optional<ImageReader> open(std::span<const std::uint8_t> bytes,
                                           std::uint64_t definition_size);

    // The next section as an array of T; raises DefinitionError when there is none or it does not fit T.
    template <typename T>
    std::span<const T> next() {
        const auto [data, size] = next_bytes(alignof(T), sizeof(T));
        return {reinterpret_cast<const T*>(data), size / sizeof(T)};
    }
    std::string_view next_text() {
        const auto [data, size] = next_bytes(1, 1);
        return {reinterpret_cast<const char*>(data), size};
    }

  private:
    std::pair<const std::uint8_t*, std::size_t> next_bytes(std::size_t alignment, std::size_t unit);

    std::span<const std::uint8_t> bytes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sections_;
    std::size_t next_ = 0;
};

}  // namespace utils::detail
